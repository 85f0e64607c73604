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

std::uint64_t PictureDecoder::request(const QString& path, QSize box, bool quiet) {
    return post(Job{path, box, QByteArray(), false, quiet});
}

std::uint64_t PictureDecoder::refit(const QByteArray& bytes, const QString& path, QSize box) {
    return post(Job{path, box, bytes, true, false});
}

std::uint64_t PictureDecoder::post(Job job) {
    std::uint64_t number;
    {
        std::lock_guard hold(mutex_);
        pending_ = std::move(job);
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

std::uint64_t PictureDecoder::newestRequest() const {
    std::lock_guard hold(mutex_);
    return newest_;
}

void PictureDecoder::run() {
    std::unique_lock lock(mutex_);
    bool nextOverdue = false;
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_; });
        if (stopping_)
            return;
        const Job job = *std::exchange(pending_, std::nullopt);
        Result result;
        result.request = newest_;
        result.box = job.box;
        result.path = job.path;
        result.refit = job.refit;
        result.quiet = job.quiet;
        result.overdue = std::exchange(nextOverdue, false);
        busy_ = true;
        overdue_ = result.overdue;
        abandon_ = false;
        lock.unlock();

        try {
            if (job.box.isValid()) {
                FittedPicture fitted;
                if (job.refit)
                    refitPicture(job.bytes, job.path, job.box, fitted, &abandon_);
                else
                    loadFitted(job.path, job.box, fitted, &abandon_);
                result.picture = std::move(fitted.picture);
                result.size = fitted.size;
                result.bytes = std::move(fitted.bytes);
            } else {
                loadPicture(job.path, result.picture, &abandon_);
            }
        } catch (const std::exception& e) {
            result.picture = QImage();
            result.bytes = QByteArray();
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
            // picture nor its error says anything sure about the file.
            result = Result{};
            nextOverdue = true;
            continue;
        }
        if (done_)
            result.overtakenError = done_->error.isEmpty() || done_->quiet
                                        ? std::move(done_->overtakenError)
                                        : std::move(done_->error);
        done_ = std::move(result);
        lock.unlock();
        ready_();
        lock.lock();
    }
}

} // namespace orv
