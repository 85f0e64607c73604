#include "picturedecoder.h"

#include "picture.h"

#include <exception>
#include <utility>

namespace orv {

PictureDecoder::PictureDecoder(std::function<void()> ready)
    : ready_(std::move(ready)), thread_([this] { run(); }) {}

PictureDecoder::~PictureDecoder() {
    {
        std::lock_guard hold(mutex_);
        stopping_ = true;
        abandon_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::uint64_t PictureDecoder::request(const QString& path) {
    std::uint64_t number;
    {
        std::lock_guard hold(mutex_);
        pending_ = path;
        number = ++newest_;
        if (busy_ && !mustFinish_)
            abandon_ = true;
    }
    wake_.notify_one();
    return number;
}

bool PictureDecoder::busy() {
    std::lock_guard hold(mutex_);
    return busy_;
}

bool PictureDecoder::idle() {
    std::lock_guard hold(mutex_);
    return !busy_ && !pending_ && !done_;
}

std::optional<PictureDecoder::Result> PictureDecoder::take() {
    std::lock_guard hold(mutex_);
    return std::exchange(done_, std::nullopt);
}

void PictureDecoder::run() {
    std::unique_lock lock(mutex_);
    bool afterAbandoned = false;
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_; });
        if (stopping_)
            return;
        const QString path = *std::exchange(pending_, std::nullopt);
        const std::uint64_t number = newest_;
        busy_ = true;
        mustFinish_ = std::exchange(afterAbandoned, false);
        abandon_ = false;
        lock.unlock();

        Result result{number, QImage(), QString(), false};
        try {
            loadPicture(path, result.picture, &memory_, &abandon_);
        } catch (const std::exception& e) {
            result.picture = QImage();
            result.error = QString::fromUtf8(e.what());
            if (result.error.isEmpty())
                result.error = QStringLiteral("Unknown error");
        }

        lock.lock();
        busy_ = false;
        if (stopping_)
            return;
        if (abandon_) {
            // A newer request came during the decode, which may have stopped short: neither its
            // picture nor its error says anything sure about the file. Dropped here, the
            // picture's block is free before the next decode looks for one.
            result = Result{};
            afterAbandoned = true;
            continue;
        }
        result.finishedDespiteNewer = number != newest_;
        done_ = std::move(result);
        lock.unlock();
        ready_();
        lock.lock();
    }
}

} // namespace orv
