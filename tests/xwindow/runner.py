"""One run of the program for a case, and the player of the case's steps: each step's
actions, then every fact its filled columns say (steps.py), waited for in turn."""

import dataclasses
import logging
import os
import select
import shutil
import subprocess
import time

from casefiles import COLOURS, SUPPLIES, Inotify, huge_tiff, ppm
from platforms.base import TARGET_NAME
from steps import BOX, CONTROL, DISPLAY, FORMS, NAMES, OTHER, TITLES, facts
from xserver import XError, inside, uncovered_centre

log = logging.getLogger("xwindow")


def poll(probe, timeout, interval=0.05):
    """probe() until it is true or the time is up; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class StepFailed(AssertionError):
    pass


@dataclasses.dataclass
class Result:
    name: str
    probe: object
    steady: bool
    holds: bool
    seen: str


def file_state(path):
    """What a file is, for telling whether it was written: its size and modification time, or
    None when there is none."""
    try:
        st = path.stat()
        return st.st_size, st.st_mtime_ns
    except FileNotFoundError:
        return None


class App:
    """The program, started in a fresh current folder of its case: a supply folder, a picture
    outside it for typed file lists (typed.ppm) and a file that is no picture (bad.txt)."""

    def __init__(self, backend, x, case_dir):
        self.backend, self.x, self.dir = backend, x, case_dir
        self.proc = self.other = self.events = None
        self.factor = 1.0
        self.dpi = 96
        self.known = {}  # role -> the X window last seen for it
        self.count = 0  # rotations since the program started
        self.mark = 0  # ... at the start of the step
        self.acted_at = None  # when the step's last input was sent
        self.ended_at = None  # when the process ended
        self.samples = []  # (rotation number, what the target held), see sample_rotations

    def prepare(self, supply, dpi, given_paths=False):
        self.dir.mkdir(parents=True)
        # With given paths, the supply folder and the target are the ones named on the
        # command line (relative, so that both platforms take them alike), and the fixed
        # target must stay as it was.
        self.supply = "Pictures" if given_paths else "QuotesSupply"
        if SUPPLIES[supply] is not None:
            (self.dir / self.supply).mkdir()
            for name in SUPPLIES[supply]:
                ppm(self.dir / self.supply / f"{name}.ppm", COLOURS[name])
        if supply == "huge":
            huge_tiff(self.dir / self.supply / "huge.tif")
        ppm(self.dir / "typed.ppm", (255, 255, 0))
        (self.dir / "bad.txt").write_text("not a picture\n")
        fixed = self.backend.target_dir(self.dir) / TARGET_NAME
        if given_paths:
            (self.dir / "www").mkdir()
            self.target_dir, self.target_file = self.dir / "www", "served.jpg"
            self.args = ["--supply", self.supply, "--target", "www/served.jpg"]
        else:
            self.target_dir, self.target_file, self.args = fixed.parent, TARGET_NAME, []
        self.fixed_target, self.fixed_before = fixed, file_state(fixed)
        self.dpi, self.factor = dpi, dpi / 96

    def fixed_target_untouched(self):
        """Whether the program's fixed target is as it was before the start."""
        now = file_state(self.fixed_target)
        return now == self.fixed_before, f"{self.fixed_target}: {now}"

    # The target.

    def rotations(self):
        """Rotations since the program started."""
        self.count += self.events.names().count(self.target_file)
        return self.count

    def since_mark(self):
        return self.rotations() - self.mark

    def target_name(self):
        """Which of the case's files the target holds."""
        try:
            held = (self.target_dir / self.target_file).read_bytes()
        except FileNotFoundError:
            return "nothing"
        for f in sorted(self.dir.glob(f"{self.supply}/*")) + [self.dir / "typed.ppm",
                                                            self.dir / "bad.txt"]:
            if f.read_bytes() == held:
                return str(f.relative_to(self.dir))
        return "something else"

    # The process.

    def start(self):
        if self.dpi != 96:
            self.backend.set_dpi(self.dpi)
        self.events = Inotify(self.target_dir)
        self.out = open(self.dir / "out.log", "wb")
        self.proc = self.backend.popen(self.dir, self.out, self.args)
        self.pidfd = os.pidfd_open(self.proc.pid)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def ended(self, timeout=0):
        """Whether the process has ended, waiting for it up to `timeout` s; the moment it did
        is kept (its pidfd becomes readable then)."""
        if self.ended_at is None and select.select([self.pidfd], [], [], timeout)[0]:
            self.ended_at = time.monotonic()
        return self.ended_at is not None

    def stop(self):
        stop_process(self.other)
        if self.proc is not None:
            stop_process(self.proc)
            os.close(self.pidfd)
            self.out.close()
        if self.events is not None:
            self.events.close()
        if self.dpi != 96:
            self.backend.set_dpi(96)

    def output(self):
        try:
            return (self.dir / "out.log").read_text(errors="replace")[-3000:]
        except OSError:
            return ""

    # Windows, by role.

    def title_of(self, role):
        return self.backend.other_title if role == OTHER else TITLES[role]

    def window(self, role):
        wid = self.x.find(self.title_of(role))
        if wid:
            self.known[role] = wid
        return wid

    def await_window(self, role, timeout=5):
        wid = poll(lambda: self.window(role), timeout)
        if not wid:
            raise StepFailed(f"{NAMES[role]} did not appear within {timeout} s")
        return wid

    def cover_of(self, role, always=False):
        """The frame of the other of the two forms where it lies above `role`'s window, or
        wherever it lies (always)."""
        other = self.x.find(TITLES[DISPLAY if role == CONTROL else CONTROL])
        if not other:
            return None
        order, mine = self.x.stacking(), self.x.find(TITLES[role])
        if always or mine not in order or order.index(other) > order.index(mine):
            return self.x.frame(other)
        return None

    def describe(self):
        parts = []
        for role in (CONTROL, DISPLAY, BOX, OTHER):
            wid = self.x.find(self.title_of(role))
            if wid:
                try:
                    x, y, w, h = self.x.geometry(wid)
                    states = ", ".join(s.replace("_NET_WM_STATE_", "") for s in self.x.states(wid))
                    parts.append(f"{role} {wid:#x} at {x},{y} {w}x{h} [{states}]")
                except XError:
                    parts.append(f"{role} {wid:#x} gone")
        return (f"{'; '.join(parts) or 'no window'}; active {self.x.active() or 0:#x}; "
                f"stacking {' '.join(f'{w:#x}' for w in self.x.stacking())}; "
                f"{self.since_mark()} rotation(s), target holds {self.target_name()}")

    # What a user does.

    def activate(self, role):
        """Waits until the window has the focus, or until another one took it over since the
        request (the control window's activation shows the display window, which takes it):
        who has it at the end of a step is for the step's `focus` column to say."""
        wid = self.await_window(role)
        # The program first deals with what it has been sent: a window of its own that it
        # shows asks for the focus once the X server tells it that the window is mapped, and
        # that request, when it came after this one, would take the focus back at once (seen
        # under xfwm4 right after start-up, in most runs of a case). A user who clicks acts
        # on what the program has already drawn, and the window manager refuses a program's
        # request older than a click; a request sent in the name of a task bar is not one.
        program = wid if role != OTHER else self.known.get(CONTROL)
        if program and self.alive() and not self.x.ping(program):
            raise StepFailed(f"the program did not answer a ping to {NAMES[role]} within 5 s"
                             f"\n--- the program's output:\n{self.output()}")
        was = self.x.active()
        self.x.request_focus(wid)
        seen = []
        if not poll(lambda: seen.append(self.x.active()) or seen[-1] == wid or seen[-1] != was, 5):
            raise StepFailed(f"the window manager did not give {NAMES[role]} the focus (seen "
                             f"active: {', '.join(f'{w or 0:#x}' for w in sorted(set(seen)))})"
                             f"\n--- the program's output:\n{self.output()}")
        self.acted_at = time.monotonic()

    def close(self, role):
        self.acted_at = self.x.send_close(self.await_window(role))

    def click_close_button(self, role):
        self.acted_at = self.x.click(*self.x.close_button(self.await_window(role)))

    def close_by_wm(self, role):
        self.x.request_close(self.await_window(role))
        self.acted_at = time.monotonic()

    def click_widget(self, widget):
        cx, cy, _, _ = self.x.geometry(self.await_window(CONTROL))
        wx, wy, ww, wh = FORMS[CONTROL].widget(widget, self.factor)
        point = uncovered_centre((cx + wx, cy + wy, ww, wh), self.cover_of(CONTROL))
        if point is None:
            raise StepFailed(f"{widget} is all under the display window")
        self.acted_at = self.x.click(*point)

    def click_bare(self, role):
        """A click where the window has no widget and the other form never lies."""
        x, y, w, h = self.x.geometry(self.await_window(role))
        cover = self.cover_of(role, always=True)
        if role == CONTROL:
            bx, by = FORMS[CONTROL].bare_point(self.factor)
            point = (x + bx, y + by)
            if cover and inside(point, cover):
                raise StepFailed("the control window's bare point is under the display window")
        else:
            point = uncovered_centre((x, y, w, h), cover)
        self.acted_at = self.x.click(*point)

    def key(self, combo, to=None):
        self.acted_at = (self.x.key(combo) if to is None
                         else self.x.key_to(self.await_window(to), combo))

    def type_list(self, text):
        self.click_widget("meFilesAvail")
        self.x.key("ctrl+a")
        self.x.type(text)
        self.acted_at = time.monotonic()

    def remove_target_dir(self):
        shutil.rmtree(self.target_dir)
        self.acted_at = time.monotonic()

    def restore_target_dir(self):
        """The target's folder made again, empty, and watched anew (the old watch went with
        the folder)."""
        self.target_dir.mkdir()
        self.events.close()
        self.events = Inotify(self.target_dir)
        self.acted_at = time.monotonic()

    def log_lines(self):
        """The lines of the message log, copied out of it as a user would: a click into it,
        ctrl+a, ctrl+c. None when nothing came to the clipboard."""
        self.x.drop_clipboard()
        self.click_widget("meMsgs")
        self.x.key("ctrl+a")
        self.x.key("ctrl+c")
        text = poll(self.x.clipboard_text, 3)
        return None if text is None else text.splitlines()

    def open_other(self):
        self.other = self.backend.open_other()
        self.await_window(OTHER, 10)

    def wait(self, seconds):
        time.sleep(seconds)

    def await_first_showing(self):
        """Whether the display window took the focus that the first activation's showing
        gives it. A request for the control window's focus sent before the window manager has
        given it may be overtaken (seen once under xfwm4 with the sanitized build, the control
        window never getting the focus; under Wine, the display window's focus comes after the
        control window's and can come after a request made meanwhile). Where the display
        window is not given it, nothing is waited for."""
        self.await_window(CONTROL, 10)
        display = self.await_window(DISPLAY, 10)
        return poll(lambda: self.x.active() == display, 5)

    def focus_control_settled(self):
        """The control window focused once start-up is over: when the focus comes back from
        the display window, the activation that this is has been seen too, so that the next
        step counts only its own rotations."""
        from_display = self.await_first_showing()
        before = self.rotations()
        self.activate(CONTROL)
        if from_display and not poll(lambda: self.rotations() > before, 5):
            raise StepFailed("the focus came back to the control window without an activation"
                             f"\n--- the program's output:\n{self.output()}")

    def settle(self):
        self.await_first_showing()
        self.activate(CONTROL)
        self.click_widget("RadioButton2")
        # Activating the control window may run its activation, which replaces the list: the
        # typed line only counts once a copy of it has been seen.
        for _ in range(3):
            self.type_list("typed.ppm")
            self.click_widget("buDoCopyFile")
            if poll(lambda: self.target_name() == "typed.ppm", 3):
                return
        raise StepFailed('the typed list "typed.ppm" was never copied')

    def sample_rotations(self, want, within):
        """Which picture each rotation brought, until `want` were seen: a picture is read
        only when no further rotation came meanwhile."""
        deadline = time.monotonic() + within
        last = self.rotations()
        while len(self.samples) < want and time.monotonic() < deadline:
            n = self.rotations()
            if n > last:
                seen = self.target_name()
                if self.rotations() == n:
                    self.samples.append((n, seen))
                last = n
            time.sleep(0.05)

    # The player.

    def play(self, case):
        self.prepare(case.supply, case.dpi, case.given_paths)
        for step in case.steps:
            self.play_step(step)

    def play_step(self, step):
        before = dict(self.known)
        self.mark = self.rotations() if self.events else 0
        self.ended_at = None
        for action in step.do if isinstance(step.do, tuple) else (step.do,) if step.do else ():
            action(self)
        results = []
        for name, probe, steady in facts(self, step, before):
            last = []
            poll(lambda: last.append(probe()) or last[-1][0], step.timeout)
            results.append(Result(name, probe, steady, *last[-1]))
        # What must not happen is watched for a while once everything else has been seen.
        if any(r.steady and r.holds for r in results):
            time.sleep(step.quiet)
            for r in results:
                if r.steady and r.holds:
                    r.holds, r.seen = r.probe()
                    r.seen += f", {step.quiet} s later"
        for r in results:
            log.info("%s - %s: %s%s", "ok" if r.holds else "not ok", step.says, r.name,
                     "" if r.holds else f" (saw {r.seen})")
        failed = [f"{step.says}: {r.name}: saw {r.seen}" for r in results if not r.holds]
        if self.alive():
            log.info("# %s: %s", step.says, self.describe())
        elif self.ended_at is not None and self.acted_at is not None:
            log.info("# %s: the process ended %.0f ms after the action, exit code %s",
                     step.says, (self.ended_at - self.acted_at) * 1000, self.proc.poll())
        if failed:
            raise StepFailed("\n".join(failed) + f"\n--- the program's output:\n{self.output()}")

