"""The words the real-window tables are written in.

A case is a list of steps played on one run of the program; a step is an action and what
must be seen once it is done. Each column of a step is one kind of fact read from the X
server or the target folder, declared below together with the facts it stands for; the
runner waits for the facts of every filled column in turn.
"""

import dataclasses
import re
from pathlib import Path
from typing import Callable

import pytest

from xserver import Form

# The windows a step talks about, by role: the program's two forms, its message box, and
# another program's window that takes the focus away from ours.
CONTROL, DISPLAY, BOX, OTHER = "control", "display", "box", "other"

FORMS = {CONTROL: Form(Path(__file__).resolve().parents[2] / "src" / "orvantau1.ui"),
         DISPLAY: Form(Path(__file__).resolve().parents[2] / "src" / "displayu1.ui")}
TITLES = {CONTROL: FORMS[CONTROL].title, DISPLAY: FORMS[DISPLAY].title, BOX: "orvanta"}
NAMES = {CONTROL: "the control window", DISPLAY: "the display window", BOX: "the box",
         OTHER: "the other program's window"}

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


# --- The columns ------------------------------------------------------------------------------
#
# A column is declared by the function that gives its facts: facts(app, step, value, before)
# yields (name, probe, steady) for each, where probe() gives (holds, what was seen) and a
# steady fact must still hold after the step's quiet time; `before` is the X window each role
# had before the action. The facts are waited for in the order the columns are declared, and a
# column left at its default says nothing.

COLUMNS = []  # (name, default, facts)


def column(default=None):
    def declare(facts_of):
        COLUMNS.append((facts_of.__name__, default, facts_of))
        return facts_of
    return declare


def _now(app, role):
    return app.x.find(app.title_of(role))


def _hexa(wid):
    return f"{wid or 0:#x}"


@column({})
def shown(app, step, roles, before):
    """Windows shown (True) or hidden (False); a hidden one must stay hidden through `quiet`."""
    for role, on in roles.items():
        if on:
            yield (f"{NAMES[role]} is shown", lambda r=role: (bool(app.window(r)), "none"),
                   False)
        else:
            yield (f"{NAMES[role]} is not shown",
                   lambda r=role: (_now(app, r) is None, _hexa(_now(app, r))), True)


@column(())
def closed(app, step, roles, before):
    """Roles whose X window, as it was before the action, has been destroyed."""
    for role in roles:
        old = before.get(role)
        yield (f"{NAMES[role]}'s X window from before is destroyed",
               lambda o=old: (bool(o) and not app.x.exists(o), f"{_hexa(o)} still there"),
               False)


@column(())
def same_window(app, step, roles, before):
    """Roles that must still be the same X window as before the action."""
    for role in roles:
        old = before.get(role)
        yield (f"{NAMES[role]} is the same X window",
               lambda r=role, o=old: (_now(app, r) == o, f"{_hexa(_now(app, r))} for {_hexa(o)}"),
               False)


@column()
def focus(app, step, role, before):
    """The role that has the focus (_NET_ACTIVE_WINDOW)."""
    def probe():
        active, wid = app.x.active(), _now(app, role)
        return bool(wid) and active == wid, f"{_hexa(active)} active, {role} is {_hexa(wid)}"
    yield f"{NAMES[role]} has the focus", probe, False


@column({})
def on_top(app, step, roles, before):
    """_NET_WM_STATE_ABOVE on (True) or off (False)."""
    for role, on in roles.items():
        def above(role=role, on=on):
            wid = _now(app, role)
            states = app.x.states(wid) if wid else ["no window"]
            return bool(wid) and ("_NET_WM_STATE_ABOVE" in states) == on, f"[{', '.join(states)}]"
        yield f"{NAMES[role]} {'has' if on else 'has no'} _NET_WM_STATE_ABOVE", above, False


@column()
def stacked(app, step, pair, before):
    """(upper, lower): upper comes after lower in _NET_CLIENT_LIST_STACKING."""
    upper, lower = pair
    def probe():
        order, a, b = app.x.stacking(), _now(app, upper), _now(app, lower)
        return (a in order and b in order and order.index(a) > order.index(b),
                "bottom first: " + " ".join(map(_hexa, order)))
    yield f"{NAMES[upper]} is stacked above {NAMES[lower]}", probe, False


