"""The real-window tests' options and fixtures: the X server and its window manager, the
platform the program runs on, and a run of the program for a case.

    /usr/bin/python3 -m pytest tests/xwindow --linux build/src/orvanta
    /usr/bin/python3 -m pytest tests/xwindow --wine build-windows/src/orvanta.exe
    /usr/bin/python3 -m pytest tests/xwindow --linux build/src/orvanta --wm mutter --wm kwin_x11

Every test runs on each platform given (the `backend` fixture, platforms/); with both options,
on both. The X server is pytest-xvfb's, managed by each window manager given with --wm in turn
(openbox when none is given; the `wm` fixture). The Wayland case runs the Linux build on a
Wayland compositor of its own, nested in an X server of its own. A case's steps are played by
runner.py, in the words of steps.py; the files a case starts with are casefiles.py's.
"""

import logging
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from platforms import PLATFORMS, Linux
from runner import App, poll, stop_process
from xserver import XSession

log = logging.getLogger("xwindow")


# --- The options ------------------------------------------------------------------------------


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
        names = [n for n in PLATFORMS if metafunc.config.getoption(n)]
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


# --- The X server and its window manager ------------------------------------------------------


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


# --- The platform and one run of the program --------------------------------------------------


@pytest.fixture(scope="session")
def backend(request, x, workdir):
    """The platform the program runs on, "linux" or "wine", from --linux and --wine."""
    program = request.config.getoption(request.param)
    if not os.path.isfile(program):
        pytest.exit(f"--{request.param} {program}: no such program (build it first)", returncode=2)
    work = workdir / request.param
    work.mkdir()
    platform = PLATFORMS[request.param](program, x, work)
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
    app = App(platform, session, work / "case")
    yield app
    app.stop()
    platform.close()


# --- A case on the session's X server ---------------------------------------------------------


@pytest.fixture
def app(backend, wm, x, workdir, request):
    """The program, for one case: `app.play(case)` plays the case's steps."""
    program = App(backend, x, workdir / backend.name / re.sub(r"[^\w.-]+", "-", request.node.name))
    yield program
    program.stop()
