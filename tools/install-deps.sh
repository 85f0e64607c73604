#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Orvanta need; quiet, and
# a no-op when they are all there already.
set -euo pipefail
packages=(
    cmake g++ make pkg-config libgtest-dev
    qt6-base-dev qt6-image-formats-plugins
    xvfb openbox xdotool x11-xserver-utils x11-utils wmctrl inotify-tools
    nginx netpbm libjpeg-turbo-progs libturbojpeg0-dev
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
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi
