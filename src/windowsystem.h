#pragma once

class QWindow;

// Chooses the window system before the application object exists. Keeping the display window
// on top needs X11: on a Wayland desktop that also offers XWayland, the program runs there
// unless the user chose a platform (QT_QPA_PLATFORM, -platform).
void chooseWindowSystem(bool platformGiven);

// Whether `window` has the focus now, as the window manager says (X11: _NET_ACTIVE_WINDOW, or
// the X server's input focus where no window manager sets it; Windows: the foreground window).
// Qt's focus window follows the focus events delivered so far, and a window manager that
// refuses a focus it was asked for can leave it at the window it refused.
bool holdsSystemFocus(const QWindow* window);

// Whether a mouse button is held down now, as the window system sees it: a press that a window
// manager is still handling, or that Qt has not delivered yet, counts too.
bool mouseButtonHeld();
