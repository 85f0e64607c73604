#include "windowsystem.h"

void chooseWindowSystem(bool) {
    // Windows has one window system, which keeps windows on top.
}
