#!/usr/bin/env bash
# nginx terminating TLS in front of two zarvo-web instances that share one site directory
# and one database, on both database backends (see test_scaleout.py).
# Run it against another binary with ZARVO_BIN=path/to/zarvo-web tests/scaleout/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
export ZARVO_BIN="${ZARVO_BIN:-$root/build/dev/zarvo-web}"
python3 -m unittest discover -s tests/scaleout -p 'test_*.py' -t tests/scaleout
