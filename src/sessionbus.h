#pragma once

// Called before QApplication. When the session gives no D-Bus session bus, nothing the program
// loads may start one: Qt's accessibility bridge asks for the session bus with the first
// widget, and libdbus's last resort, "autolaunch:", then starts a bus for the X display (with
// dbus-launch, where installed) that outlives the program. A bus that the session does give,
// by its address or where libdbus looks next ($XDG_RUNTIME_DIR/bus, the user's bus of a systemd
// session; sudo drops the address, not that folder), is used as before.
void avoidSessionBusAutolaunch();
