"""What the runner asks of a platform: where the target lies, how the program starts, the
system DPI, and another program's window to take the focus away."""

import subprocess
from pathlib import Path

# The fixed target's name, the same on every platform; only its folder differs.
TARGET_NAME = "JpgForTweak.jpg"


class Platform:
    """One build of the program and what it runs in. A platform sets `env` (the environment
    every program it starts gets) and says the rest below."""

    name = None  # the option that names the build: "linux" or "wine"
    other_title = None  # the title of the window that open_other() brings up

    def __init__(self, program):
        self.program = str(Path(program).resolve())
        self.env = {}

    def target_dir(self, case_dir):
        """The folder the program's fixed target lies in, for a run in `case_dir`."""
        raise NotImplementedError

    def command(self, case_dir, args):
        """The command line that starts the program with `args`."""
        raise NotImplementedError

    def other_command(self):
        """The command line of another program whose window is titled `other_title`."""
        raise NotImplementedError

    def set_dpi(self, dpi):
        raise NotImplementedError

    def popen(self, case_dir, out, args=()):
        return subprocess.Popen(self.command(case_dir, args), cwd=case_dir, env=self.env,
                                stdout=out, stderr=subprocess.STDOUT)

    def open_other(self):
        return subprocess.Popen(self.other_command(), env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def close(self):
        """Puts back what the platform changed outside the session's folder."""
