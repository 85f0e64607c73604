"""The platforms the program runs on in the real-window tests, by the option that names the
build: --linux (linux.py) and --wine (wine.py). base.py says what each one provides."""

from platforms.linux import Linux
from platforms.wine import Wine

PLATFORMS = {"linux": Linux, "wine": Wine}
