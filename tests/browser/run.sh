#!/usr/bin/env bash
# Runs the browser tests: Debian's Chromium driven by playwright-core against the real
# server binary (ZARVO_BIN, default build/dev/zarvo-web), each test file with its own
# server on a temporary site copy and database. Screenshots land in tests/browser/artifacts/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ ! -x /usr/bin/chromium ]; then
  echo "browser tests: /usr/bin/chromium is missing (Debian package chromium; scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
  (cd "$here" && { [ -f package-lock.json ] && npm ci --no-audit --no-fund || npm install --no-audit --no-fund; })
fi
if [ ! -f "$root/site/assets/vendor/bootstrap/bootstrap.min.css" ]; then
  if [ ! -d "$root/site/node_modules/bootstrap" ]; then
    (cd "$root/site" && { [ -f package-lock.json ] && npm ci --no-audit --no-fund || npm install --no-audit --no-fund; })
  fi
  "$root/site/scripts/vendor.sh"
fi
export ZARVO_BIN="${ZARVO_BIN:-$root/build/dev/zarvo-web}"
mkdir -p "$here/artifacts"
cd "$here"
# One file at a time: each starts its own server and browser, and the machine has two cores.
exec node --test --test-concurrency=1 --test-reporter=spec *.test.js
