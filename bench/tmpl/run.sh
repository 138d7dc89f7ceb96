#!/usr/bin/env bash
# Template engine benchmark, run by hand (never by CI):
#   bench/tmpl/run.sh [iterations]
# Builds an optimised zarvo_tmpl in build/bench-tmpl, compiles bench/tmpl/bench.cpp
# against it and runs it from the repository root. The bench parses the ten files of
# tests/unit/pages/fixtures/site (the catalogue page and the nine shared files) into a
# fresh set each run, escapes and renders 1,000 rows, then has /usr/bin/python3 render
# the Jinja2 equivalent in bench/tmpl/jinja/ from its cache with the same data
# (Debian python3-jinja2). It prints the split between parsing, escaping analysis
# and rendering, and the ratio Jinja2 render / our parse+escape+render (target >= 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/bench-tmpl
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target zarvo_tmpl zarvo_base -j2 >/dev/null
g++ -std=c++23 -O2 -DNDEBUG -Isrc bench/tmpl/bench.cpp \
  "$build/src/libzarvo_tmpl.a" "$build/src/libzarvo_base.a" -lboost_url -lfmt -o "$build/tmpl_bench"
"$build/tmpl_bench" "$root" "${1:-200}"
