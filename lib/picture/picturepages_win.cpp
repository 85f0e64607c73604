#include "picturememory.h"
#include "picturepages.h"

#include <cstdlib>

namespace orv {

// The C runtime's heap gives large blocks back to the system by itself.
void returnFreedPicturesToSystem() {}

namespace pages {

unsigned char* allocate(std::size_t& bytes) {
    return static_cast<unsigned char*>(std::malloc(bytes));
}

unsigned char* grow(unsigned char* data, std::size_t held, std::size_t& bytes) {
    unsigned char* fresh = allocate(bytes);
    if (fresh)
        release(data, held);
    return fresh;
}

void release(unsigned char* data, std::size_t) {
    std::free(data);
}

void makePresent(unsigned char* data, std::size_t, std::size_t bytes) {
    // A write per page: the system then gives each its memory now rather than in the decode.
    constexpr std::size_t kPage = 4096;
    volatile unsigned char* at = data;
    for (std::size_t i = 0; i < bytes; i += kPage)
        at[i] = 0;
}

} // namespace pages
} // namespace orv
