#include "picturepages.h"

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
