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
# The front-end build is quick: run it every time, so that the vendor files and the
# precompressed siblings match the site files under test.
if [ ! -d "$root/frontend/node_modules/bootstrap" ]; then
  (cd "$root/frontend" && { [ -f package-lock.json ] && npm ci --no-audit --no-fund || npm install --no-audit --no-fund; })
fi
node "$root/frontend/build.js"
export ZARVO_BIN="${ZARVO_BIN:-$root/build/dev/zarvo-web}"
mkdir -p "$here/artifacts"
cd "$here"
# One file at a time: each starts its own server and browser, and the machine has two cores.
exec node --test --test-concurrency=1 --test-reporter=spec *.test.js
