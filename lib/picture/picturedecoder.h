#pragma once

#include "picturememory.h"

#include <QImage>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orv {

// Loads pictures on a thread of its own, so the thread that shows them never waits for a
// decoder. It owns that thread and everything the decode touches; a finished picture is handed
// over whole through take(). Only the newest request matters: a newer one abandons the decode
// of an older one, and requests never queue up behind a slow decoder (one waits at most, the
// newest). One exception keeps a decoder that is slower than the requests come from never
// finishing anything: the decode that follows an abandoned one is overdue, and an overdue
// decode is finished and handed over even when a newer request comes during it.
class PictureDecoder {
public:
    struct Result {
        std::uint64_t request = 0;
        QImage picture; // null when the load failed
        QString error;  // the user's message when it failed
        // Decoded as an overdue request (see above): its picture is worth showing even when a
        // newer request has come since, while the newer one is decoded.
        bool overdue = false;
        // The error of a failed load whose result this one replaced before it was taken: a
        // newer request waiting behind a failing load is often decoded before the failure is
        // taken, and the failure must still be told.
        QString overtakenError;
    };

    // `ready` is called on the decoder's thread whenever something waits to be taken.
    explicit PictureDecoder(std::function<void()> ready);
    // Stops, then waits for the thread.
    ~PictureDecoder();
    PictureDecoder(const PictureDecoder&) = delete;
    PictureDecoder& operator=(const PictureDecoder&) = delete;

    // Starts loading `path` with orv::loadPicture and returns the request's number, which
    // grows with every request.
    std::uint64_t request(const QString& path);
    // In one step: takes up no request from now on, hands nothing over any more, abandons the
    // decode under way and says whether there was one. Only that decode can make the
    // destructor wait: it stops at its next read of the file, which may be seconds away (a
    // progressive JPEG decodes its rows after the last read of its file, and Qt's reader of
    // grey and CMYK JPEGs fills in the rest of the picture). When there was none, the thread
    // ends at once, or once it has made the second picture block that it makes after its
    // first picture (PictureMemory::prepareSecond: 15 ms for a camera's picture).
    [[nodiscard]] bool stop();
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
    bool overdue_ = false; // the decode under way is not abandoned for a newer request
    bool stopping_ = false;
    std::optional<Result> done_;
    // Set when the decode under way is no longer wanted; read by the file as it is decoded.
    std::atomic<bool> abandon_{false};

    PictureMemory memory_;
    std::function<void()> ready_;
    // Last: started once everything above exists. A thread that Qt starts, not one of the C++
    // library's: the decode uses Qt's objects (QFile, QImageReader), and Qt ends its own record
    // of a thread it started on that thread, before wait() returns. A thread unknown to it is
    // adopted at its first QObject, and on Windows its record is then left to a watcher thread
    // of Qt's and kept in lists that Qt's own exit path writes into after they are destroyed.
    std::unique_ptr<QThread> thread_;
};

} // namespace orv
