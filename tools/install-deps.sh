#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing and benchmarking Orvanta need
# (netpbm and libjpeg-turbo-progs make the benchmark pictures); quiet, and
# a no-op when they are all there already.
set -euo pipefail
packages=(
    cmake g++ make libgtest-dev
    qt6-base-dev qt6-image-formats-plugins
    xvfb openbox xdotool x11-xserver-utils x11-utils wmctrl inotify-tools
    nginx netpbm libjpeg-turbo-progs
    chromium python3 # the page in a real browser (tests/browser)
    python3-pytest python3-pytest-xvfb python3-pytest-timeout python3-xlib python3-ewmh # tests/xwindow
    clang-14 libclang-rt-14-dev # the picture loader's fuzz target (fuzz/)
)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}; run: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    # Packages must not start their services (nginx would listen on every address on port
    # 80): the tests start what they need themselves, on 127.0.0.1 only.
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod +x "$policy"
        trap 'rm -f "$policy"' EXIT
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi
