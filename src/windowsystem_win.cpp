#include "windowsystem.h"

#include <QWindow>

#include <windows.h>

void chooseWindowSystem(bool) {
    // Windows has one window system, which keeps windows on top.
}

bool holdsSystemFocus(const QWindow* window) {
    return window && window->handle() &&
           GetForegroundWindow() == reinterpret_cast<HWND>(window->winId());
}

bool mouseButtonHeld() {
    // The physical buttons, pressed now: the high bit of each state.
    for (const int button : {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_XBUTTON1, VK_XBUTTON2}) {
        if (GetAsyncKeyState(button) & 0x8000)
            return true;
    }
    return false;
}
