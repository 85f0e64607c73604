"""The program in real windows: one table per behaviour, one row per case.

A row is a run of the program from its start: its steps, each an action and what must be
seen after it (see steps.py for the columns). A case that a platform cannot run names it in
`not_on`, with the reason that was seen there.
"""

import random

import pytest

from steps import (BOX, CONTROL, DISPLAY, FORM, OTHER, SUPPLY, Check, Step, activate, case,
                   click, click_bare, click_close_button, close, close_by_wm,
                   focus_control_settled, key, open_other, remove_target_dir,
                   restore_target_dir, sample_rotations, settle, start, type_list, wait)

BOTH = {CONTROL: True, DISPLAY: True}

# mutter's and kwin's title bars (37 and 41 px high) put the display window's frame at y 51
# and 47, over all of the control window's buttons (y 56 to 81): with the display window above
# the control window, neither button can be clicked there.
UNDER_THE_BAR = {
    "mutter": "the display window's 37 px title bar (frame top y 51) covers all of the "
              "buttons (y 56-81) while it is above the control window",
    "kwin_x11": "the display window's 41 px title bar (frame top y 47) covers all of the "
                "buttons (y 56-81) while it is above the control window",
}
# Both windows up, the control window active, the 3-minute interval chosen (the timer then
# makes no rotation while a case counts them) and the file list reduced to "typed.ppm": a
# rotation then copies that picture unless a scan has replaced the list meanwhile.
READY = (
    Step("start-up", start, shown=BOTH, timeout=10),
    Step("settled", settle, focus=CONTROL, target="typed.ppm"),
)

PLACEMENT = [
    case(f"{dpi}dpi", Step(f"{dpi} DPI", start, shown=BOTH, sizes={CONTROL: FORM, DISPLAY: FORM},
                           titles=(CONTROL, DISPLAY), timeout=10), dpi=dpi)
    for dpi in (96, 120)
]


@pytest.mark.parametrize("case", PLACEMENT)
def test_placement(app, case):
    """Each window opens where its form puts it, with its form's size scaled to the system
    DPI, under its form's title."""
    app.play(case)


STARTUP = [
    case("supply",
         Step("start-up", start, shown={CONTROL: True, DISPLAY: True, BOX: False},
              target=SUPPLY, timeout=10)),
    case("empty-folder",
         Step("empty folder", start, shown={BOX: True, DISPLAY: False}, rotations=0, timeout=10),
         Step("empty folder: Return", key("Return"), shown={BOX: False, DISPLAY: True},
              rotations=0, timeout=10),
         # The timer goes on trying the list's only line, "meFilesAvail", which is no file:
         # the program must go on through a timer tick and copy nothing.
         Step("empty folder: a timer tick later", wait(2.5), running=True, rotations=0,
              shown={BOX: False}),
         supply="empty",
         # Wine with openbox: once the box is answered, the focus goes to the control window,
         # the display window shown and activated after the box takes it, and then the
         # control window gets it back for good (openbox's late focus for the closed box's
         # owner, seen in the program's focus changes). That return from the display window
         # is an activation, with a second box. Windows gives the focus to the box's owner
         # before the box call returns, so nothing comes late there.
         not_on={"wine": "the focus comes back late to the control window after the box: a "
                         "second activation, a second box"}),
]


GIVEN_PATHS = [
    case("supply-and-target-given",
         Step("start-up", start, shown=BOTH, target=SUPPLY, timeout=10),
         Step("control window focused", focus_control_settled, focus=CONTROL),
         Step("the copy button", click("buDoCopyFile"), rotations=1, target=SUPPLY,
              checks=(Check("the fixed target was not written",
                            lambda app: app.fixed_target_untouched()),)),
         given_paths=True),
]


@pytest.mark.parametrize("case", GIVEN_PATHS)
def test_given_paths(app, case):
    """--supply and --target: the pictures of the given folder rotate into the given file,
    and the fixed target is left alone."""
    app.play(case)


# A line of the message log: its time, then the sentence.
TIMED = r"\d\d:\d\d:\d\d "
NO_TARGET = TIMED + r"Cannot replace .*served\.jpg: cannot create a file in .*www[/\\]: .*"
WORKS_AGAIN = TIMED + r"Replacing .*served\.jpg works again\."

LASTING = [
    # The timer tries every 2 s: the missing folder is told once however many ticks fail,
    # and its return once, in the log that a user without a console reads.
    case("target-folder-removed-and-back",
         Step("start-up", start, shown=BOTH, target=SUPPLY, timeout=10),
         Step("control window focused", focus_control_settled, focus=CONTROL),
         Step("the target's folder removed", remove_target_dir, log=(NO_TARGET,), timeout=8,
              quiet=4.5),
         Step("the target's folder back", restore_target_dir, target=SUPPLY,
              log=(NO_TARGET, WORKS_AGAIN), timeout=8, quiet=4.5),
         given_paths=True),
]


