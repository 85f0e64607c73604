// The static Qt for Windows builds libtiff into its TIFF reader and does not export it: its
// handlers cannot be reached from here. Qt's own readers' messages are still collected.
#include "readermessages.h"

namespace orv {

void installLibraryMessageHandlers() {}

} // namespace orv
