#!/usr/bin/env bash
# Draws the program icon (a controller silhouette on a blue tile) at 16, 32 and 48 pixels and
# writes res/orvane.ico. The .ico is committed; run this only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 48x48 xc:none \
  -fill '#1f5fae' -draw 'roundrectangle 1,1 46,46 8,8' \
  -fill white -draw 'roundrectangle 7,16 40,32 7,7' \
  -draw 'circle 13,33 13,40' -draw 'circle 34,33 34,40' \
  -fill '#1f5fae' -draw 'rectangle 11,22 17,24' -draw 'rectangle 13,20 15,26' \
  -draw 'circle 31,21 31,22.6' -draw 'circle 35,25 35,26.6' \
  "$tmp/icon48.png"
convert "$tmp/icon48.png" -resize 32x32 "$tmp/icon32.png"
convert "$tmp/icon48.png" -resize 16x16 "$tmp/icon16.png"
convert "$tmp/icon16.png" "$tmp/icon32.png" "$tmp/icon48.png" res/orvane.ico
echo "wrote res/orvane.ico ($(stat -c %s res/orvane.ico) bytes)"
