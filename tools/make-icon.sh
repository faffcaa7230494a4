#!/usr/bin/env bash
# Draws the program icon (a controller silhouette on a blue tile) and writes res/orvane.ico.
# Each size is drawn at that size from the same 48-unit artwork, not scaled from another
# bitmap, so that the title bar, the taskbar and Explorer find a sharp image at every scale
# from 100 % to 200 %: 16, 20, 24, 32, 40, 48, 64 and 256 pixels. The .ico is committed; run
# this only to change the artwork (needs ImageMagick).
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sizes=(16 20 24 32 40 48 64 256)
pngs=()
for size in "${sizes[@]}"; do
  scale=$(awk -v s="$size" 'BEGIN { printf "%.6f", s / 48 }')
  convert -size "${size}x${size}" xc:none \
    -draw "affine $scale,0,0,$scale,0,0
           fill '#1f5fae' roundrectangle 1,1 46,46 8,8
           fill white roundrectangle 7,16 40,32 7,7
           circle 13,33 13,40 circle 34,33 34,40
           fill '#1f5fae' rectangle 11,22 17,24 rectangle 13,20 15,26
           circle 31,21 31,22.6 circle 35,25 35,26.6" \
    "PNG32:$tmp/icon$size.png"
  pngs+=("$tmp/icon$size.png")
done
# The 256-pixel image is stored PNG-compressed, as the shell reads it; the others as bitmaps.
convert "${pngs[@]}" res/orvane.ico
echo "wrote res/orvane.ico ($(stat -c %s res/orvane.ico) bytes): ${sizes[*]} px"
