#!/usr/bin/env bash
# Installs what is missing, checks the module arrows, builds, and runs every suite: unit
# tests (ASan + UBSan), the integration suite on the embedded backend and again on the SQL
# Server backend through the TDS test server, the TDS server's own check against an
# independent client, the browser tests, and the scale-out test (nginx in front of two
# instances).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh

echo "== formatting: every C and C++ file as .clang-format lays it out"
git ls-files -z '*.cpp' '*.hpp' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror

echo "== module arrows: each source includes only modules its target links"
python3 scripts/check_includes.py
python3 -m unittest discover -s tests/scripts -p 'test_*.py' -t tests/scripts

cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)"

echo "== unit tests"
ctest --preset dev -j"$(nproc)"

export ZARVO_BIN="$root/build/dev/zarvo-web"
for backend in sqlite tds; do
  echo "== integration tests on the $backend backend"
  ZARVO_TEST_BACKEND=$backend python3 -m unittest discover -s tests/integration -p 'test_*.py' -t tests/integration
done

if [ -f tests/tds/tedious_check.js ]; then
  echo "== TDS test server against an independent client"
  python3 tests/tds/run_tedious_check.py
fi

if [ -x tests/browser/run.sh ]; then
  echo "== browser tests"
  tests/browser/run.sh
fi
if [ -x tests/scaleout/run.sh ]; then
  echo "== scale-out test: nginx with TLS in front of two instances, on both backends"
  tests/scaleout/run.sh
fi
echo "== all suites passed"
