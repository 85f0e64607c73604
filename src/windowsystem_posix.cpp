#include "windowsystem.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QWindow>
#include <QtGlobal>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

namespace {

// The X server's connection that Qt uses; none on any other platform (native Wayland, the
// widget tests' offscreen platform).
xcb_connection_t* x11() {
    auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x ? x->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// The window that the window manager calls active, or XCB_NONE where it names none.
xcb_window_t activeWindow(xcb_connection_t* c) {
    static constexpr char name[] = "_NET_ACTIVE_WINDOW";
    const Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr));
    if (!atom)
        return XCB_NONE;
    const Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
        c, xcb_get_property(c, 0, rootWindow(c), atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!prop || prop->format != 32 || xcb_get_property_value_length(prop.get()) < 4)
        return XCB_NONE;
    xcb_window_t wid;
    std::memcpy(&wid, xcb_get_property_value(prop.get()), sizeof wid);
    return wid;
}

} // namespace

bool holdsSystemFocus(const QWindow* window) {
    if (!window || !window->handle())
        return false;
    xcb_connection_t* c = x11();
    if (!c)
        return QGuiApplication::focusWindow() == window;
    xcb_window_t focused = activeWindow(c);
    if (focused == XCB_NONE) {
        const Reply<xcb_get_input_focus_reply_t> input(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        focused = input ? input->focus : XCB_NONE;
    }
    return focused == static_cast<xcb_window_t>(window->winId());
}

bool mouseButtonHeld() {
    xcb_connection_t* c = x11();
    if (!c)
        return QGuiApplication::mouseButtons() != Qt::NoButton;
    const Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, rootWindow(c)), nullptr));
    // 4 and 5 are the wheel's, pressed and released at once.
    constexpr uint16_t buttons =
        XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3;
    return pointer && (pointer->mask & buttons) != 0;
}
