#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (AddressSanitizer + UBSan) and runs each
# for a while on a corpus of its own under build/fuzz/corpus/. Run by hand:
#   tests/fuzz/run.sh [seconds per target] [target ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${1:-60}
shift || true
cmake --preset fuzz >/dev/null
if [ $# -gt 0 ]; then targets=("$@"); else
  mapfile -t targets < <(ls tests/fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//')
fi
cmake --build --preset fuzz --target "${targets[@]}"
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  echo "== $t for ${secs}s"
  dict=()
  if [ -f "tests/fuzz/$t.dict" ]; then dict=(-dict="tests/fuzz/$t.dict"); fi
  "build/fuzz/tests/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 "${dict[@]}" "build/fuzz/corpus/$t" 2>&1 | tail -4
done
