#!/usr/bin/env bash
# Builds Qt 6 for Windows (static, mingw-w64) from Debian's own source packages of the Qt that
# Debian ships, with only what Orvanta needs: Core, Gui, Widgets, Test, the Windows platform
# plugin and the image readers of its ten formats. The result goes into a cache folder outside
# the tree, keyed by the architecture, the Qt version and a hash of how it is configured and
# patched, so that a changed flag reaches a machine that has an older cache; a second run with
# the cache present does nothing. The last line printed is the cache folder.
#   tools/build-qt-mingw.sh [i686|x86_64]   (default i686: the program that is shipped)
#   ORVANTA_QT_JOBS   parallel compile jobs (default: every core)
#   ORVANTA_QT_MINGW  the cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/orvanta/
#                     qt6-mingw-ARCH-VERSION-HASH)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

arch=${1:-i686}
case "$arch" in
    i686) compilers=g++-mingw-w64-i686-posix ;;
    x86_64) compilers=g++-mingw-w64-x86-64-posix ;;
    *) echo "usage: $0 [i686|x86_64]" >&2; exit 2 ;;
esac
triple=$arch-w64-mingw32
qt_version=6.4.2

# Everything that decides what is built: the cache's name carries its hash.
qtbase_options=(
    -DCMAKE_BUILD_TYPE=Release
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ -DBUILD_SHARED_LIBS=OFF
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_pkg_config=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF
    -DFEATURE_direct2d=OFF -DFEATURE_tabletevent=OFF
    -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_zstd=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_freetype=OFF
    -DFEATURE_testlib=ON
)
imageformats_options=(
    -DCMAKE_BUILD_TYPE=Release
    -DFEATURE_tiff=ON -DFEATURE_system_tiff=OFF -DFEATURE_webp=OFF -DFEATURE_jasper=OFF
    -DFEATURE_mng=OFF
)
# Qt 6.4.2 compiles the DirectWrite font database only with direct2d, but the platform plugin
# asks for it whenever directwrite3 is on: with direct2d off the link fails without this.
direct2d_fix='s/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/'
toolchain_text="set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)"
recipe=$(printf '%s\n' "$qt_version" "${qtbase_options[@]}" -- "${imageformats_options[@]}" \
    -- "$direct2d_fix" "$toolchain_text" "security patches: cve-*")
key=$(sha256sum <<<"$recipe" | cut -c1-12)
prefix=${ORVANTA_QT_MINGW:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta/qt6-mingw-$arch-$qt_version-$key}
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi
start=$(date +%s)
say() { echo "== qt-mingw [$(($(date +%s) - start)) s] $*" >&2; }

packages=("$compilers" cmake ninja-build qt6-base-dev qt6-base-dev-tools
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
sed -i "$direct2d_fix" "$base/src/plugins/platforms/windows/qwindowsintegration.cpp"

# The toolchain lives in the cache, since Qt's own toolchain file keeps its path.
mkdir -p "$prefix.partial"
toolchain=$prefix.partial/mingw-w64-$arch.cmake
echo "$toolchain_text" >"$toolchain"

# Runs a Ninja build with its output in a log, printing its progress once a minute.
ninja_quietly() {
    local dir=$1 log=$2
    ninja -C "$dir" -j"${ORVANTA_QT_JOBS:-$(nproc)}" >"$log" 2>&1 &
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

say "configuring qtbase $qt_version for $triple"
cmake -G Ninja -S "$base" -B "$work/build-qtbase" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    "${qtbase_options[@]}" >"$work/configure-qtbase.log" 2>&1 ||
    { tail -n 40 "$work/configure-qtbase.log" >&2; exit 1; }
ninja_quietly "$work/build-qtbase" "$work/build-qtbase.log"
cmake --install "$work/build-qtbase" >/dev/null

say "configuring qtimageformats (TIFF, ICNS)"
cmake -G Ninja -S "$formats" -B "$work/build-qtimageformats" \
    -DCMAKE_TOOLCHAIN_FILE="$prefix.partial/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix.partial" "${imageformats_options[@]}" \
    >"$work/configure-qtimageformats.log" 2>&1 ||
    { tail -n 40 "$work/configure-qtimageformats.log" >&2; exit 1; }
ninja_quietly "$work/build-qtimageformats" "$work/build-qtimageformats.log"
cmake --install "$work/build-qtimageformats" >/dev/null

# Qt's toolchain file names the toolchain by the path it had while building.
grep -rlI --null "$prefix.partial" "$prefix.partial" 2>/dev/null |
    xargs -0 -r sed -i "s|$prefix.partial|$prefix|g"
rm -rf "$prefix"
mv "$prefix.partial" "$prefix"
echo "Qt $qt_version for $triple ($key), built in $(($(date +%s) - start)) s" >"$prefix/.complete"
say "done: $(du -sh "$prefix" | cut -f1) in $prefix"
echo "$prefix"