@pytest.mark.parametrize("case", LASTING)
def test_lasting_failure(app, case):
    """A cause that stops the rotation is told in the message log once when it starts and
    once when it ends, with the time."""
    app.play(case)


@pytest.mark.parametrize("case", STARTUP)
def test_startup(app, case):
    """The first activation shows the display window and rotates a supply picture into the
    target; with no supply, a box comes first and the display window waits for its answer."""
    app.play(case)


# A message box over the on-top display window: the error report of a picture that cannot be
# loaded, while the copy itself works.
ERROR_REPORT = (
    Step("bad.txt typed", type_list("bad.txt")),
    Step("error report", click("buDoCopyFile"), shown={BOX: True}, stacked=(BOX, DISPLAY),
         focus=BOX, target="bad.txt"),
    Step("error report: Return", key("Return"), shown={BOX: False}, running=True,
         on_top={DISPLAY: True}),
)

TOGGLE = (
    Step("check box on", click("cbDispOnTop"), on_top={DISPLAY: True}, same_window=(DISPLAY,),
         sizes={DISPLAY: FORM}, focus=CONTROL, stacked=(DISPLAY, CONTROL), rotations=0),
    # The display window now covers the check box; Space toggles it as a click does.
    Step("check box off", key("space"), on_top={DISPLAY: False}, same_window=(DISPLAY,),
         sizes={DISPLAY: FORM}, focus=CONTROL, rotations=0),
)

ON_TOP = [
    case("toggled-while-shown",
         *READY, *TOGGLE,
         Step("check box on again", key("space"), on_top={DISPLAY: True},
              same_window=(DISPLAY,), rotations=0),
         *ERROR_REPORT,
         not_on=UNDER_THE_BAR),
    # Stacking chosen while the display window is closed applies when it comes back.
    case("toggled-while-closed",
         *READY, *TOGGLE,
         Step("another program", open_other, shown={OTHER: True}),
         Step("display closed (alt+F4) with the focus going to another program",
              (activate(OTHER), activate(DISPLAY), key("alt+F4")), shown={DISPLAY: False},
              focus=OTHER),
         # The control window must not take the focus here, or its activation would show
         # the display window again at once: the key goes to it directly, where the check box
         # has the keyboard focus.
         Step("check box toggled", key("space", to=CONTROL), shown={DISPLAY: False},
              rotations=0),
         Step("control window focused", activate(CONTROL), shown={DISPLAY: True},
              on_top={DISPLAY: True}, sizes={DISPLAY: FORM}, focus=DISPLAY),
         Step("back to the control window", activate(CONTROL), focus=CONTROL, rotations=1),
         *ERROR_REPORT,
         # Giving the control window the focus would show the display window again at once.
         not_on={"wine": "Wine takes no key sent to a window that does not have the focus",
                 **UNDER_THE_BAR}),
]


@pytest.mark.parametrize("case", ON_TOP)
def test_on_top(app, case):
    """"DisplayWindow On Top" sets _NET_WM_STATE_ABOVE on the same X window in place, keeps
    it across a close, and a box still comes above it."""
    app.play(case)


ACTIVATION = [
    case("from-the-display-window",
         *READY,
         Step("click into the display window", click_bare(DISPLAY), focus=DISPLAY, rotations=0),
         # The scan replaces the typed line before the rotation.
         Step("back into the control window", click_bare(CONTROL), focus=CONTROL, rotations=1,
              target=SUPPLY),
         Step("the copy button", click("buDoCopyFile"), rotations=1, target=SUPPLY)),
    case("from-another-program",
         *READY,
         Step("another program", (open_other, activate(OTHER)), focus=OTHER),
         Step("back to the control window from another program", activate(CONTROL),
              focus=CONTROL, rotations=0),
         # No rescan: the typed line is still the list.
         Step("the copy button", click("buDoCopyFile"), rotations=1, target="typed.ppm")),
]


@pytest.mark.parametrize("case", ACTIVATION)
def test_activation(app, case):
    """The focus coming back to the control window from the display window is an
    activation: a rescan and a rotation. From another program it is none."""
    app.play(case)


