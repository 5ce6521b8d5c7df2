#!/usr/bin/env bash
# Remakes assets/icon.png and assets/icon.ico (an indigo circle with a white bold "T", the same
# colours as the tray icon that the program draws itself) and the installer's page image from
# them. Needs ImageMagick (convert).
set -euo pipefail
cd "$(dirname "$0")/.."

INDIGO="rgb(79,70,229)"
FONT="DejaVu-Sans-Bold"

# One 256-pixel master; the smaller sizes of the .ico are scaled from it (20 and 24 are what
# Windows takes for its 16-pixel places at 125 % and 150 %).
convert -size 256x256 xc:none \
  -fill "$INDIGO" -draw "circle 128,128 128,4" \
  -fill white -font "$FONT" -pointsize 168 -gravity center -annotate +0+4 "T" \
  -strip -define png:color-type=6 PNG32:assets/icon.png

convert assets/icon.png -strip -define icon:auto-resize=256,48,32,24,20,16 assets/icon.ico

# The installer's welcome and finish pages: the icon on white, at NSIS's 164 by 314 pixels.
convert -size 164x314 xc:white \( assets/icon.png -resize 120x120 \) -gravity north \
  -geometry +0+56 -composite -alpha off -type TrueColor BMP3:packaging/windows/finish-page.bmp
