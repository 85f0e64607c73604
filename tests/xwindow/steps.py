"""The words the real-window tables are written in.

A case is a list of steps played on one run of the program; a step is an action and what
must be seen once it is done. Each column of a step is one kind of fact read from the X
server or the target folder; runner.py turns every filled column into one check.
"""

import dataclasses
from typing import Callable, Optional

import pytest

# The windows a step talks about, by role: the program's two forms, its message box, and
# another program's window that takes the focus away from ours.
CONTROL, DISPLAY, BOX, OTHER = "control", "display", "box", "other"

# sizes={...: FORM}: the window's client area is where its .ui form puts it, scaled to the
# case's DPI (the program scales sizes, not the place).
FORM = "form"

# target=SUPPLY: the target holds one of the supply folder's pictures (the list was scanned).
SUPPLY = "a supply picture"


@dataclasses.dataclass(frozen=True)
class Check:
    """A fact that no column says: probe(app) gives (holds, what was seen)."""

    name: str
    probe: Callable


@dataclasses.dataclass(frozen=True)
class Step:
    says: str
    # What the user or the system does: an action, or a tuple of them done in order.
    do: object = None
    # Windows shown (True) or hidden (False); a hidden one must stay hidden through `quiet`.
    shown: dict = dataclasses.field(default_factory=dict)
    # Roles whose X window, as it was before the action, has been destroyed.
    closed: tuple = ()
    # Roles that must still be the same X window as before the action.
    same_window: tuple = ()
    # The role that has the focus (_NET_ACTIVE_WINDOW).
    focus: Optional[str] = None
    # _NET_WM_STATE_ABOVE on (True) or off (False).
    on_top: dict = dataclasses.field(default_factory=dict)
    # (upper, lower): upper comes after lower in _NET_CLIENT_LIST_STACKING.
    stacked: Optional[tuple] = None
    # Client areas: {role: FORM}.
    sizes: dict = dataclasses.field(default_factory=dict)
    # Roles whose _NET_WM_NAME is their form's windowTitle.
    titles: tuple = ()
    # Rotations of the target since the action, exactly; held through `quiet`.
    rotations: Optional[int] = None
    # What the target holds: a file name of the case, or SUPPLY.
    target: Optional[str] = None
    # True: the program is still running, and still is after `quiet`.
    running: Optional[bool] = None
    # The process ends, with this exit code.
    exit_code: Optional[int] = None
    # ... and ends within this many milliseconds of the action's last input.
    ends_within_ms: Optional[int] = None
    checks: tuple = ()
    # How long what must be waited for may take, in seconds.
    timeout: float = 5.0
    # How long what must not happen (a rotation, a window coming back) is watched for.
    quiet: float = 0.3


@dataclasses.dataclass(frozen=True)
class Case:
    supply: str
    dpi: int
    steps: tuple
    given_paths: bool = False


def case(name, *steps, supply="pictures", dpi=96, given_paths=False, not_on=None):
    """One row of a behaviour's table: a run of the program from its start.

    supply: "pictures" (red, green, blue), "five" (and cyan, white), "empty" (no supply
    folder) or "huge" (huge.tif: a file of under 1 MB holding a 64-megapixel picture).
    given_paths: the program is started with --supply Pictures --target www/served.jpg
    (the supply then lies in Pictures/, and the target watched is www/served.jpg).
    not_on: {backend: reason} for a backend that cannot run the case, with what was seen.
    """
    marks = [pytest.mark.not_on(backend, reason=why) for backend, why in (not_on or {}).items()]
    return pytest.param(Case(supply, dpi, steps, given_paths), id=name, marks=marks)


# Actions. Each takes the running program (runner.App) and does what a user would.


def start(app):
    app.start()


def settle(app):
    """The control window active, the 3-minute interval (so the timer makes no rotation
    while a case counts them) and the file list reduced to the typed line "typed.ppm"."""
    app.settle()


def focus_control_settled(app):
    """The control window focused after start-up, its activation by that focus (if the
    display window had taken the focus) already seen."""
    app.focus_control_settled()


def click(widget):
    """A left click on a widget of the control window, where no other window covers it."""
    return lambda app: app.click_widget(widget)


def click_bare(role):
    """A left click on a part of the window where there is no widget and no other window."""
    return lambda app: app.click_bare(role)


def key(combo, to=None):
    """A key combination ("alt+F4") through the keyboard, or sent to the window of role `to`
    without giving it the focus."""
    return lambda app: app.key(combo, to)


def type_list(text):
    """The file list becomes `text`, typed by the user."""
    return lambda app: app.type_list(text)


def activate(role):
    """The window manager gives the window the focus, as a click on its task bar entry."""
    return lambda app: app.activate(role)


def close(role):
    """The close request that the window manager sends for a close box or alt+F4, sent to the
    window directly: the time it takes the window manager is not the program's."""
    return lambda app: app.close(role)


def click_close_button(role):
    """A real click on the close button of the window's title bar: what the window manager
    does with the focus on the way is its own."""
    return lambda app: app.click_close_button(role)


def close_by_wm(role):
    """The window manager closes the window while the focus stays where it is, as a task
    bar's close or `wmctrl -c` does (_NET_CLOSE_WINDOW)."""
    return lambda app: app.close_by_wm(role)


def open_other(app):
    app.open_other()


def wait(seconds):
    return lambda app: app.wait(seconds)


def sample_rotations(want, within):
    """Waits for `want` rotations (at most `within` s), noting the picture each one brought."""
    return lambda app: app.sample_rotations(want, within)
