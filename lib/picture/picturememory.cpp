#include "picturememory.h"

#include "picturepages.h"

#include <QtNumeric>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ORV_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define ORV_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define ORV_POISON(at, bytes) ((void)(at), (void)(bytes))
#define ORV_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace orv {
namespace {

// The shown picture and the one being decoded; a third when a finished picture still waits to
// be shown while the next decode starts. More than that means copies are being kept elsewhere:
// those pictures get memory of their own.
constexpr std::size_t kMaxBlocks = 3;
// How many of the last pictures a kept block is measured against.
constexpr std::size_t kRecentPictures = 4;

// The largest picture that a second block is prepared for ahead of its use (prepareSecond):
// 32 megapixels, a camera's picture with room to spare. A larger one would hold hundreds of MB
// that the next picture may not need.
constexpr std::size_t kMostPrepared = std::size_t(32'000'000) * 4;

struct Block {
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
    bool inUse = false;

    void release() {
        if (!data)
            return;
        ORV_UNPOISON(data, capacity);
        pages::release(data, capacity);
        data = nullptr;
        capacity = 0;
    }
};

// The bytes of a picture of `size`, 4 bytes a pixel, as QImage counts them; 0 when they do
// not fit in its counts.
std::size_t pictureBytes(QSize size) {
    qsizetype row = 0, bytes = 0;
    if (qMulOverflow(qsizetype(size.width()), qsizetype(4), &row) ||
        qMulOverflow(row, qsizetype(size.height()), &bytes))
        return 0;
    return std::size_t(bytes);
}

} // namespace

struct PictureMemory::State {
    std::mutex mutex;
    std::vector<Block> blocks = std::vector<Block>(kMaxBlocks);
    std::array<std::size_t, kRecentPictures> recent{};
    std::size_t next = 0;

    ~State() {
        for (Block& block : blocks)
            block.release();
    }
};

PictureMemory::PictureMemory() : state_(std::make_shared<State>()) {}

PictureMemory::~PictureMemory() = default;

QImage PictureMemory::lay(QSize size, QImage::Format format) {
    if (size.isEmpty() || QImage::toPixelFormat(format).bitsPerPixel() != 32)
        return QImage();
    const std::size_t need = pictureBytes(size);
    if (need == 0)
        return QImage();

    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.recent[s.next++ % kRecentPictures] = need;
    const std::size_t keep = 2 * *std::max_element(s.recent.begin(), s.recent.end());
    for (Block& block : s.blocks)
        if (!block.inUse && block.capacity > keep)
            block.release();

    // The smallest free block that holds the picture; else the largest free one, grown.
    std::size_t chosen = kMaxBlocks;
    for (std::size_t i = 0; i < kMaxBlocks; ++i) {
        const Block& block = s.blocks[i];
        if (block.inUse)
            continue;
        if (chosen == kMaxBlocks) {
            chosen = i;
            continue;
        }
        const Block& best = s.blocks[chosen];
        const bool fits = block.capacity >= need, bestFits = best.capacity >= need;
        if (fits != bestFits
                ? fits
                : (fits ? block.capacity < best.capacity : block.capacity > best.capacity))
            chosen = i;
    }
    if (chosen == kMaxBlocks)
        return QImage();
    Block& block = s.blocks[chosen];
    block.inUse = true;
    if (block.capacity < need) {
        // Grown, or made, with the lock let go: the pages are given now, and a picture let go
        // on another thread meanwhile must not wait for them. The block is in use, so nothing
        // else touches it; its old contents are not wanted.
        unsigned char* data = block.data;
        std::size_t capacity = block.capacity;
        lock.unlock();
        if (data)
            ORV_UNPOISON(data, capacity);
        std::size_t grown = need;
        unsigned char* fresh = data ? pages::grow(data, capacity, grown) : pages::allocate(grown);
        if (fresh)
            pages::makePresent(fresh, grown, need);
        lock.lock();
        if (!fresh) {
            if (data)
                ORV_POISON(data, capacity);
            block.inUse = false;
            return QImage();
        }
        block.data = fresh;
        block.capacity = grown;
    }
    // A decoder that writes past the picture into the rest of a larger block is caught by
    // AddressSanitizer, as it would be past an allocation of the picture's own.
    ORV_UNPOISON(block.data, need);
    ORV_POISON(block.data + need, block.capacity - need);
    unsigned char* const data = block.data;
    lock.unlock();

    // What the picture carries so that its last copy can hand the block back.
    struct Lease {
        std::shared_ptr<State> state;
        std::size_t block;
    };
    auto* lease = new Lease{state_, chosen};
    QImage picture(
        data, size.width(), size.height(), qsizetype(size.width()) * 4, format,
        [](void* info) {
            std::unique_ptr<Lease> lease(static_cast<Lease*>(info));
            std::lock_guard hold(lease->state->mutex);
            lease->state->blocks[lease->block].inUse = false;
        },
        lease);
    if (picture.isNull()) {
        // QImage refused the size and never took the lease.
        std::lock_guard hold(s.mutex);
        s.blocks[chosen].inUse = false;
        delete lease;
    }
    return picture;
}

void PictureMemory::prepareSecond(QSize size) {
    const std::size_t need = pictureBytes(size);
    if (size.isEmpty() || need == 0 || need > kMostPrepared)
        return;
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    Block* empty = nullptr;
    std::size_t made = 0;
    for (Block& block : s.blocks) {
        if (block.capacity > 0 || block.inUse)
            ++made;
        else if (!empty)
            empty = &block;
    }
    if (made != 1 || !empty)
        return;
    // Made with the lock let go, as in lay(); in use meanwhile, so lay() passes it over.
    empty->inUse = true;
    lock.unlock();
    std::size_t capacity = need;
    unsigned char* data = pages::allocate(capacity);
    if (data) {
        pages::makePresent(data, capacity, need);
        ORV_POISON(data, capacity);
    }
    lock.lock();
    empty->data = data;
    empty->capacity = data ? capacity : 0;
    empty->inUse = false;
}

std::size_t PictureMemory::heldBytes() const {
    std::lock_guard hold(state_->mutex);
    std::size_t bytes = 0;
    for (const Block& block : state_->blocks)
        bytes += block.capacity;
    return bytes;
}

std::size_t PictureMemory::blockCount() const {
    std::lock_guard hold(state_->mutex);
    return std::size_t(std::count_if(state_->blocks.begin(), state_->blocks.end(),
                                     [](const Block& b) { return b.capacity > 0; }));
}

} // namespace orv
