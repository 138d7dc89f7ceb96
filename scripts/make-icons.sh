#!/usr/bin/env bash
# Makes the site's icons from its logo (site/assets/img/logo.svg):
#   site/favicon.ico           16, 32 and 48 px, for browsers that ask for /favicon.ico
#   site/apple-touch-icon.png  180 px on a white ground (phones fill transparency with black)
# The results are small and committed; run this again only when the logo changes.
# Tools: rsvg-convert (Debian librsvg2-bin) and icotool (Debian icoutils).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
logo="$root/site/assets/img/logo.svg"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 32 48; do
  rsvg-convert -w "$size" -h "$size" "$logo" -o "$tmp/icon-$size.png"
done
icotool -c -o "$root/site/favicon.ico" "$tmp/icon-16.png" "$tmp/icon-32.png" "$tmp/icon-48.png"
# The logo at 148 px in the middle of a 180 px white square.
rsvg-convert -w 148 -h 148 --page-width 180 --page-height 180 --left 16 --top 16 \
  --background-color white "$logo" -o "$root/site/apple-touch-icon.png"
echo "make-icons: wrote site/favicon.ico and site/apple-touch-icon.png"
