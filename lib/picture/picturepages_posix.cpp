#include "picturepages.h"

#include <cstdlib> // defines __GLIBC__ with the C library's version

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

} // namespace orv
