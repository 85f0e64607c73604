#include "sessionbus.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

void avoidSessionBusAutolaunch() {
    // An address that is set is all libdbus tries; an empty one counts as none.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return;
    // The user's bus, as libdbus takes it: a socket of this user's.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        const std::string bus = std::string(runtime) + "/bus";
        struct stat info {};
        if (::stat(bus.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid())
            return;
    }
    // Any address set stops the autolaunch (dbus-launch(1)); one of a transport that does not
    // exist makes the connection fail at once, and the program needs no bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}
