#include "picturepages.h"

namespace orv {

// The C runtime's heap gives large blocks back to the system by itself.
void returnFreedPicturesToSystem() {}

} // namespace orv