@column({})
def sizes(app, step, roles, before):
    """Client areas: {role: FORM}."""
    for role, size in roles.items():
        assert size == FORM
        want = FORMS[role].window(app.factor)
        yield (f"{NAMES[role]}'s client area is {want[0]},{want[1]} {want[2]}x{want[3]}",
               lambda r=role, want=want: (
                   bool(_now(app, r)) and app.x.geometry(_now(app, r)) == want,
                   str(_now(app, r) and app.x.geometry(_now(app, r)))), False)


@column(())
def titles(app, step, roles, before):
    """Roles whose _NET_WM_NAME is their form's windowTitle."""
    for role in roles:
        yield (f"{NAMES[role]}'s title is {FORMS[role].title}",
               lambda r=role: (bool(_now(app, r)) and app.x.title(_now(app, r)) == FORMS[r].title,
                               repr(_now(app, r) and app.x.title(_now(app, r)))), False)


@column()
def rotations(app, step, n, before):
    """Rotations of the target since the action, exactly; held through `quiet`."""
    plural = "" if n == 1 else "s"
    if n:
        yield (f"{n} rotation{plural}",
               lambda: (app.since_mark() >= n, str(app.since_mark())), False)
    yield (f"exactly {n} rotation{plural} after {step.quiet} s",
           lambda: (app.since_mark() == n, str(app.since_mark())), True)


@column()
def target(app, step, held, before):
    """What the target holds: a file name of the case, or SUPPLY."""
    want = f"{app.supply}/" if held == SUPPLY else held
    yield (f"the target holds {held}",
           lambda: (app.target_name().startswith(want) if held == SUPPLY
                    else app.target_name().endswith(want), app.target_name()), False)


@column()
def running(app, step, value, before):
    """True: the program is still running, and still is after `quiet`."""
    yield ("the program goes on running",
           lambda: (app.alive(), "running" if app.alive() else "ended"), True)


@column()
def exit_code(app, step, code, before):
    """The process ends, with this exit code."""
    yield "the process ends", lambda: (app.ended(step.timeout), "still running"), False
    yield (f"exit code {code}",
           lambda: (app.ended() and app.proc.wait() == code, str(app.proc.poll())), False)


@column()
def ends_within_ms(app, step, bound, before):
    """... and ends within this many milliseconds of the action's last input."""
    def quick():
        if not app.ended():
            return False, "still running"
        ms = (app.ended_at - app.acted_at) * 1000
        return ms <= bound, f"{ms:.0f} ms"
    yield f"the process ends within {bound} ms of the action", quick, False


@column()
def log(app, step, patterns, before):
    """The message log's lines, each matching its pattern in turn, and no more; held through
    `quiet`. An empty log copies nothing to the clipboard, so it cannot be told from no copy."""
    def probe():
        lines = app.log_lines()
        holds = lines is not None and len(lines) == len(patterns) and all(
            re.fullmatch(p, line) for p, line in zip(patterns, lines))
        return holds, repr(lines)
    yield f"the message log's lines match {list(patterns)}", probe, True


@column(())
def checks(app, step, listed, before):
    """Checks: facts that no column says."""
    for check in listed:
        yield check.name, lambda c=check: c.probe(app), False


def _field(default):
    if isinstance(default, dict):
        return dataclasses.field(default_factory=dict)
    return dataclasses.field(default=default)


# A step: what it `says` in the log, what it `do`es, then the columns above, in their order.
Step = dataclasses.make_dataclass("Step", [
    ("says", str),
    # What the user or the system does: an action, or a tuple of them done in order.
    ("do", object, dataclasses.field(default=None)),
    *[(name, object, _field(default)) for name, default, _ in COLUMNS],
    # How long what must be waited for may take, in seconds.
    ("timeout", float, dataclasses.field(default=5.0)),
    # How long what must not happen (a rotation, a window coming back) is watched for.
    ("quiet", float, dataclasses.field(default=0.3)),
], frozen=True)


def facts(app, step, before):
    """(name, probe, steady) for each filled column of the step, in the order they are
    waited for."""
    out = []
    for name, default, facts_of in COLUMNS:
        value = getattr(step, name)
        if value != default:
            out.extend(facts_of(app, step, value, before))
    return out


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


def remove_target_dir(app):
    """The target's folder and all in it are removed, as by another program."""
    app.remove_target_dir()


def restore_target_dir(app):
    """The target's folder is made again, empty."""
    app.restore_target_dir()


def wait(seconds):
    return lambda app: app.wait(seconds)


def sample_rotations(want, within):
    """Waits for `want` rotations (at most `within` s), noting the picture each one brought."""
    return lambda app: app.sample_rotations(want, within)
