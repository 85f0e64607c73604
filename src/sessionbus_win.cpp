#include "sessionbus.h"

// Qt for Windows is built without D-Bus: nothing asks for a session bus.
void avoidSessionBusAutolaunch() {}