CLOSE_DISPLAY = [
    # Closed while the focus falls back to the control window: it comes back at once.
    case("focus-to-the-control-window",
         *READY,
         Step("alt+F4 on the display window", (activate(DISPLAY), key("alt+F4")),
              closed=(DISPLAY,), shown={DISPLAY: True}, sizes={DISPLAY: FORM}, rotations=1,
              target=SUPPLY)),
    # The close button clicked while the control window has the focus: openbox and xfwm4
    # focus the display window on the click and give the focus back once it has gone; mutter
    # and kwin leave the focus where it is. Either way it comes back at once, with one scan
    # (the typed line replaced) and one rotation.
    case("close-button",
         *READY,
         Step("the display window's close button clicked", click_close_button(DISPLAY),
              closed=(DISPLAY,), shown={DISPLAY: True}, sizes={DISPLAY: FORM}, rotations=1,
              target=SUPPLY, quiet=0.8)),
    # Closed from a task bar (wmctrl -c) while the control window keeps the focus: no window
    # manager moves the focus, and it comes back at once all the same.
    case("task-bar-close-control-focused",
         *READY,
         Step("closed by the window manager, the control window keeping the focus",
              close_by_wm(DISPLAY), closed=(DISPLAY,), shown={DISPLAY: True},
              sizes={DISPLAY: FORM}, rotations=1, target=SUPPLY, quiet=0.8),
         # Wine makes a window active before it closes it at the window manager's request:
         # the focus passes through the display window, which the case cannot tell apart.
         not_on={"wine": "Wine activates a window to close it"}),
    # Closed while the focus goes to another program: it stays hidden until the control
    # window is focused again.
    case("focus-to-another-program",
         *READY,
         Step("another program", open_other, shown={OTHER: True}),
         Step("closed with another program taking the focus",
              (activate(OTHER), activate(DISPLAY), key("alt+F4")), shown={DISPLAY: False},
              focus=OTHER, running=True, rotations=0, quiet=0.5),
         Step("control window focused", activate(CONTROL), shown={DISPLAY: True}, rotations=1,
              target=SUPPLY, quiet=0.8)),
    # Closed from a task bar while another program has the focus: hidden until the control
    # window is focused again, from that other program.
    case("task-bar-close-other-focused",
         *READY,
         # Qt's X11 platform tells the program that the focus went to another program 100 ms
         # late, in case a focus of its own follows; a close before that counts as one with
         # the control window focused (seen: closed at once, the display window came back at
         # once). The case waits well past that.
         Step("another program", (open_other, activate(OTHER), wait(0.5)), focus=OTHER),
         Step("closed by the window manager, the other program keeping the focus",
              close_by_wm(DISPLAY), shown={DISPLAY: False}, focus=OTHER, running=True,
              rotations=0, quiet=0.5),
         Step("back to the control window from the other program", activate(CONTROL),
              shown={DISPLAY: True}, sizes={DISPLAY: FORM}, rotations=1, target=SUPPLY,
              quiet=0.8),
         not_on={"wine": "Wine activates a window to close it"}),
]


@pytest.mark.parametrize("case", CLOSE_DISPLAY)
def test_close_display(app, case):
    """Closing the display window hides it; the next activation of the control window shows
    it again at its own place, after a rescan and a rotation."""
    app.play(case)


# The start-up ends with the display window active: shown, its window manager may hand it the
# focus a moment after both windows exist, and a key meant for the control window would then
# close the display window instead. The control window is focused only after that.
BOTH_FOCUSED = (Step("start-up", start, shown=BOTH, focus=DISPLAY, timeout=10),
                Step("control window focused", activate(CONTROL), focus=CONTROL))

QUIT = [
    case("quit-button", *BOTH_FOCUSED, Step("Quit", click("buQuit"), exit_code=0)),
    case("alt-f4", *BOTH_FOCUSED,
         Step("alt+F4 on the control window", key("alt+F4"), exit_code=0)),
    case("closed-with-display-hidden", *BOTH_FOCUSED,
         # Closed by the window manager while another program has the focus (as a task bar's
         # close does), so no activation brings it back before the control window closes.
         # Qt learns 100 ms late that the focus went to another program (see above).
         Step("another program", (open_other, activate(OTHER), wait(0.5)), focus=OTHER),
         Step("display closed while the other program keeps the focus", close_by_wm(DISPLAY),
              shown={DISPLAY: False}, focus=OTHER),
         Step("control window closed with the display window hidden", close(CONTROL),
              exit_code=0),
         # Wine makes a window active before it closes it at the window manager's request, as
         # a click on its close box would. The focus then comes back to the control window
         # from the display window, an activation, which shows the display window again.
         not_on={"wine": "Wine activates a window to close it: the display window cannot be "
                         "closed while it stays out of the focus"}),
    # Quit while a picture is still being decoded: the program ends without waiting for the
    # decoder. huge.tif holds 64 megapixels in a file of under 1 MB, which the loader reads
    # whole and decodes from memory, and whose decoder reads nothing more once it has the
    # strip: nothing read can stop it early, and the decode takes over a second here. The
    # bound, 500 ms, is far above a quit that leaves the decoder behind (8 to 50 ms here, on
    # a loaded machine) and far below one that joins the decoder while it finishes the
    # picture (1.3 to 1.6 s here with the early exit taken out).
    case("quit-during-a-decode",
         Step("start-up", start, shown=BOTH, target="huge.tif", timeout=10),
         Step("Quit during a decode", click("buQuit"), exit_code=0, ends_within_ms=500,
              timeout=10),
         supply="huge", not_on=UNDER_THE_BAR),
    # The same with the control window closed right after its activation has started a new
    # decode (abandoning the one under way). The close request goes to the window itself:
    # through openbox, alt+F4 took up to 450 ms more here under load, before the program saw
    # anything.
    case("close-during-a-decode",
         Step("start-up", start, shown=BOTH, target="huge.tif", timeout=10),
         Step("control window focused", activate(CONTROL), focus=CONTROL),
         Step("closed during a decode", close(CONTROL), exit_code=0, ends_within_ms=500,
              timeout=10),
         supply="huge"),
]


