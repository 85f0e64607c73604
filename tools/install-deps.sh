#!/usr/bin/env bash
# Installs the Debian packages Orvanta needs; quiet, and a no-op when they are all there already.
#
#   tools/install-deps.sh          what building, running, testing and benchmarking need
#   tools/install-deps.sh --run    only what building and running it, and serving its picture,
#                                  need (tools/run-samples.sh)
set -euo pipefail

# Building and running the program, and nginx to serve the picture and the page.
run_packages=(
    cmake g++ make
    qt6-base-dev qt6-image-formats-plugins
    libjpeg62-turbo-dev # JPEGs decoded by libjpeg itself, the library Qt's reader uses
    libtiff-dev         # libtiff's warnings taken by the loader, from the library Qt's reader uses
    libpng-dev          # libpng's errors taken by the loader, from the library Qt's reader uses
    nginx
)
# The tests, the benchmarks and the CI stages on top of that.
test_packages=(
    libgtest-dev
    xvfb openbox xdotool x11-xserver-utils x11-utils wmctrl inotify-tools
    # the window managers tests/xwindow runs under, and GNOME's compositor on Wayland with
    # XWayland; kwin draws no frames without its Breeze decoration
    xfwm4 mutter kwin-x11 kwin-style-breeze xwayland
    netpbm libjpeg-turbo-progs # the sample and benchmark pictures
    chromium python3           # the page in a real browser (tests/browser)
    varnish                    # a shared cache in front of the page (tests/browser, longruns/)
    python3-pytest python3-pytest-xvfb python3-pytest-timeout python3-xlib python3-ewmh # tests/xwindow
    clang-14 libclang-rt-14-dev # the picture loader's fuzz target (fuzz/)
    clang-format               # the layout of the C++ files (.ci/format-check.sh)
    sudo curl git              # the README's first command as a new user (.ci/newcomer.sh),
    dbus-x11                   # with what lets libdbus start a session bus where none runs
    # publishing the picture: libcurl (the OpenSSL flavour, for SigV4's hash too), OpenSSH's
    # sftp client, and the servers the tests publish to (sshd, proftpd, Ceph's S3 gateway)
    libcurl4-openssl-dev libssl-dev openssh-client
    openssh-server proftpd-core radosgw ceph-mon ceph-osd ceph-common
)

case ${1:-} in
"") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
--run) packages=("${run_packages[@]}") ;;
*)
    echo "usage: $0 [--run]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    # "ii": installed; a package removed with its configuration kept is not.
    [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) == ii* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}; run: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    # Packages must not start their services (nginx would listen on every address on port
    # 80): the tests and tools/run-samples.sh start what they need themselves, on 127.0.0.1
    # only.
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
