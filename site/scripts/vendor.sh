#!/usr/bin/env bash
# Copies the dist files the pages use from site/node_modules into site/assets/vendor/
# (git-ignored), so that the site serves every library and font itself.
# Run after `npm ci` in site/ (scripts/setup.sh does both).
set -euo pipefail
site=$(cd "$(dirname "$0")/.." && pwd)
nm="$site/node_modules"
out="$site/assets/vendor"

for need in bootstrap/dist/css/bootstrap.min.css bootstrap/dist/js/bootstrap.bundle.min.js \
            bootstrap-icons/font/bootstrap-icons.min.css @fontsource/sarabun/400.css; do
  if [ ! -f "$nm/$need" ]; then
    echo "vendor.sh: $nm/$need is missing; run 'npm ci' in $site first" >&2
    exit 1
  fi
done

rm -rf "$out"
mkdir -p "$out/bootstrap" "$out/bootstrap-icons/fonts" "$out/sarabun/files"

cp "$nm/bootstrap/dist/css/bootstrap.min.css" "$nm/bootstrap/dist/css/bootstrap.min.css.map" \
   "$nm/bootstrap/dist/js/bootstrap.bundle.min.js" "$nm/bootstrap/dist/js/bootstrap.bundle.min.js.map" \
   "$out/bootstrap/"
cp "$nm/bootstrap-icons/font/bootstrap-icons.min.css" "$out/bootstrap-icons/"
cp "$nm/bootstrap-icons/font/fonts/bootstrap-icons.woff2" "$nm/bootstrap-icons/font/fonts/bootstrap-icons.woff" \
   "$out/bootstrap-icons/fonts/"

# Sarabun: the three weights the pages use, every subset (each face carries its unicode-range,
# so the browser fetches only the Thai and Latin files a page needs), in one style sheet.
: > "$out/sarabun/sarabun.css"
for w in 400 600 700; do
  cp "$nm/@fontsource/sarabun/files/"sarabun-*-$w-normal.woff2 \
     "$nm/@fontsource/sarabun/files/"sarabun-*-$w-normal.woff "$out/sarabun/files/"
  cat "$nm/@fontsource/sarabun/$w.css" >> "$out/sarabun/sarabun.css"
done
for f in "$nm/bootstrap/LICENSE" "$nm/bootstrap-icons/LICENSE" "$nm/@fontsource/sarabun/LICENSE"; do
  [ -f "$f" ] && cp "$f" "$out/LICENSE.$(basename "$(dirname "$f")")"
done
echo "vendor.sh: front-end files copied to $out"
