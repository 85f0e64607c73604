#include "picturememory.h"
#include "picturepages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orv {

void returnFreedPicturesToSystem() {
#if defined(__GLIBC__)
    // Setting the threshold also turns off its growth.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

namespace pages {
namespace {

// Blocks of 1 MB or more are mappings of their own, given back to the system when released,
// grown without copying, and made present in one call. They use the usual pages, not huge
// ones: on the machines measured here (virtual machines that hand free 2 MB stretches of
// their memory back to the host), a fresh huge page cost up to 100 times its 4 KB share
// to clear, a 12-megapixel picture's block 70-110 ms against 13-17 ms in 4 KB pages.
constexpr std::size_t kMapped = std::size_t{1} << 20;

std::size_t pageSize() {
    static const std::size_t size = std::size_t(sysconf(_SC_PAGESIZE));
    return size;
}

// `bytes` rounded up to whole pages; 0 when that does not fit.
std::size_t wholePages(std::size_t bytes) {
    const std::size_t page = pageSize();
    if (bytes > SIZE_MAX - page)
        return 0;
    return (bytes + page - 1) / page * page;
}

} // namespace

unsigned char* allocate(std::size_t& bytes) {
    if (bytes < kMapped)
        return static_cast<unsigned char*>(std::malloc(bytes));
    const std::size_t rounded = wholePages(bytes);
    if (rounded == 0)
        return nullptr;
    void* mapped =
        mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    bytes = rounded;
    return static_cast<unsigned char*>(mapped);
}

unsigned char* grow(unsigned char* data, std::size_t held, std::size_t& bytes) {
    if (held >= kMapped && bytes >= kMapped) {
        const std::size_t rounded = wholePages(bytes);
        if (rounded == 0)
            return nullptr;
        // The kernel moves the page tables, not the pages, when the mapping must move.
        void* moved = mremap(data, held, rounded, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            return nullptr;
        bytes = rounded;
        return static_cast<unsigned char*>(moved);
    }
    unsigned char* fresh = allocate(bytes);
    if (fresh)
        release(data, held);
    return fresh;
}

void release(unsigned char* data, std::size_t held) {
    if (held < kMapped)
        std::free(data);
    else
        munmap(data, held);
}

void makePresent(unsigned char* data, std::size_t held, std::size_t bytes) {
    if (held < kMapped)
        return; // the C library's memory, most of it there already
#if defined(MADV_POPULATE_WRITE)
    // Pages already there are passed over. Refused by kernels before 5.14: the pages then come
    // with the first write. In pieces: the call holds the process's memory map for as long as
    // it runs, and the GUI thread's own mappings wait for it (a 64-megapixel block in one call
    // kept the windows from taking the focus that the window manager gave them at start-up).
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    const std::size_t whole = wholePages(bytes);
    for (std::size_t at = 0; at < whole; at += kPiece)
        if (madvise(data + at, std::min(kPiece, whole - at), MADV_POPULATE_WRITE) != 0)
            break;
#else
    (void)data;
    (void)bytes;
#endif
}

} // namespace pages
} // namespace orv
