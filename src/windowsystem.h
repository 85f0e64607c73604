#pragma once

// Chooses the window system before the application object exists. Keeping the display window
// on top needs X11: on a Wayland desktop that also offers XWayland, the program runs there
// unless the user chose a platform (QT_QPA_PLATFORM, -platform).
void chooseWindowSystem(bool platformGiven);
