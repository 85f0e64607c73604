#include "picturedecoder.h"

#include "picture.h"

#include <exception>
#include <utility>

namespace orv {

PictureDecoder::PictureDecoder(std::function<void()> ready)
    : ready_(std::move(ready)), thread_(QThread::create([this] { run(); })) {
    thread_->start();
}

PictureDecoder::~PictureDecoder() {
    (void)stop();
    thread_->wait();
    // The thread's last step released mutex_. Taken once more, it orders all the thread did
    // before the members go, also for ThreadSanitizer, which does not see inside Qt's wait.
    std::lock_guard hold(mutex_);
}

bool PictureDecoder::stop() {
    bool decoding;
    {
        std::lock_guard hold(mutex_);
        stopping_ = true;
        abandon_ = true;
        decoding = busy_;
    }
    wake_.notify_one();
    return decoding;
}

std::uint64_t PictureDecoder::request(const QString& path) {
    std::uint64_t number;
    {
        std::lock_guard hold(mutex_);
        pending_ = path;
        number = ++newest_;
        if (busy_ && !overdue_)
            abandon_ = true;
    }
    wake_.notify_one();
    return number;
}

std::optional<PictureDecoder::Result> PictureDecoder::take() {
    std::lock_guard hold(mutex_);
    return std::exchange(done_, std::nullopt);
}

void PictureDecoder::run() {
    std::unique_lock lock(mutex_);
    bool nextOverdue = false;
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_; });
        if (stopping_)
            return;
        const QString path = *std::exchange(pending_, std::nullopt);
        Result result{newest_, QImage(), QString(), std::exchange(nextOverdue, false), QString()};
        busy_ = true;
        overdue_ = result.overdue;
        abandon_ = false;
        lock.unlock();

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
            nextOverdue = true;
            continue;
        }
        if (done_)
            result.overtakenError =
                done_->error.isEmpty() ? std::move(done_->overtakenError) : std::move(done_->error);
        const QSize size = result.picture.size();
        done_ = std::move(result);
        lock.unlock();
        ready_();
        // In the time before the next request: the next picture's fresh memory is then paid
        // for here, after the first picture is shown, not in the first timer rotation.
        memory_.prepareSecond(size);
        lock.lock();
    }
}

} // namespace orv
