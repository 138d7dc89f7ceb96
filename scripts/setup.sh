#!/usr/bin/env bash
# Installs what building, testing and running the demo need: the Debian packages of
# scripts/debian-packages.txt that are missing, and the npm packages of the front end
# and of the browser tests. Safe to run again; it only installs what is absent.
#   scripts/setup.sh        everything (scripts/test.sh)
#   scripts/setup.sh --run  only what building and running the server need (scripts/demo.sh):
#                           no package marked [test], no npm packages of the tests
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
only_run=0
case "${1:-}" in
  --run) only_run=1 ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--run]" >&2; exit 2 ;;
esac

if [ "$only_run" = 1 ]; then
  mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$root/scripts/debian-packages.txt" | grep -v -E '\[test\]\s*$' | awk '{print $1}')
else
  mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$root/scripts/debian-packages.txt" | awk '{print $1}')
fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm comes with Node.js on machines whose Node.js is not Debian's; Debian's own npm
# package only where there is no npm at all.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q || true
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end libraries (frontend/, outside the served site/) and the browser-test driver,
# from the npm registry. A node_modules/ left inside site/ by an earlier layout would be
# served to anyone: it goes.
rm -rf "$root/site/node_modules"

npm_dirs=(frontend tests/browser tests/tds)
[ "$only_run" = 1 ] && npm_dirs=(frontend)
for dir in "${npm_dirs[@]}"; do
  if [ -f "$root/$dir/package.json" ]; then
    (cd "$root/$dir" && { [ -f package-lock.json ] && npm ci --no-audit --no-fund || npm install --no-audit --no-fund; })
  fi
done
# The built front-end files go into site/assets/vendor/ (git-ignored), with .gz and .br
# siblings of every static text file of site/.
node "$root/frontend/build.js"
