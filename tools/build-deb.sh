#!/usr/bin/env bash
# Builds the Debian package of Orvanta from this tree and prints the path of the .deb as its
# last line.
#
#   tools/build-deb.sh [BUILD-FOLDER]      (default: build-deb)
#
# The package is made by CPack from the same install rules as `cmake --install`, with the
# compiler and linker flags that Debian builds its own packages with (dpkg-buildflags:
# hardening, optimisation), and dependencies found by dpkg-shlibdeps.
# Needs dpkg-dev and file, besides what the build needs (tools/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}

for tool in dpkg-buildflags dpkg-shlibdeps file cpack; do
    command -v "$tool" >/dev/null || {
        echo "missing tool: $tool (packages dpkg-dev, file, cmake)" >&2
        exit 1
    }
done

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY: cpack then installs what is built, and builds no tests.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DORVANTA_WERROR=ON \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"${ORVANTA_JOBS:-$(nproc)}" --target orvanta
# Only the package: a stale one from an earlier version must not be taken for it.
rm -f "$build"/orvanta_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/orvanta_*.deb)
realpath "$deb"
