#include "picturememory.h"

#include <QtNumeric>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif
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

#if defined(__linux__)
// Blocks of a huge page or more are mapped on their own, aligned to huge pages, rounded up to
// whole ones and marked for them: a 12-megapixel picture's first decode then takes 23 page
// faults instead of 11,719, and a program that ends during a decode gives a huge picture back
// at once. Where transparent huge pages are off, the mark does nothing and the pages are the
// usual ones.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// At least `bytes`, which it raises to what the block really holds.
unsigned char* allocateBlock(std::size_t& bytes) {
    if (bytes < kHugePage)
        return static_cast<unsigned char*>(std::malloc(bytes));
    if (bytes > SIZE_MAX - 2 * kHugePage)
        return nullptr;
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // A huge page more than needed, so that an aligned stretch lies within; the rest is
    // unmapped again.
    void* mapped = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    munmap(reinterpret_cast<void*>(aligned + rounded), start + kHugePage - aligned);
    auto* block = reinterpret_cast<unsigned char*>(aligned);
    // Refused where the kernel has no transparent huge pages at all: usual pages then.
    (void)madvise(block, rounded, MADV_HUGEPAGE);
    bytes = rounded;
    return block;
}

void freeBlock(unsigned char* data, std::size_t bytes) {
    if (bytes < kHugePage)
        std::free(data);
    else
        munmap(data, bytes);
}
#else
unsigned char* allocateBlock(std::size_t& bytes) {
    return static_cast<unsigned char*>(std::malloc(bytes));
}

void freeBlock(unsigned char* data, std::size_t) {
    std::free(data);
}
#endif

struct Block {
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
    bool inUse = false;

    void release() {
        if (!data)
            return;
        ORV_UNPOISON(data, capacity);
        freeBlock(data, capacity);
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

void returnFreedPicturesToSystem() {
#if defined(__GLIBC__)
    // Setting the threshold also turns off its growth.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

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
    if (block.capacity < need) {
        // Grown by a fresh allocation: the old contents are not wanted, so nothing is copied.
        block.release();
        std::size_t capacity = need;
        block.data = allocateBlock(capacity);
        if (!block.data)
            return QImage();
        block.capacity = capacity;
    }
    block.inUse = true;
    // A decoder that writes past the picture into the rest of a larger block is caught by
    // AddressSanitizer, as it would be past an allocation of the picture's own.
    ORV_UNPOISON(block.data, need);
    ORV_POISON(block.data + need, block.capacity - need);
    lock.unlock();

    // What the picture carries so that its last copy can hand the block back.
    struct Lease {
        std::shared_ptr<State> state;
        std::size_t block;
    };
    auto* lease = new Lease{state_, chosen};
    QImage picture(
        block.data, size.width(), size.height(), qsizetype(size.width()) * 4, format,
        [](void* info) {
            std::unique_ptr<Lease> lease(static_cast<Lease*>(info));
            std::lock_guard hold(lease->state->mutex);
            lease->state->blocks[lease->block].inUse = false;
        },
        lease);
    if (picture.isNull()) {
        // QImage refused the size and never took the lease.
        std::lock_guard hold(s.mutex);
        block.inUse = false;
        delete lease;
    }
    return picture;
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
