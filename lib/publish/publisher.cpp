#include "publisher.h"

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
    for (auto& worker : workers_) {
        {
            const std::lock_guard lock(worker->mutex);
            worker->waiting = bytes;
        }
        worker->wake.notify_one();
    }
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
        std::shared_ptr<const std::string> bytes;
        {
            std::unique_lock lock(worker.mutex);
            worker.wake.wait(lock, [&] { return stop.stop_requested() || worker.waiting; });
            if (stop.stop_requested())
                return;
            bytes = std::exchange(worker.waiting, nullptr);
        }
        const std::string cause = publishOnce(destinations_[index], settings_, *bytes, stop);
        if (stop.stop_requested())
            return;
        if (cause != lastCause && tell_)
            tell_(index, cause);
        lastCause = cause;
        ++worker.finished;
    }
}

} // namespace orv
