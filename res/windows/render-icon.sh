#!/bin/sh
# Renders the icon source into a Windows icon of seven PNG-compressed 32-bit images.
#   render-icon.sh <icon.svg> <out.ico> <work dir>
set -eu
svg="$1"; ico="$2"; dir="$3"
mkdir -p "$dir"
set --
for size in 256 128 64 48 32 24 16; do
  rsvg-convert --width "$size" --height "$size" --format png --output "$dir/icon-$size.png" "$svg"
  # --raw keeps the PNG as it is; without it icotool would store a bitmap.
  set -- "$@" "--raw=$dir/icon-$size.png"
done
icotool --create --output "$ico" "$@"
