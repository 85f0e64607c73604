#pragma once

#include "picturememory.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace orv {

// Loads pictures on a thread of its own, so the thread that shows them never waits for a
// decoder. It owns that thread and everything the decode touches; a finished picture is handed
// over whole through take(). Only the newest request matters: a newer one abandons the decode
// of an older one, and requests never queue up behind a slow decoder (one waits at most, the
// newest). One exception keeps a decoder that is slower than the requests come from never
// finishing anything: the decode that follows an abandoned one is finished, and handed over,
// even when a newer request comes during it.
class PictureDecoder {
public:
    struct Result {
        std::uint64_t request = 0;
        QImage picture; // null when the load failed
        QString error;  // the user's message when it failed
        // Finished although a newer request came during it (see above): to be shown all the
        // same, while the newer one is decoded.
        bool finishedDespiteNewer = false;
    };

    // `ready` is called on the decoder's thread whenever something waits to be taken.
    explicit PictureDecoder(std::function<void()> ready);
    // Abandons a decode under way and waits for the thread, which stops at the next read of the
    // file.
    ~PictureDecoder();
    PictureDecoder(const PictureDecoder&) = delete;
    PictureDecoder& operator=(const PictureDecoder&) = delete;

    // Starts loading `path` with orv::loadPicture and returns the request's number, which
    // grows with every request.
    std::uint64_t request(const QString& path);
    // Whether a decode is under way now.
    bool busy();
    // Whether nothing is left to do: no request waits, none is decoded, no result waits to be
    // taken.
    bool idle();
    // The last finished result, at most once; a newer request may have come since.
    std::optional<Result> take();

    const PictureMemory& memory() const { return memory_; }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<QString> pending_;
    std::uint64_t newest_ = 0;
    bool busy_ = false;
    bool mustFinish_ = false; // the decode under way follows an abandoned one
    bool stopping_ = false;
    std::optional<Result> done_;
    // Set when the decode under way is no longer wanted; read by the file as it is decoded.
    std::atomic<bool> abandon_{false};

    PictureMemory memory_;
    std::function<void()> ready_;
    std::thread thread_; // last: started once everything above exists
};

} // namespace orv
