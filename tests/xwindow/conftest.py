"""Plumbing of the real-window tests: the X server and its window manager, the platforms the
program runs on, one run of the program, and the player of a case's steps.

    /usr/bin/python3 -m pytest tests/xwindow --linux build/src/orvanta
    /usr/bin/python3 -m pytest tests/xwindow --wine build-windows/src/orvanta.exe
    /usr/bin/python3 -m pytest tests/xwindow --linux build/src/orvanta --wm mutter --wm kwin_x11

Every test runs on each platform given (the `backend` fixture); with both options, on both.
The X server is pytest-xvfb's, managed by each window manager given with --wm in turn
(openbox when none is given; the `wm` fixture). The Wayland case runs the Linux build on a
Wayland compositor of its own, nested in an X server of its own. Rotations are counted with
inotify on the target folder: each one renames a new file onto the target's name.

The program writes to a fixed folder, /var/www/html/images/. On Linux each run gets a private
bind mount of a folder of its case there where the system allows it, so the real folder is
never written; otherwise the real folder is used and its JpgForTweak.jpg is put back at the
end. Under Wine the program runs in a fresh prefix of the session whose
C:\\wamp64\\www\\images is the target folder; the system DPI is Windows' LogPixels value.
"""

import ctypes
import dataclasses
import logging
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import zlib
from pathlib import Path

import pytest

from steps import BOX, CONTROL, DISPLAY, FORM, OTHER, SUPPLY
from xserver import Form, XError, XSession, inside, uncovered_centre

log = logging.getLogger("xwindow")

FORMS = {CONTROL: Form(Path(__file__).resolve().parents[2] / "src" / "orvantau1.ui"),
         DISPLAY: Form(Path(__file__).resolve().parents[2] / "src" / "displayu1.ui")}
TITLES = {CONTROL: FORMS[CONTROL].title, DISPLAY: FORMS[DISPLAY].title, BOX: "orvanta"}
NAMES = {CONTROL: "the control window", DISPLAY: "the display window", BOX: "the box",
         OTHER: "the other program's window"}
TARGET_NAME = "JpgForTweak.jpg"
LINUX_TARGET_DIR = Path("/var/www/html/images")


# The X window managers, as the desktops run them: the D-Bus session that xfwm4, mutter and
# kwin ask for is one of their own, ending with them (an X client that finds none would have
# dbus-launch start one that outlives it). kwin draws no frames without kwin-style-breeze.
WINDOW_MANAGERS = {
    "openbox": ["openbox"],
    "xfwm4": ["dbus-run-session", "--", "xfwm4", "--replace"],
    "mutter": ["dbus-run-session", "--", "mutter", "--x11", "--replace", "--sm-disable"],
    "kwin_x11": ["dbus-run-session", "--", "kwin_x11", "--replace"],
}


def pytest_addoption(parser):
    group = parser.getgroup("orvanta", "the program in real windows")
    group.addoption("--linux", metavar="PATH", help="the Linux build: run every case on it")
    group.addoption("--wine", metavar="PATH", help="orvanta.exe: run every case on it under Wine")
    group.addoption("--wm", action="append", choices=list(WINDOW_MANAGERS),
                    help="a window manager to run every case under (repeatable; default "
                         "openbox)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_on(backend_or_wm, reason): the case cannot run there, for the reason "
                   "seen")


def pytest_generate_tests(metafunc):
    if "backend" in metafunc.fixturenames:
        names = [n for n in ("linux", "wine") if metafunc.config.getoption(n)]
        if not names:
            raise pytest.UsageError("give --linux PATH, --wine PATH or both")
        metafunc.parametrize("backend", names, indirect=True, scope="session")
    if "wm" in metafunc.fixturenames:
        metafunc.parametrize("wm", metafunc.config.getoption("wm") or ["openbox"],
                             indirect=True, scope="session")


def pytest_collection_modifyitems(items):
    for item in items:
        params = item.callspec.params if hasattr(item, "callspec") else {}
        for mark in item.iter_markers("not_on"):
            where = mark.args[0]
            if where in (params.get("backend"), params.get("wm")):
                item.add_marker(pytest.mark.skip(
                    reason=f"not run under {where}: {mark.kwargs['reason']}"))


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


