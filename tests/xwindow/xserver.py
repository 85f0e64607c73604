"""The X side of the real-window tests: window facts read as data through python-xlib and
EWMH, input through XTest, and the forms' layout read from their Designer .ui files."""

import select
import time
import xml.etree.ElementTree as ET

from ewmh import EWMH
from Xlib import X, XK, Xatom, display, error, protocol
from Xlib.ext import xtest
from Xlib.protocol import display as protocol_display
from Xlib.protocol import request
from Xlib.protocol import event as protocol_event

XError = error.XError


def connect(name=None):
    """A connection of its own to an X server. python-xlib keeps the map of event codes, which
    the extensions fill in differently on each server, in one dict for every connection: each
    connection is given its own, or a second server's extensions collide with the first's."""
    base = protocol_display.Display
    base.event_classes = protocol_event.event_class.copy()
    d = display.Display(name)
    d.display.event_classes = base.event_classes
    return d


def hear_ping_answers(d):
    """Has connection `d` receive the answers to pings: Qt sends them to the root window, for
    those who select its structure events (SubstructureNotify alone is not enough)."""
    d.screen().root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)


def send_ping(d, wid, stamp):
    """A _NET_WM_PING to the window, sent as a window manager sends it."""
    protocols, ping = d.get_atom("WM_PROTOCOLS"), d.get_atom("_NET_WM_PING")
    event = protocol.event.ClientMessage(window=wid, client_type=protocols,
                                         data=(32, [ping, stamp, wid, 0, 0]))
    d.create_resource_object("window", wid).send_event(event, X.NoEventMask)


def ping_answered(d, e):
    """The stamp of the ping that event `e` answers, or None when it answers none."""
    if e.type != X.ClientMessage or e.client_type != d.get_atom("WM_PROTOCOLS"):
        return None
    data = e.data[1]
    return data[1] if data[0] == d.get_atom("_NET_WM_PING") else None


