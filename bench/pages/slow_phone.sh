#!/usr/bin/env bash
# The public pages on a slow phone (390 px, 1.6 Mbps, 150 ms, 4x CPU slowdown), cold: each
# page's weight and the time of its largest paint, held to 2.5 s (ZARVO_LCP_BUDGET_MS to
# change it). Run by hand on a quiet machine, after the dev build:
#   bench/pages/slow_phone.sh
# It runs the browser test that measures the pages, with the budget set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export ZARVO_BIN="${ZARVO_BIN:-$root/build/dev/zarvo-web}"
export ZARVO_LCP_BUDGET_MS="${ZARVO_LCP_BUDGET_MS:-2500}"
cd "$root/tests/browser"
node --test --test-reporter=spec --test-name-pattern='slow phone' visitor.test.js