@pytest.fixture(scope="session")
def workdir():
    path = Path(tempfile.mkdtemp(prefix="orvanta-xwindow."))
    yield path
    subprocess.run(["chmod", "-R", "u+rwx", str(path)], check=False)
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def x(xvfb):
    """The session's X server (pytest-xvfb)."""
    if xvfb is None:
        pytest.exit("no X server: install xvfb, and leave out --no-xvfb", returncode=1)
    return XSession()


def stop_group(proc):
    """Ends a process started in a session of its own, with what it started (dbus-run-session
    leaves its command running when it is itself ended)."""
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


@pytest.fixture(scope="session")
def wm(request, x, workdir):
    """The window manager of the X server, by name (--wm); one after the other."""
    name = request.param
    wm = None
    # Right after a run under Wine, openbox was seen to fail to open a new server's display
    # now and then: it is started again, up to three times.
    for attempt in range(1, 4):
        logfile = workdir / f"{name}-{attempt}.log"
        started = time.monotonic()
        with open(logfile, "w") as out:
            wm = subprocess.Popen(WINDOW_MANAGERS[name], stdout=out, stderr=subprocess.STDOUT,
                                  start_new_session=True)
        if poll(x.wm_running, 20):
            break
        log.info("# %s did not start on %s (attempt %d): %s", name, os.environ["DISPLAY"],
                 attempt, logfile.read_text().replace("\n", " "))
        stop_group(wm)
        wm = None
    if wm is None:
        pytest.exit(f"{name} did not start", returncode=1)
    log.info("# X server %s (pytest-xvfb), %s (pid %d, up in %.1f s)", os.environ["DISPLAY"],
             name, wm.pid, time.monotonic() - started)
    yield name
    stop_group(wm)
    poll(lambda: not x.wm_running(), 10)


# --- The platforms ----------------------------------------------------------------------------


