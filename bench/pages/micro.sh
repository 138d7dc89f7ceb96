#!/usr/bin/env bash
# Time of the parts of one page request (template set, escaping, page model, the whole
# renderPage) without the network, against an optimised build of the libraries.
# Run by hand:  bench/pages/micro.sh [site-dir] [page-name]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
site=${1:-$root/site}
page=${2:-index}
build=$root/build/pages-release
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q 'install ok installed' ||
  apt-get install -y -q libbenchmark-dev >/dev/null
if [ ! -f "$build/build.ninja" ]; then cmake --preset release -B "$build" >/dev/null; fi
cmake --build "$build" --target zarvo_pages -j2 >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" -I"$build/src" -I"$root/tests/support" "$root/bench/pages/render_bench.cpp" \
  "$build/src/libzarvo_pages.a" "$build/src/libzarvo_auth.a" "$build/src/libzarvo_tmpl.a" \
  "$build/src/libzarvo_http.a" "$build/src/libzarvo_db.a" "$build/src/libzarvo_base.a" \
  -lbenchmark -lboost_url -lboost_json -lssl -lcrypto -lsqlite3 -lodbc -lfmt -pthread \
  -o "$out/render_bench"
BENCH_SITE=$site BENCH_PAGE=$page "$out/render_bench"
