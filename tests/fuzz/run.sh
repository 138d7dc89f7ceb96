#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (AddressSanitizer + UBSan, every report
# fatal) and runs each for a while. A target starts from the inputs kept in the
# repository (tests/fuzz/corpus/<target>/: each once found a fault and must stay fixed)
# and from a corpus of its own under build/fuzz/corpus/, where new inputs go.
# Run by hand:
#   tests/fuzz/run.sh [seconds per target] [target ...]
# Any sanitizer report or crash fails the run: the report is printed whole, and the
# input that caused it is left under build/fuzz/artifacts/<target>/.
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

# A report that did not stop the process (a sanitizer told to go on) still fails the run.
report_pattern='runtime error:|ERROR: [A-Za-z]*Sanitizer|WARNING: [A-Za-z]*Sanitizer|ERROR: libFuzzer|==[0-9]+==ERROR'
failed=()
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$t"
  artifacts="build/fuzz/artifacts/$t"
  log="build/fuzz/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  seeds=()
  if [ -d "tests/fuzz/corpus/$t" ]; then seeds=("tests/fuzz/corpus/$t"); fi
  dict=()
  if [ -f "tests/fuzz/$t.dict" ]; then dict=(-dict="tests/fuzz/$t.dict"); fi
  echo "== $t for ${secs}s"
  status=0
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/tests/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || grep -Eq "$report_pattern" "$log"; then
    echo "!! $t: exit status $status; the report (whole log: $log):"
    # From the first report line to the end, where libFuzzer names the input it kept.
    first=$(grep -En "$report_pattern" "$log" | head -1 | cut -d: -f1 || true)
    if [ -n "$first" ]; then tail -n +"$first" "$log"; else cat "$log"; fi
    failed+=("$t")
  else
    tail -4 "$log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "== no sanitizer report, no crash"
