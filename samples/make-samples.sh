#!/bin/sh
# Makes the sample supply folders, small pictures of several shapes. The first holds what the
# README's first command rotates: pictures that load and that browsers show too (JPEG, PNG, GIF,
# BMP). The second holds what a browser does not show (TIFF, PPM) and one file that is not a
# picture at all, which makes the display window report an error on purpose.
# Needs Debian's netpbm and libjpeg-turbo-progs (cjpeg).
#   samples/make-samples.sh [FOLDER [OTHER_FOLDER]]
#       (default: QuotesSupply and other-formats/QuotesSupply beside this script)
set -eu

out=${1:-$(dirname "$0")/QuotesSupply}
other=${2:-$(dirname "$0")/other-formats/QuotesSupply}
mkdir -p "$out" "$other"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Hershey text is one stroke wide; drawing it a pixel to the right as well makes it readable.
bold_text() { # X Y HEIGHT TEXT
    printf 'text %d %d %d 0 "%s"; text %d %d %d 0 "%s";' "$1" "$2" "$3" "$4" \
        "$(($1 + 1))" "$2" "$3" "$4"
}

# A filled disc, one line a row: ppmdraw's own filled circle leaves a line across it.
disc() { # X Y RADIUS
    awk -v x="$1" -v y="$2" -v r="$3" 'BEGIN {
        for (d = -r; d <= r; d++) {
            w = int(sqrt(r * r - d * d))
            printf "line %d %d %d %d;", x - w, y + d, x + w, y + d
        }
    }'
}

# 16:9 JPEG: a sunset.
pamgradient rgb:ff/a0/40 rgb:ff/60/80 rgb:30/20/70 rgb:60/30/90 480 270 |
    ppmdraw -script="setcolor rgb:ff/e8/a0; $(disc 360 200 45)
        setcolor white; $(bold_text 40 70 26 'Every sunset')
        $(bold_text 40 110 26 'brings a new dawn.')" >"$work/sunset.ppm"
cjpeg -quality 85 -optimize "$work/sunset.ppm" >"$out/sunset.jpg"

# Square PNG: green gradient with a quote.
pamgradient rgb:d8/f0/c0 rgb:90/d0/a0 rgb:60/b0/90 rgb:20/70/60 320 320 |
    ppmdraw -script="setcolor rgb:ff/ff/f0; $(disc 160 110 50)
        setcolor rgb:20/50/40; $(bold_text 52 240 24 'Keep going.')" >"$work/keep.ppm"
pnmtopng -compression 9 "$work/keep.ppm" >"$out/keep-going.png"

# Wide GIF banner: a rainbow.
ppmrainbow -width 400 -height 120 -norepeat red orange yellow green blue violet |
    ppmdraw -script="setcolor white; $(bold_text 130 75 34 'Be kind.')" |
    pnmquant -quiet 64 | pamtogif -quiet >"$out/be-kind.gif"

# Tall 8-bit BMP: sky over a hill.
pamgradient rgb:70/b0/f0 rgb:70/b0/f0 rgb:d0/e8/ff rgb:d0/e8/ff 150 270 |
    ppmdraw -script="setcolor rgb:50/a0/50; $(disc 75 330 140)
        setcolor rgb:ff/f0/80; $(disc 110 50 22)
        setcolor rgb:20/40/80; $(bold_text 20 140 20 'Grow')
        $(bold_text 20 170 20 'slowly.')" |
    pnmquant -quiet 64 | ppmtobmp -quiet -bpp 8 >"$out/grow-slowly.bmp"

# 4:3 TIFF: a tartan with a plate of text.
ppmpat -madras -color=rgb:30/50/80,rgb:d0/b0/60,rgb:f0/ec/e0 256 192 |
    ppmdraw -script="setcolor rgb:fa/f6/ea; filledrectangle 24 72 208 48;
        setcolor rgb:40/30/30; $(bold_text 36 103 14 'Weave your story.')" |
    pnmtotiff -quiet -lzw >"$other/weave.tif"

# A small raw PPM: three dots.
ppmmake rgb:f4/f0/e8 120 90 |
    ppmdraw -script="setcolor rgb:e0/50/50; $(disc 30 45 16)
        setcolor rgb:f0/c0/40; $(disc 60 45 16)
        setcolor rgb:40/90/d0; $(disc 90 45 16)" >"$other/dots.ppm"

# Not a picture: showing it must give an error, and the program goes on.
echo "This file is not a picture; the display window reports an error when it is drawn." \
    >"$other/notes.txt"