class Linux:
    """The Linux build on X, with a private target folder per run where mounts allow it."""

    other_title = "otherclient"

    def __init__(self, program, x, work):
        self.program = str(Path(program).resolve())
        self.x = x
        self.env = dict(os.environ, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(work / "runtime"))
        self.env.pop("WAYLAND_DISPLAY", None)
        (work / "runtime").mkdir(mode=0o700)
        self._suppress_dbus_leak(work / "lsan.supp")
        self.created = []  # folders of the target's path made here, outermost first
        self.backup = None
        # Each run binds a folder of its case over the deepest existing folder of the target's
        # path (the web root when nginx is installed), holding the rest of the path. Only when
        # even /var/www is missing are the folders made for real.
        root = LINUX_TARGET_DIR
        while not root.is_dir():
            root = root.parent
        if root in (Path("/"), Path("/var")):
            self._make_target_dir()
            root = LINUX_TARGET_DIR
        self.shadow_root, self.shadow_rest = root, LINUX_TARGET_DIR.relative_to(root)
        (work / "probe").mkdir()
        self.private = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "mount", "--bind",
             str(work / "probe"), str(root)], stderr=subprocess.DEVNULL).returncode == 0
        if self.private:
            log.info("# each run sees a folder of its own at %s (bound over %s in a mount "
                     "namespace)", LINUX_TARGET_DIR, root)
        else:
            self._make_target_dir()
            self.backup = work / "target.backup"
            if (LINUX_TARGET_DIR / TARGET_NAME).exists():
                shutil.copy2(LINUX_TARGET_DIR / TARGET_NAME, self.backup)
            log.info("# no private mounts here: using %s itself, its %s is put back at the end",
                     LINUX_TARGET_DIR, TARGET_NAME)

    def _suppress_dbus_leak(self, supp):
        # A build with LeakSanitizer reports the block that libdbus (loaded by Qt's X platform)
        # keeps until exit, which would make every exit code 1; the program's own leaks still
        # count. The caller's suppressions are kept: the last "suppressions=" wins.
        options = self.env.get("LSAN_OPTIONS", "")
        text = "leak:libdbus-1.so\n"
        theirs = re.search(r"(?:^|:)suppressions=([^:]+)", options)
        if theirs and os.access(theirs.group(1), os.R_OK):
            text += Path(theirs.group(1)).read_text()
        supp.write_text(text)
        self.env["LSAN_OPTIONS"] = (options + ":" if options else "") + f"suppressions={supp}"

    def _make_target_dir(self):
        missing = []
        d = LINUX_TARGET_DIR
        while not d.is_dir():
            missing.insert(0, d)
            d = d.parent
        for d in missing:
            d.mkdir()
            self.created.append(d)

    def target_dir(self, case_dir):
        if not self.private:
            return LINUX_TARGET_DIR
        folder = case_dir / "shadow" / self.shadow_rest
        folder.mkdir(parents=True)
        return folder

    def popen(self, case_dir, out, args=()):
        argv = [self.program, *args]
        if self.private:
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                    str(case_dir / "shadow"), str(self.shadow_root), self.program, *args]
        return subprocess.Popen(argv, cwd=case_dir, env=self.env, stdout=out,
                                stderr=subprocess.STDOUT)

    def set_dpi(self, dpi):
        self.x.set_xft_dpi(dpi)

    def open_other(self):
        return subprocess.Popen(["xmessage", "-geometry", "+900+700", "-title", self.other_title,
                                 "another program"], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def close(self):
        if self.backup is not None:
            if self.backup.exists():
                shutil.copy2(self.backup, LINUX_TARGET_DIR / TARGET_NAME)
            else:
                (LINUX_TARGET_DIR / TARGET_NAME).unlink(missing_ok=True)
        for d in reversed(self.created):
            try:
                d.rmdir()
            except OSError:
                pass


class Wine:
    """orvanta.exe under Wine, in a fresh prefix with nothing of a user's Wine setup."""

    # Wine hands the focus only to its own windows: when a window of ours closes, Windows'
    # next window in the stacking order must be one Wine knows, so the other program is a
    # Windows one too.
    other_title = "Untitled - Notepad"

    def __init__(self, program, x, work):
        self.program = str(Path(program).resolve())
        prefix = work / "wine"
        # A UTF-8 locale, no Mono or Gecko installers, no menu entries under the home folder;
        # the program picks its own platform (xcb is no Windows platform).
        self.env = dict(os.environ, WINEPREFIX=str(prefix), LANG="C.UTF-8", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml=")
        self.env.pop("QT_QPA_PLATFORM", None)
        boot = subprocess.run(["wine", "wineboot", "-i"], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if boot.returncode != 0:
            pytest.exit(f"a Wine prefix could not be made:\n{boot.stdout}", returncode=1)
        # One server for the whole session, once wineboot's has gone: programs start faster.
        subprocess.run(["wineserver", "-w"], env=self.env, check=True)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        self.folder = prefix / "drive_c" / "wamp64" / "www" / "images"
        self.folder.mkdir(parents=True)
        version = subprocess.run(["wine", "--version"], env=self.env, stdout=subprocess.PIPE,
                                 text=True).stdout.strip()
        log.info("# %s, prefix %s, target C:\\wamp64\\www\\images", version, prefix)

    def target_dir(self, case_dir):
        return self.folder

    def popen(self, case_dir, out, args=()):
        return subprocess.Popen(["wine", self.program, *args], cwd=case_dir, env=self.env, stdout=out,
                                stderr=subprocess.STDOUT)

    def set_dpi(self, dpi):
        subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                        "/t", "REG_DWORD", "/d", str(dpi), "/f"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def open_other(self):
        return subprocess.Popen(["wine", "notepad"], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)


@pytest.fixture(scope="session")
def backend(request, x, workdir):
    """The platform the program runs on, "linux" or "wine", from --linux and --wine."""
    program = request.config.getoption(request.param)
    if not os.path.isfile(program):
        pytest.exit(f"--{request.param} {program}: no such program (build it first)", returncode=2)
    work = workdir / request.param
    work.mkdir()
    platform = {"linux": Linux, "wine": Wine}[request.param](program, x, work)
    platform.name = request.param
    yield platform
    platform.close()


# --- A Wayland desktop ------------------------------------------------------------------------


@pytest.fixture(scope="session")
def wayland_desktop(request, workdir):
    """GNOME's compositor, mutter, as a Wayland compositor with XWayland, nested in an X server
    of its own: facts come from XWayland, as mutter manages its X windows there; input goes
    to mutter's window on the outer server, which hands it on as a Wayland seat's. Yields the
    XSession and the environment a program of that desktop starts with."""
    if not shutil.which("mutter"):
        pytest.skip("mutter is not installed (tools/install-deps.sh installs it)")
    work = workdir / "wayland"
    runtime = work / "runtime"
    runtime.mkdir(parents=True, mode=0o700)
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        outer = ":" + pipe.readline().strip()
    env = dict(os.environ, DISPLAY=outer, XDG_RUNTIME_DIR=str(runtime),
               MUTTER_DEBUG_DUMMY_MODE_SPECS="1280x1024")
    env.pop("WAYLAND_DISPLAY", None)
    logfile = work / "mutter.log"
    with open(logfile, "w") as out:
        compositor = subprocess.Popen(
            ["dbus-run-session", "--", "mutter", "--wayland", "--nested", "--sm-disable",
             "--wayland-display=orvanta-wayland"], env=env, stdout=out,
            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        # mutter starts XWayland at once and names its display, with a cookie in the runtime
        # folder.
        found = poll(lambda: re.search(r"Using public X11 display (:\d+)", logfile.read_text()),
                     20)
        cookies = poll(lambda: sorted(runtime.glob(".mutter-Xwaylandauth.*")), 10)
        if not found or not cookies:
            pytest.fail(f"mutter did not start XWayland on {outer}: {logfile.read_text()}")
        inner = found.group(1)
        saved = os.environ.get("XAUTHORITY")
        os.environ["XAUTHORITY"] = str(cookies[0])
        try:
            session = poll(lambda: _try_session(inner, outer), 10)
        finally:
            if saved is None:
                os.environ.pop("XAUTHORITY")
            else:
                os.environ["XAUTHORITY"] = saved
        if not session or not poll(session.wm_running, 20):
            pytest.fail(f"XWayland {inner} under mutter did not come up: {logfile.read_text()}")
        program_env = dict(os.environ, DISPLAY=inner, WAYLAND_DISPLAY="orvanta-wayland",
                           XDG_SESSION_TYPE="wayland", XDG_RUNTIME_DIR=str(runtime),
                           XAUTHORITY=str(cookies[0]))
        program_env.pop("QT_QPA_PLATFORM", None)
        log.info("# mutter %s as a Wayland compositor nested in Xvfb %s, XWayland %s",
                 subprocess.run(["mutter", "--version"], stdout=subprocess.PIPE,
                                text=True).stdout.split("\n")[0], outer, inner)
        yield session, program_env
    finally:
        stop_group(compositor)
        stop_process(xvfb)


def _try_session(name, input_display):
    try:
        return XSession(name, input_display)
    except Exception:  # not listening yet
        return None


@pytest.fixture
def wayland_app(request, wayland_desktop, workdir):
    """The Linux build on the Wayland desktop, started as that desktop starts programs: with
    WAYLAND_DISPLAY, DISPLAY and XDG_SESSION_TYPE=wayland, and no platform chosen."""
    program = request.config.getoption("linux")
    if not program:
        pytest.skip("the Wayland desktop runs the Linux build: give --linux")
    session, env = wayland_desktop
    work = workdir / "wayland" / "linux" / re.sub(r"[^\w.-]+", "-", request.node.name)
    work.mkdir(parents=True)
    platform = Linux(program, session, work)
    platform.env = dict(env, LSAN_OPTIONS=platform.env.get("LSAN_OPTIONS", ""))
    platform.name = "linux"
    app = App(platform, session, work / "case")
    yield app
    app.stop()
    platform.close()


# --- The case's files -------------------------------------------------------------------------


class Inotify:
    """The names of files renamed or written into one folder, from the kernel's inotify."""

    IN_CLOSE_WRITE, IN_MOVED_TO = 0x8, 0x80
    libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, folder):
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, os.fsencode(folder), self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            err = ctypes.get_errno()
            raise OSError(err, f"inotify on {folder}: {os.strerror(err)}")

    def names(self):
        """The names that arrived since the last call."""
        names = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            at = 0
            while at < len(data):
                length = struct.unpack_from("iIII", data, at)[3]
                names.append(os.fsdecode(data[at + 16:at + 16 + length].rstrip(b"\0")))
                at += 16 + length

    def close(self):
        os.close(self.fd)


def ppm(path, rgb):
    """A tiny ASCII picture of one colour; the program loads .ppm by its extension."""
    path.write_text("P3\n3 2\n255\n" + "{} {} {}\n".format(*rgb) * 6)


def huge_tiff(path, width=8000, height=8000, noise=600_000):
    """A TIFF file of well under 1 MB holding width x height RGB pixels in one deflated strip.
    Its first `noise` bytes of pixels are random, which makes the file large enough for a
    picture of that size to be believed; the rest is black and compresses to nothing. The
    decoder reads the whole strip before it inflates the rows, so it reads nothing afterwards
    that could tell it to stop: the decode runs for about a second."""
    pack = zlib.compressobj(9)
    row = 3 * width
    noisy = os.urandom(noise)
    strip = []
    for y in range(height):
        part = noisy[y * row:(y + 1) * row]
        strip.append(pack.compress(part + bytes(row - len(part))))
    strip.append(pack.flush())
    strip = b"".join(strip)
    short, long_ = 3, 4
    tags = [(256, long_, 1, width), (257, long_, 1, height), (258, short, 3, "bits"),
            (259, short, 1, 8),  # deflate
            (262, short, 1, 2),  # RGB
            (273, long_, 1, "strip"), (277, short, 1, 3), (278, long_, 1, height),
            (279, long_, 1, len(strip)), (284, short, 1, 1)]
    bits_at = 8 + 2 + 12 * len(tags) + 4  # after the header and the directory
    places = {"bits": bits_at, "strip": bits_at + 6}
    directory = struct.pack("<H", len(tags))
    for tag, kind, count, value in tags:
        value = places.get(value, value)
        layout = "<HHIHH" if kind == short and count == 1 else "<HHII"
        directory += struct.pack(layout, tag, kind, count, value, *([0] * (layout == "<HHIHH")))
    path.write_bytes(b"II*\0" + struct.pack("<I", 8) + directory + struct.pack("<I", 0) +
                     struct.pack("<HHH", 8, 8, 8) + strip)


COLOURS = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255),
           "cyan": (0, 255, 255), "white": (255, 255, 255)}
SUPPLIES = {"pictures": ["red", "green", "blue"], "five": list(COLOURS), "empty": None,
            "huge": []}


# --- One run of the program -------------------------------------------------------------------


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
        was = self.x.active()
        self.x.request_focus(wid)
        if not poll(lambda: self.x.active() == wid or self.x.active() != was, 5):
            raise StepFailed(f"the window manager did not give {NAMES[role]} the focus"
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
        for name, probe, steady in expectations(self, step, before):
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


def expectations(app, step, before):
    """(name, probe, steady) for each filled column of the step, in the order they are waited
    for; probe() gives (holds, what was seen). Steady facts must still hold after the step's
    quiet time."""
    out = []

    def now(role):
        return app.x.find(app.title_of(role))

    def hexa(wid):
        return f"{wid or 0:#x}"

    for role, shown in step.shown.items():
        if shown:
            out.append((f"{NAMES[role]} is shown", lambda r=role: (bool(app.window(r)), "none"),
                        False))
        else:
            out.append((f"{NAMES[role]} is not shown",
                        lambda r=role: (now(r) is None, hexa(now(r))), True))
    for role in step.closed:
        old = before.get(role)
        out.append((f"{NAMES[role]}'s X window from before is destroyed",
                    lambda o=old: (bool(o) and not app.x.exists(o), f"{hexa(o)} still there"),
                    False))
    for role in step.same_window:
        old = before.get(role)
        out.append((f"{NAMES[role]} is the same X window",
                    lambda r=role, o=old: (now(r) == o, f"{hexa(now(r))} for {hexa(o)}"), False))
    if step.focus:
        def focus(role=step.focus):
            active, wid = app.x.active(), now(role)
            return bool(wid) and active == wid, f"{hexa(active)} active, {role} is {hexa(wid)}"
        out.append((f"{NAMES[step.focus]} has the focus", focus, False))
    for role, on in step.on_top.items():
        def above(role=role, on=on):
            wid = now(role)
            states = app.x.states(wid) if wid else ["no window"]
            return bool(wid) and ("_NET_WM_STATE_ABOVE" in states) == on, f"[{', '.join(states)}]"
        out.append((f"{NAMES[role]} {'has' if on else 'has no'} _NET_WM_STATE_ABOVE", above,
                    False))
    if step.stacked:
        def stacked(upper=step.stacked[0], lower=step.stacked[1]):
            order, a, b = app.x.stacking(), now(upper), now(lower)
            return (a in order and b in order and order.index(a) > order.index(b),
                    "bottom first: " + " ".join(map(hexa, order)))
        out.append((f"{NAMES[step.stacked[0]]} is stacked above {NAMES[step.stacked[1]]}",
                    stacked, False))
    for role, size in step.sizes.items():
        assert size == FORM
        want = FORMS[role].window(app.factor)
        out.append((f"{NAMES[role]}'s client area is {want[0]},{want[1]} {want[2]}x{want[3]}",
                    lambda r=role, want=want: (bool(now(r)) and app.x.geometry(now(r)) == want,
                                               str(now(r) and app.x.geometry(now(r)))), False))
    for role in step.titles:
        out.append((f"{NAMES[role]}'s title is {FORMS[role].title}",
                    lambda r=role: (bool(now(r)) and app.x.title(now(r)) == FORMS[r].title,
                                    repr(now(r) and app.x.title(now(r)))), False))
    if step.rotations is not None:
        n = step.rotations
        plural = "" if n == 1 else "s"
        if n:
            out.append((f"{n} rotation{plural}",
                        lambda: (app.since_mark() >= n, str(app.since_mark())), False))
        out.append((f"exactly {n} rotation{plural} after {step.quiet} s",
                    lambda: (app.since_mark() == n, str(app.since_mark())), True))
    if step.target:
        want = f"{app.supply}/" if step.target == SUPPLY else step.target
        out.append((f"the target holds {step.target}",
                    lambda: (app.target_name().startswith(want) if step.target == SUPPLY
                             else app.target_name().endswith(want), app.target_name()), False))
    if step.running is not None:
        out.append(("the program goes on running",
                    lambda: (app.alive(), "running" if app.alive() else "ended"), True))
    if step.exit_code is not None:
        out.append(("the process ends", lambda: (app.ended(step.timeout), "still running"),
                    False))
        out.append((f"exit code {step.exit_code}",
                    lambda: (app.ended() and app.proc.wait() == step.exit_code,
                             str(app.proc.poll())), False))
    if step.ends_within_ms is not None:
        def quick():
            if not app.ended():
                return False, "still running"
            ms = (app.ended_at - app.acted_at) * 1000
            return ms <= step.ends_within_ms, f"{ms:.0f} ms"
        out.append((f"the process ends within {step.ends_within_ms} ms of the action", quick,
                    False))
    for check in step.checks:
        out.append((check.name, lambda c=check: c.probe(app), False))
    return out


@pytest.fixture
def app(backend, wm, x, workdir, request):
    """The program, for one case: `app.play(case)` plays the case's steps."""
    program = App(backend, x, workdir / backend.name / re.sub(r"[^\w.-]+", "-", request.node.name))
    yield program
    program.stop()
