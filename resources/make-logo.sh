#!/usr/bin/env bash
# Draws resources/logoreversed.png: the VESK Audio word mark in light colours on a transparent
# background, for the dark header and sign-in card. Run it by hand after changing the artwork;
# the build only embeds the PNG. Needs ImageMagick and the DejaVu fonts (fonts-dejavu-core).
set -euo pipefail
cd "$(dirname "$0")"

light='#F2F4F8'
dim='#AAB4C8'
accent='#FFD24D'

# The emblem: a ring around five bars that fall towards the middle, a "V" cut out of a level meter.
emblem=(
  -stroke "$light" -strokewidth 18 -fill none -draw "circle 203,203 203,49"
  -stroke none -fill "$accent"
  -draw "roundrectangle 115,108 139,298 12,12"
  -draw "roundrectangle 157,138 181,298 12,12"
  -draw "roundrectangle 199,186 223,298 12,12"
  -draw "roundrectangle 241,138 265,298 12,12"
  -draw "roundrectangle 283,108 307,298 12,12"
)

convert -size 1200x406 xc:none "${emblem[@]}" \
  -fill "$light" -font DejaVu-Sans-Bold -pointsize 200 -kerning 18 \
  -annotate +410+250 'VESK' \
  -fill "$dim" -font DejaVu-Sans-Bold -pointsize 92 -kerning 36 \
  -annotate +416+356 'AUDIO' \
  -define png:color-type=6 -strip logoreversed.png
