#!/usr/bin/env bash
# Builds Orvanta and runs it on the bundled sample pictures. The pictures rotate into
# /var/www/html/images/JpgForTweak.jpg, the file the local web server serves.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target orvanta

target=/var/www/html/images
if [ ! -d "$target" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        mkdir -p "$target"
    else
        echo "The target folder $target is missing; create it with:" >&2
        echo "    sudo install -d -o $(id -un) $target" >&2
        exit 1
    fi
elif [ ! -w "$target" ]; then
    echo "The target folder $target is not writable; make it yours with:" >&2
    echo "    sudo chown $(id -un) $target" >&2
    exit 1
fi

# The supply folder is found relative to the current directory.
cd samples
exec ../build/src/orvanta
