#include "publisher.h"

#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

namespace orv {

Publisher::Publisher(std::vector<Destination> destinations, PublishSettings settings, Tell tell)
    : destinations_(std::move(destinations)), settings_(std::move(settings)),
      tell_(std::move(tell)) {
    canPublish();
    for (std::size_t i = 0; i < destinations_.size(); ++i)
        workers_.push_back(std::make_unique<Worker>());
    // Started once every worker exists: a worker reads only its own entry, but the vector
    // must not grow under it.
    for (std::size_t i = 0; i < destinations_.size(); ++i)
        workers_[i]->thread = std::jthread([this, i](std::stop_token stop) { run(i, stop); });
}

Publisher::~Publisher() {
    // All asked first, then joined: the waits overlap instead of adding up.
    for (auto& worker : workers_)
        worker->thread.request_stop();
    for (auto& worker : workers_)
        worker->thread.join();
}

void Publisher::offer(std::shared_ptr<const std::string> bytes) {
    post(std::make_shared<Offer>(std::move(bytes)));
}

void Publisher::offerFile(std::string path) {
    post(std::make_shared<Offer>(std::move(path)));
}

void Publisher::post(const std::shared_ptr<Offer>& offer) {
    for (auto& worker : workers_) {
        {
            const std::lock_guard lock(worker->mutex);
            worker->waiting = offer;
        }
        worker->wake.notify_one();
    }
}

const std::string* Publisher::Offer::bytes(std::string* whyNot) {
    std::call_once(read_, [this] {
        if (bytes_)
            return;
        // Read whole by its size: the file is replaced by rename, so an open one stays the
        // picture it was, even when the next rotation replaces it meanwhile.
        errno = 0;
        std::ifstream file(path_, std::ios::binary | std::ios::ate);
        auto data = std::make_shared<std::string>();
        if (file) {
            const std::streamoff size = file.tellg();
            if (size >= 0) {
                data->resize(static_cast<std::size_t>(size));
                file.seekg(0);
                file.read(data->data(), size);
            }
        }
        if (file && file.gcount() == static_cast<std::streamsize>(data->size()))
            bytes_ = std::move(data);
        else if (const int error = errno)
            whyNot_ = "cannot read the picture " + path_ + ": " +
                      std::error_code(error, std::generic_category()).message();
        else
            whyNot_ = "cannot read the picture " + path_;
    });
    if (!bytes_)
        *whyNot = whyNot_;
    return bytes_.get();
}

void Publisher::run(std::size_t index, std::stop_token stop) {
    Worker& worker = *workers_[index];
    // Taking the mutex before the wake-up: a worker between its check and its wait still
    // hears it.
    const std::stop_callback wakeOnStop(stop, [&worker] {
        { const std::lock_guard lock(worker.mutex); }
        worker.wake.notify_one();
    });
    std::string lastCause;
    for (;;) {
        std::shared_ptr<Offer> offer;
        {
            std::unique_lock lock(worker.mutex);
            worker.wake.wait(lock, [&] { return stop.stop_requested() || worker.waiting; });
            if (stop.stop_requested())
                return;
            offer = std::exchange(worker.waiting, nullptr);
        }
        std::string cause;
        if (const std::string* bytes = offer->bytes(&cause))
            cause = publishOnce(destinations_[index], settings_, *bytes, stop);
        else
            cause = "cannot publish to " + destinations_[index].url + ": " + cause;
        if (stop.stop_requested())
            return;
        if (cause != lastCause && tell_)
            tell_(index, cause);
        lastCause = cause;
        ++worker.finished;
    }
}

} // namespace orv
