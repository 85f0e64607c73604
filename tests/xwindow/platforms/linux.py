"""The Linux build on X.

The program writes to a fixed folder, /var/www/html/images/. Each run gets a private bind
mount of a folder of its case there where the system allows it, so the real folder is never
written; otherwise the real folder is used and its JpgForTweak.jpg is put back at the end.
The system DPI is the X resources' Xft.dpi.
"""

import logging
import os
import re
import shutil
import subprocess
from pathlib import Path

from platforms.base import TARGET_NAME, Platform

log = logging.getLogger("xwindow")

LINUX_TARGET_DIR = Path("/var/www/html/images")


class Linux(Platform):
    """The Linux build on X, with a private target folder per run where mounts allow it."""

    name = "linux"
    other_title = "otherclient"

    def __init__(self, program, x, work):
        super().__init__(program)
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

    def command(self, case_dir, args):
        if not self.private:
            return [self.program, *args]
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                str(case_dir / "shadow"), str(self.shadow_root), self.program, *args]

    def set_dpi(self, dpi):
        self.x.set_xft_dpi(dpi)

    def other_command(self):
        return ["xmessage", "-geometry", "+900+700", "-title", self.other_title,
                "another program"]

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
