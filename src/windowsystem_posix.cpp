#include "windowsystem.h"

#include <QByteArray>
#include <QtGlobal>

void chooseWindowSystem(bool platformGiven) {
    if (platformGiven || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    // Qt tries "wayland" first on a Wayland session, where a client cannot keep a window on top
    // and the request is ignored without a word; without Qt's Wayland plugin it also prints a
    // line at every start before it falls back to X11.
    const bool wayland =
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland";
    if (wayland && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}
