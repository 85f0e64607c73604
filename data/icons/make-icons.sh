#!/usr/bin/env bash
# Renders the program's icon, orvanta.svg, into the PNG sizes that desktops look for and into
# orvanta.ico for the Windows program. Needs rsvg-convert (librsvg2-bin) and icotool (icoutils);
# the results are kept in the tree, so a build needs neither.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" orvanta.svg -o "orvanta-$size.png"
done
icotool -c -o orvanta.ico orvanta-16.png orvanta-24.png orvanta-32.png orvanta-48.png \
    -r orvanta-256.png
