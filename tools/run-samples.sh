#!/usr/bin/env bash
# Builds Orvanta and runs it on the bundled sample pictures. The pictures rotate into
# /var/www/html/images/JpgForTweak.jpg, the file the local web server serves.
#
# Under sudo, root does only what needs it: installing the packages and making the images
# folder, owned by the user who called sudo. The build and the program then run as that user,
# in the user's desktop session. In a root shell without sudo (as in CI) all runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."

target=/var/www/html/images
user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    user=$SUDO_USER
fi

# as_user COMMAND...: the command as the user who called sudo, with that user's HOME, and
# with DISPLAY and XAUTHORITY as sudo kept them; as the caller itself without sudo.
as_user() {
    if [ -z "$user" ]; then
        "$@"
        return
    fi
    local runtime
    runtime=/run/user/$(id -u "$user")
    if [ -d "$runtime" ]; then
        runuser -u "$user" -- env XDG_RUNTIME_DIR="$runtime" "$@"
    else
        runuser -u "$user" -- "$@"
    fi
}

bash tools/install-deps.sh

if [ -n "$user" ] && ! as_user test -w . -a \( ! -e build -o -w build \); then
    echo "$user cannot write $PWD/build (left by an earlier run as root?); remove it with:" >&2
    echo "    sudo rm -rf $PWD/build" >&2
    exit 1
fi
as_user cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
as_user cmake --build build -j"$(nproc)" --target orvanta

if [ "$(id -u)" -eq 0 ]; then
    owner=${user:-root}
    if [ ! -d "$target" ]; then
        mkdir -p "$(dirname "$target")"
        install -d -o "$owner" -g "$(id -gn "$owner")" "$target"
        echo "made $target, owned by $owner"
    elif ! as_user test -w "$target"; then
        chown "$owner" "$target"
        echo "$target now belongs to $owner, who runs the program"
    fi
elif [ ! -d "$target" ]; then
    echo "The target folder $target is missing; create it with:" >&2
    echo "    sudo install -d -o $(id -un) $target" >&2
    exit 1
elif [ ! -w "$target" ]; then
    echo "The target folder $target is not writable; make it yours with:" >&2
    echo "    sudo chown $(id -un) $target" >&2
    exit 1
fi

# The supply folder is found relative to the current directory.
cd samples
if [ -n "$user" ]; then
    echo "starting Orvanta as $user"
fi
as_user ../build/src/orvanta
