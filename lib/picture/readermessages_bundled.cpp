// The static Qt for Windows builds libtiff into its TIFF reader and does not export it: its
// handlers cannot be reached from here. Qt's own readers' messages are still collected, and so
// are libpng's errors (readermessages_libpng_win.cpp).
#include "readermessages.h"

namespace orv {

void installLibraryMessageHandlers() {
    collectLibpngErrors();
}

} // namespace orv
