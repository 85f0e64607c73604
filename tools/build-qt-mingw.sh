#!/usr/bin/env bash
# Builds Qt 6 for 64-bit Windows (static, mingw-w64) from Debian's own source packages of the
# Qt that Debian ships, with only what Orvanta needs: Core, Gui, Widgets, Test, the Windows
# platform plugin and the image readers of its ten formats. The result goes into a cache folder
# outside the tree, keyed by the Qt version; a second run with the cache present does nothing.
# The last line printed is the cache folder.
#   ORVANTA_QT_MINGW  the cache folder
#                     (default ${XDG_CACHE_HOME:-$HOME/.cache}/orvanta/qt6-mingw-6.4.2)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

qt_version=6.4.2
prefix=${ORVANTA_QT_MINGW:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta/qt6-mingw-$qt_version}
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi
start=$(date +%s)
say() { echo "== qt-mingw [$(($(date +%s) - start)) s] $*" >&2; }

packages=(g++-mingw-w64-x86-64-posix cmake ninja-build qt6-base-dev qt6-base-dev-tools
          dpkg-dev xz-utils)
# shellcheck source=tools/missing-packages.sh
source "$here/tools/missing-packages.sh"
install_missing "${packages[@]}"
host_version=$(dpkg-query -W -f '${Version}' qt6-base-dev)
case "$host_version" in
    "$qt_version"*) ;;
    *) echo "Debian's Qt is $host_version, this script builds $qt_version" >&2; exit 1 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/orvanta-qt-mingw.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# Source packages through a source list of this run's own: the machine's apt setup is read,
# never changed.
say "fetching the source packages"
mkdir -p "$work/apt/lists/partial" "$work/src"
sources=$work/apt/sources.list
: >"$sources"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >>"$work/apt/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >>"$sources" || true
fi
apt_opts=(-o "Dir::Etc::sourcelist=$sources" -o "Dir::Etc::sourceparts=$work/apt"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o "APT::Get::Only-Source=true")
# apt downloads as the user _apt, who cannot enter this run's private folder; as root, it says
# so on every download. Downloading as root into it is what happens anyway.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")
mkdir -p "$work/apt/cache/archives/partial"
apt-get "${apt_opts[@]}" update -qq
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only \
    qt6-base qt6-imageformats >/dev/null)
for dsc in "$work"/src/*.dsc; do
    # apt has checked the files against the archive's signed index; the maintainer's own
    # signature would need the Debian keyring, and dpkg-source only warns without it.
    (cd "$work/src" && dpkg-source --no-check --skip-patches -x "$dsc" >/dev/null)
done
base=$(find "$work/src" -maxdepth 1 -type d -name 'qt6-base-*' | head -n 1)
formats=$(find "$work/src" -maxdepth 1 -type d -name 'qt6-imageformats-*' | head -n 1)

# Debian's security fixes for this Qt; the rest of its patches are about Debian's own builds.
for p in "$base"/debian/patches/cve-*; do
    [ -f "$p" ] || continue
    patch -d "$base" -p1 -s <"$p"
done
# Qt 6.4.2 compiles the DirectWrite font database only with direct2d, but the platform plugin
# asks for it whenever directwrite3 is on: with direct2d off the link fails without this.
sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
    "$base/src/plugins/platforms/windows/qwindowsintegration.cpp"

# The toolchain lives in the cache, since Qt's own toolchain file keeps its path.
mkdir -p "$prefix.partial"
toolchain=$prefix.partial/mingw-w64-x86_64.cmake
cat >"$toolchain" <<'EOF'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# Runs a Ninja build with its output in a log, printing its progress once a minute.
ninja_quietly() {
    local dir=$1 log=$2
    ninja -C "$dir" -j"$(nproc)" >"$log" 2>&1 &
    local pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        for _ in $(seq 60); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 1
        done
        local line
        line=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 1 || true)
        [ -n "$line" ] && say "building $(basename "$dir") $line"
    done
    if ! wait "$pid"; then
        tail -n 40 "$log" >&2
        echo "the build of $(basename "$dir") failed; its log: $log" >&2
        trap - EXIT
        return 1
    fi
}

say "configuring qtbase $qt_version for x86_64-w64-mingw32"
cmake -G Ninja -S "$base" -B "$work/build-qtbase" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ -DBUILD_SHARED_LIBS=OFF \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_pkg_config=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_direct2d=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_freetype=OFF \
    -DFEATURE_testlib=ON >"$work/configure-qtbase.log" 2>&1 ||
    { tail -n 40 "$work/configure-qtbase.log" >&2; exit 1; }
ninja_quietly "$work/build-qtbase" "$work/build-qtbase.log"
cmake --install "$work/build-qtbase" >/dev/null

say "configuring qtimageformats (TIFF, ICNS)"
cmake -G Ninja -S "$formats" -B "$work/build-qtimageformats" \
    -DCMAKE_TOOLCHAIN_FILE="$prefix.partial/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    -DFEATURE_tiff=ON -DFEATURE_system_tiff=OFF -DFEATURE_webp=OFF -DFEATURE_jasper=OFF \
    -DFEATURE_mng=OFF >"$work/configure-qtimageformats.log" 2>&1 ||
    { tail -n 40 "$work/configure-qtimageformats.log" >&2; exit 1; }
ninja_quietly "$work/build-qtimageformats" "$work/build-qtimageformats.log"
cmake --install "$work/build-qtimageformats" >/dev/null

# Qt's toolchain file names the toolchain by the path it had while building.
grep -rlI --null "$prefix.partial" "$prefix.partial" 2>/dev/null |
    xargs -0 -r sed -i "s|$prefix.partial|$prefix|g"
rm -rf "$prefix"
mv "$prefix.partial" "$prefix"
echo "Qt $qt_version for x86_64-w64-mingw32, built in $(($(date +%s) - start)) s" >"$prefix/.complete"
say "done: $(du -sh "$prefix" | cut -f1) in $prefix"
echo "$prefix"