@pytest.mark.parametrize("case", QUIT)
def test_quit(app, case):
    """Quit, or closing the control window, ends the process with exit code 0."""
    app.play(case)


def mt19937(seed):
    """std::mt19937 seeded with `seed`: Python's generator is the same MT19937 once its state
    is the one that the C++ library's seeding gives."""
    state = [seed]
    for i in range(1, 624):
        state.append((1812433253 * (state[-1] ^ (state[-1] >> 30)) + i) & 0xFFFFFFFF)
    generator = random.Random()
    generator.setstate((3, tuple(state) + (624,), None))
    return generator


def test_reference_generator_is_mt19937():
    # The C++ standard's own check: the 10000th draw of a default-seeded mt19937.
    g = mt19937(5489)
    assert [g.getrandbits(32) for _ in range(10000)][-1] == 4123659995


def follows_draws(app, entries=5):
    """The n-th rotation is the n-th draw d, choosing entry floor(d * entries / 2^32) of the
    scanned list. The list's order is the file system's, which the test does not know, so one
    assignment of entries to pictures must explain every rotation seen: the same entry always
    the same picture, different entries different pictures."""
    g = mt19937(0)
    draws = [(g.getrandbits(32) * entries) >> 32 for _ in range(64)]
    seen = app.samples
    ok = all(p.startswith("QuotesSupply/") for _, p in seen) and all(
        (draws[a - 1] == draws[b - 1]) == (pa == pb) for a, pa in seen for b, pb in seen)
    return ok, f"rotation:picture {seen}; entries of the first draws {draws[:len(seen) + 1]}"


SEQUENCE = [
    case("five-pictures",
         Step("start-up", start, shown=BOTH, timeout=10),
         # The timer rotates every 2 s; the start-up's rotation is the first draw.
         Step("sequence", sample_rotations(6, within=40),
              checks=(Check("6 rotations seen by the timer",
                            lambda app: (len(app.samples) >= 6, f"{len(app.samples)}")),
                      Check("the pictures follow the MT19937 draws over 5 entries",
                            follows_draws))),
         supply="five"),
]


@pytest.mark.parametrize("case", SEQUENCE)
def test_sequence(app, case):
    """The rotations follow the program's fixed sequence: MT19937 seeded with 0, one draw per
    pick."""
    app.play(case)


def no_wayland_attempt(app):
    """The program chose X11 itself: Qt tried no Wayland platform (without qt6-wayland it
    would say it found none), and the program did not find itself on native Wayland."""
    out = app.output()
    said = [line for line in out.splitlines()
            if 'platform plugin "wayland"' in line or "native Wayland" in line]
    return not said, "; ".join(said) or "nothing"


WAYLAND = [
    # GNOME on Wayland: XWayland is there, so the program runs on it (its windows are X
    # windows that mutter manages there), where its on-top works.
    case("gnome-wayland-through-xwayland",
         Step("start-up on a Wayland session", start, shown=BOTH,
              sizes={CONTROL: FORM, DISPLAY: FORM},
              checks=(Check("runs on XWayland without trying Wayland", no_wayland_attempt),),
              timeout=15),
         READY[1],
         Step("check box on", click("cbDispOnTop"), on_top={DISPLAY: True},
              same_window=(DISPLAY,), focus=CONTROL, stacked=(DISPLAY, CONTROL), rotations=0),
         Step("click into the control window", click_bare(CONTROL), focus=CONTROL,
              stacked=(DISPLAY, CONTROL), on_top={DISPLAY: True}, rotations=0),
         Step("the display window's close button clicked", click_close_button(DISPLAY),
              closed=(DISPLAY,), shown={DISPLAY: True}, on_top={DISPLAY: True},
              sizes={DISPLAY: FORM}, rotations=1, target=SUPPLY, quiet=0.8)),
]


@pytest.mark.parametrize("case", WAYLAND)
def test_wayland_desktop(wayland_app, case):
    """On a Wayland desktop with XWayland, the program runs on XWayland unless told otherwise,
    and the display window kept on top stays above the control window."""
    wayland_app.play(case)
