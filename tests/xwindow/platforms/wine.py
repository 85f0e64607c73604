"""orvanta.exe under Wine.

The program runs in a fresh prefix of the session whose C:\\wamp64\\www\\images is the
target folder; the system DPI is Windows' LogPixels value.
"""

import logging
import os
import subprocess

import pytest

from platforms.base import Platform

log = logging.getLogger("xwindow")


class Wine(Platform):
    """orvanta.exe under Wine, in a fresh prefix with nothing of a user's Wine setup."""

    name = "wine"
    # Wine hands the focus only to its own windows: when a window of ours closes, Windows'
    # next window in the stacking order must be one Wine knows, so the other program is a
    # Windows one too.
    other_title = "Untitled - Notepad"

    def __init__(self, program, x, work):
        super().__init__(program)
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

    def command(self, case_dir, args):
        return ["wine", self.program, *args]

    def set_dpi(self, dpi):
        subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                        "/t", "REG_DWORD", "/d", str(dpi), "/f"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def other_command(self):
        return ["wine", "notepad"]

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)