class XSession:
    """One connection to the X server that the window manager manages. Input goes to
    `input_display` where it is another server: a nested compositor's, whose own window
    takes the input there and hands it on to the X server it runs (XWayland)."""

    def __init__(self, name=None, input_display=None):
        self.d = connect(name)
        # A connection of its own that reads the answers to pings (made here, where a
        # nested server's authorization is in force).
        self.pings = connect(name)
        self.root = self.d.screen().root
        self.ewmh = EWMH(self.d, self.root)
        self.inp = connect(input_display) if input_display else self.d
        if not self.inp.has_extension("XTEST"):
            raise RuntimeError("the X server has no XTEST extension")

    def atom(self, name):
        return self.d.intern_atom(name)

    def _window(self, wid):
        return self.d.create_resource_object("window", wid)

    def wm_check(self):
        """The window manager's check window (_NET_SUPPORTING_WM_CHECK) while it exists: a
        window manager that has gone leaves the property behind."""
        prop = self.root.get_full_property(self.atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW)
        wid = prop.value[0] if prop else None
        return wid if wid and self.exists(wid) else None

    def wm_running(self):
        return bool(self.wm_check())

    # Facts.

    def _windows(self, name):
        # Read here rather than through EWMH, which fails on a list not set (yet).
        prop = self.root.get_full_property(self.atom(name), Xatom.WINDOW)
        return list(prop.value) if prop else []

    def find(self, title):
        """The first viewable managed window whose title is exactly `title`, or None."""
        for wid in self._windows("_NET_CLIENT_LIST"):
            try:
                if (self.title(wid) == title and
                        self._window(wid).get_attributes().map_state == X.IsViewable):
                    return wid
            except XError:  # gone meanwhile
                continue
        return None

    def exists(self, wid):
        try:
            self._window(wid).get_geometry()
            return True
        except XError:
            return False

    def title(self, wid):
        w = self._window(wid)
        name = self.ewmh.getWmName(w)
        if name is None:
            name = w.get_wm_name()
        return name.decode() if isinstance(name, bytes) else name

    def geometry(self, wid):
        """The client area on the screen: (x, y, width, height)."""
        w = self._window(wid)
        size = w.get_geometry()
        at = self.root.translate_coords(w, 0, 0)
        return (at.x, at.y, size.width, size.height)

    def frame(self, wid):
        """The window with the frame the window manager put around it (_NET_FRAME_EXTENTS)."""
        x, y, w, h = self.geometry(wid)
        extents = self._window(wid).get_full_property(self.atom("_NET_FRAME_EXTENTS"),
                                                      Xatom.CARDINAL)
        left, right, top, bottom = extents.value if extents else (0, 0, 0, 0)
        return (x - left, y - top, w + left + right, h + top + bottom)

    def states(self, wid):
        """_NET_WM_STATE as atom names."""
        return self.ewmh.getWmState(self._window(wid), str=True)

    def active(self):
        w = self.ewmh.getActiveWindow()
        return w.id if w else None

    def stacking(self):
        """Managed windows, bottom first (_NET_CLIENT_LIST_STACKING)."""
        return self._windows("_NET_CLIENT_LIST_STACKING")

    # Requests to the window manager.

    def _ask_wm(self, wid, name, data):
        event = protocol.event.ClientMessage(window=self._window(wid), client_type=self.atom(name),
                                             data=(32, (list(data) + [0] * 5)[:5]))
        self.root.send_event(event,
                             event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.d.sync()

    def request_focus(self, wid):
        # Source 2: a pager or task bar asks, which the window manager grants at once.
        self._ask_wm(wid, "_NET_ACTIVE_WINDOW", [2, X.CurrentTime, 0])

    def ping(self, wid, timeout=5.0):
        """Whether the window's program answered a _NET_WM_PING within `timeout` s, sent as a
        window manager sends it. Its event loop answers it in turn, so an answer says that the
        program has dealt with every event the X server had sent it before."""
        d = self.pings
        hear_ping_answers(d)
        try:
            stamp = int(time.monotonic() * 1000) & 0x7FFFFFFF
            send_ping(d, wid, stamp)
            d.flush()
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                select.select([d.fileno()], [], [], max(0.0, deadline - time.monotonic()))
                while d.pending_events():
                    if ping_answered(d, d.next_event()) == stamp:
                        return True
            return False
        finally:
            d.screen().root.change_attributes(event_mask=X.NoEventMask)
            d.sync()
            while d.pending_events():
                d.next_event()

    def request_close(self, wid):
        # What `wmctrl -c` and a task bar's Close send.
        self._ask_wm(wid, "_NET_CLOSE_WINDOW", [X.CurrentTime, 2])

    def close_button(self, wid):
        """Where the close button of the window's title bar is: at its right end, as every
        window manager here draws it, about half the bar's height in from the frame's right
        edge (measured: openbox 11 px of a 20 px bar, xfwm4 16 of 29, mutter 18 of 37, kwin
        20 of 41)."""
        fx, fy, fw, _ = self.frame(wid)
        bar = self.geometry(wid)[1] - fy
        return fx + fw - bar // 2 - 1, fy + bar // 2

    def send_close(self, wid):
        """The close request a window manager sends for its close box or alt+F4
        (WM_DELETE_WINDOW), sent straight to the window; the time it was sent."""
        event = protocol.event.ClientMessage(
            window=self._window(wid), client_type=self.atom("WM_PROTOCOLS"),
            data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        self._window(wid).send_event(event, event_mask=0)
        self.d.sync()
        return time.monotonic()

    # Input. Each returns the time its last event was sent.

    def click(self, x, y):
        """A left click at a point of the screen."""
        xtest.fake_input(self.inp, X.MotionNotify, x=x, y=y)
        self.inp.sync()
        time.sleep(0.03)
        xtest.fake_input(self.inp, X.ButtonPress, 1)
        self.inp.sync()
        time.sleep(0.03)
        xtest.fake_input(self.inp, X.ButtonRelease, 1)
        self.inp.sync()
        return time.monotonic()

    def _keycodes(self, combo, d=None):
        """The keys of "ctrl+a", "alt+F4", "space", "." ..., with Shift where a character
        needs it, on the keyboard of `d` (the input's)."""
        d = d or self.inp
        names = {"ctrl": "Control_L", "alt": "Alt_L", "shift": "Shift_L"}
        codes = []
        for part in combo.split("+"):
            sym = XK.string_to_keysym(names.get(part, part))
            if not sym and len(part) == 1:
                sym = ord(part)  # Latin-1 characters are their own keysyms
            code = d.keysym_to_keycode(sym)
            if not code:
                raise ValueError(f"no key for {part!r}")
            if d.keycode_to_keysym(code, 0) != sym:
                codes.append(d.keysym_to_keycode(XK.XK_Shift_L))
            codes.append(code)
        return codes

    def key(self, combo):
        """A key combination typed on the keyboard: to the window with the focus."""
        codes = self._keycodes(combo)
        for code in codes:
            xtest.fake_input(self.inp, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(self.inp, X.KeyRelease, code)
        self.inp.sync()
        return time.monotonic()

    def type(self, text):
        for ch in text:
            self.key(ch)

    def key_to(self, wid, combo):
        """A key sent to a window that need not have the focus (a synthetic event)."""
        w = self._window(wid)
        (code,) = self._keycodes(combo, self.d)
        for kind, mask in ((protocol.event.KeyPress, X.KeyPressMask),
                           (protocol.event.KeyRelease, X.KeyReleaseMask)):
            event = kind(time=X.CurrentTime, root=self.root, window=w, same_screen=1,
                         child=X.NONE, root_x=1, root_y=1, event_x=1, event_y=1, state=0,
                         detail=code)
            w.send_event(event, event_mask=mask, propagate=True)
        self.d.sync()
        return time.monotonic()

    # The clipboard.

    def drop_clipboard(self):
        """Leaves the CLIPBOARD selection without an owner, so that what is read next is what
        was copied after this."""
        request.SetSelectionOwner(display=self.d.display, window=X.NONE,
                                  selection=self.atom("CLIPBOARD"), time=X.CurrentTime)
        self.d.sync()

    def clipboard_text(self, timeout=1.0):
        """The text that the CLIPBOARD selection's owner gives as UTF8_STRING; None when it
        has no owner or gives nothing within `timeout` s."""
        w = self.root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        prop = self.atom("ORVANTA_CLIPBOARD")
        try:
            w.convert_selection(self.atom("CLIPBOARD"), self.atom("UTF8_STRING"), prop,
                                X.CurrentTime)
            self.d.flush()
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                while self.d.pending_events():
                    e = self.d.next_event()
                    if e.type != X.SelectionNotify or e.requestor.id != w.id:
                        continue
                    if e.property == X.NONE:
                        return None
                    data = w.get_full_property(prop, X.AnyPropertyType)
                    return bytes(data.value).decode(errors="replace") if data else None
                time.sleep(0.02)
            return None
        finally:
            w.destroy()
            self.d.flush()

    def set_xft_dpi(self, dpi):
        """The DPI that Qt programs started from now on read: Xft.dpi in the root window's
        resources, as xrdb sets it."""
        if dpi == 96:
            self.root.delete_property(self.atom("RESOURCE_MANAGER"))
        else:
            self.root.change_property(self.atom("RESOURCE_MANAGER"), Xatom.STRING, 8,
                                      f"Xft.dpi:\t{dpi}\n".encode())
        self.d.sync()


def scale(v, factor):
    # Halves to even, as the program scales its forms; Python's round() does the same.
    return round(v * factor)


class Form:
    """A window's layout as its Designer .ui file gives it, at 96 DPI."""

    def __init__(self, path):
        top = ET.parse(path).getroot().find("widget")
        self.title = top.findtext("property[@name='windowTitle']/string")
        self.rect = self._rect(top)
        self.widgets = {}  # name -> the rects from the form's child down to the widget
        self._walk(top, [])

    @staticmethod
    def _rect(widget):
        r = widget.find("property[@name='geometry']/rect")
        keys = ("x", "y", "width", "height")
        return None if r is None else tuple(int(r.findtext(k)) for k in keys)

    def _walk(self, parent, chain):
        for w in parent.findall("widget"):
            rect = self._rect(w)
            if rect is not None:  # not placed by a layout
                self.widgets[w.get("name")] = chain + [rect]
                self._walk(w, chain + [rect])

    def window(self, factor):
        """The client area on the screen: the place as designed, the size scaled."""
        x, y, w, h = self.rect
        return (x, y, scale(w, factor), scale(h, factor))

    def widget(self, name, factor):
        """A widget's rect in client coordinates; each level of nesting is scaled on its own."""
        chain = self.widgets[name]
        return (sum(scale(r[0], factor) for r in chain), sum(scale(r[1], factor) for r in chain),
                scale(chain[-1][2], factor), scale(chain[-1][3], factor))

    def bare_point(self, factor):
        """A point of the client area left of every widget, halfway down."""
        rects = [self.widget(n, factor) for n in self.widgets]
        point = (min(r[0] for r in rects) // 2, scale(self.rect[3], factor) // 2)
        assert not any(inside(point, r) for r in rects), "no bare point left of the widgets"
        return point


def inside(point, rect):
    x, y, w, h = rect
    return x <= point[0] < x + w and y <= point[1] < y + h


def uncovered_centre(rect, cover):
    """The centre of the largest part of `rect` that `cover` leaves free, or None when it
    covers all of it (rects are x, y, width, height)."""
    x, y, w, h = rect
    if cover is None:
        return (x + w // 2, y + h // 2)
    cx, cy, cw, ch = cover
    if cx >= x + w or cx + cw <= x or cy >= y + h or cy + ch <= y:
        return (x + w // 2, y + h // 2)
    parts = [(x, y, cx - x, h), (cx + cw, y, x + w - cx - cw, h),  # left, right of the cover
             (x, y, w, cy - y), (x, cy + ch, w, y + h - cy - ch)]  # above, below it
    parts = [p for p in parts if p[2] > 2 and p[3] > 2]
    if not parts:
        return None
    px, py, pw, ph = max(parts, key=lambda p: p[2] * p[3])
    return (px + pw // 2, py + ph // 2)
