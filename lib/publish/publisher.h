#pragma once

#include "destination.h"
#include "publishstep.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv {

// Publishes each picture it is offered to every destination, off the caller's thread: one
// worker thread per destination, so that a slow or silent one holds up no other. Each worker
// has a one-slot mailbox: a picture offered while the last one is still on its way replaces
// the one waiting, so a destination slower than the rotations gets the newest picture next
// and nothing queues up.
class Publisher {
public:
    // Called on a worker thread whenever what a destination's publishes say changes: `cause`
    // is the line of a failure (once per cause), or empty once it works again after one.
    using Tell = std::function<void(std::size_t destination, const std::string& cause)>;

    Publisher(std::vector<Destination> destinations, PublishSettings settings, Tell tell);
    // Stops every worker: a publish under way gives up within about a second (kStopSeconds),
    // whatever the server does, and the workers stop together.
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    static constexpr int kStopSeconds = 1;

    // Hands `bytes` to every destination's mailbox and returns at once.
    void offer(std::shared_ptr<const std::string> bytes);
    // Hands the file at `path` to every destination's mailbox and returns at once: the file is
    // read off the caller's thread, once for every destination, by the first worker that takes
    // it up. A file that cannot be read then is each destination's cause.
    void offerFile(std::string path);

    const std::vector<Destination>& destinations() const { return destinations_; }

    // How many publishes to `destination` have ended, worked or failed, so far.
    std::uint64_t finished(std::size_t destination) const {
        return workers_[destination]->finished.load();
    }

private:
    // What a mailbox holds: the bytes, or the file to read them from when first needed.
    class Offer {
    public:
        explicit Offer(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
        explicit Offer(std::string path) : path_(std::move(path)) {}
        // The bytes, read now if no worker has read them yet; null with `whyNot` set when the
        // file could not be read.
        const std::string* bytes(std::string* whyNot);

    private:
        const std::string path_;
        std::once_flag read_;
        std::shared_ptr<const std::string> bytes_;
        std::string whyNot_;
    };
    void post(const std::shared_ptr<Offer>& offer);

    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::shared_ptr<Offer> waiting; // the mailbox's one slot
        std::atomic<std::uint64_t> finished{0};
        std::jthread thread;
    };
    void run(std::size_t index, std::stop_token stop);

    const std::vector<Destination> destinations_;
    const PublishSettings settings_;
    const Tell tell_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace orv
