#!/usr/bin/env bash
# Page-data benchmark of zarvo-web, run by hand (never by CI):
#
#   bench/pagedata/run.sh [SECONDS] [ROWS]        defaults: 10 seconds per wrk run, 5000 rows
#
# 1. Builds the release binary in build/pagedata-bench (or ZARVO_BUILD; or takes ZARVO_BIN) and
#    bench/pagedata/pagedata_bench.cpp against the libraries of that build.
# 2. Creates a temporary embedded database from sql/sqlite/*.sql and the demo data of
#    sql/demo/, and replaces its catalogue with ROWS generated products
#    (catalogue_rows.sh).
# 3. Starts the server on 127.0.0.1 with the repository's site/ as its site, logs in as
#    the demo user and measures with wrk (2 threads, 16 connections, keep-alive):
#      static     /assets/css/site.css, the reference, before and after the others
#      catalogue  /backend_setting/main_motorcycle_fuel.html with the session cookie
#      branches   /api/branches?pr_code=40
#    and prints each rate and its ratio to the static rate of the same run.
# 4. Runs pagedata_bench on the same database: where one catalogue request's time goes,
#    and groupCatalogue at 5,000, 50,000 and 500,000 rows.
# With PERF=1 (and perf installed) it also samples the server under the catalogue page
# after the rates are taken, and prints the share of each library and the top symbols.
# REPS sets the repetitions of the in-process pieces (default 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
rows=${2:-5000}
build=${ZARVO_BUILD:-$root/build/pagedata-bench}  # an existing release build may be named instead

for p in wrk sqlite3 curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "installing $p"; apt-get install -y -q "$p" >/dev/null; }
done
bin=${ZARVO_BIN:-$build/zarvo-web}
if [ ! -f "$build/build.ninja" ]; then cmake --preset release -B "$build" >/dev/null; fi
if [ -z "${ZARVO_BIN:-}" ]; then cmake --build "$build" -j2 >/dev/null; fi
cmake --build "$build" --target zarvo_pagedata zarvo_pages zarvo_auth zarvo_tmpl zarvo_http zarvo_db zarvo_base \
  -j2 >/dev/null
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" -I"$build/src" -I"$root/tests/support" "$root/bench/pagedata/pagedata_bench.cpp" \
  "$build/src/libzarvo_pagedata.a" "$build/src/libzarvo_pages.a" "$build/src/libzarvo_auth.a" \
  "$build/src/libzarvo_tmpl.a" "$build/src/libzarvo_http.a" "$build/src/libzarvo_db.a" \
  "$build/src/libzarvo_base.a" -lboost_url -lboost_json -lssl -lcrypto -lsqlite3 -lodbc -lfmt -pthread \
  -o "$build/pagedata_bench"

work=$(mktemp -d /tmp/zarvo-bench-pagedata-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/bench/pin/pin.sh"  # the server on its cores, wrk on others
pin_init "$work"
mkdir -p "$work/db"
sqlite3 "$work/db/CONFIG.sqlite" < "$root/sql/sqlite/config_schema.sql"
sqlite3 "$work/db/CONFIG.sqlite" < "$root/sql/demo/config_data.sql"
sqlite3 "$work/db/ZARVODB.sqlite" < "$root/sql/sqlite/zarvodb_schema.sql"
sqlite3 "$work/db/ZARVODB.sqlite" < "$root/sql/demo/zarvodb_data.sql"
"$root/bench/pagedata/catalogue_rows.sh" "$work/db/ZARVODB.sqlite" "$rows"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
ZARVO_DB_CONNECTION="driver=sqlite;dir=$work/db" ZARVO_SESSION_KEY="bench-$RANDOM$RANDOM$RANDOM" \
  ZARVO_SITE_DIR="$root/site" ZARVO_LISTEN="127.0.0.1:$port" "${PIN_SERVER[@]}" "$bin" >/dev/null 2>"$work/zarvo.log" &
server=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base/assets/css/site.css" && break; sleep 0.1; done

# The demo user's session cookie, as the login form gets it.
curl -s -o /dev/null -c "$work/jar" --data-urlencode USER=demo --data-urlencode PASS=demo1234 "$base/login"
cookie=$(awk '$6 == "zarvo-session" {print $7}' "$work/jar")
[ -n "$cookie" ] || { echo "the demo login gave no session cookie:"; tail -5 "$work/zarvo.log"; exit 1; }
page="$base/backend_setting/main_motorcycle_fuel.html"
status=$(curl -s -o "$work/page.html" -w '%{http_code}' -H "Cookie: zarvo-session=$cookie" "$page")
[ "$status" = 200 ] || { echo "the catalogue page answers $status"; exit 1; }
grep -q "Found $rows motorcycle fuel records" "$work/zarvo.log" ||
  { echo "the catalogue did not read $rows rows:"; grep -a motorcycle "$work/zarvo.log" | tail -3; exit 1; }
branches="$base/api/branches?pr_code=40"
status=$(curl -s -o "$work/branches.json" -w '%{http_code}' "$branches")
[ "$status" = 200 ] || { echo "the branch endpoint answers $status"; exit 1; }

rate() {  # requests per second of wrk against a URL (extra arguments go to wrk)
  local out
  out=$("${PIN_LOAD[@]}" wrk -t"$PIN_LOAD_THREADS" -c16 -d"${secs}s" --timeout 10s "$@")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then echo "wrk reported errors for $*:" >&2; echo "$out" >&2; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
static="$base/assets/css/site.css"
s1=$(rate "$static")
c=$(rate -H "Cookie: zarvo-session=$cookie" "$page")
b=$(rate "$branches")
s2=$(rate "$static")
s=$(echo "($s1 + $s2) / 2" | bc -l)
echo "== HTTP, wrk 2 threads, 16 connections, ${secs}s each, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-44s %12.1f/s   (before %s, after %s)\n" "static site.css ($(stat -c %s "$root/site/assets/css/site.css") bytes), reference" "$s" "$s1" "$s2"
printf "%-44s %12.1f/s   ratio to static %.4f\n" "catalogue page, $rows rows ($(stat -c %s "$work/page.html") bytes)" "$c" "$(echo "$c / $s" | bc -l)"
printf "%-44s %12.1f/s   ratio to static %.4f\n" "branches pr_code=40 ($(stat -c %s "$work/branches.json") bytes)" "$b" "$(echo "$b / $s" | bc -l)"
if [ -n "${PERF:-}" ] && command -v perf >/dev/null; then
  # Where the server's own time goes while it serves the catalogue page (a separate
  # wrk run, so the sampling does not touch the rates above).
  "${PIN_LOAD[@]}" wrk -t"$PIN_LOAD_THREADS" -c16 -d"$((secs + 2))s" --timeout 10s -H "Cookie: zarvo-session=$cookie" "$page" >/dev/null &
  load=$!
  sleep 1
  perf record -F 999 -p "$server" -o "$work/perf.data" -- sleep "$secs" >/dev/null 2>&1
  wait "$load"
  echo "== perf of the server under the catalogue page: share of samples by library, top symbols"
  perf report -i "$work/perf.data" --no-children -g none --sort dso 2>/dev/null | grep '%' | head -6 || true
  perf report -i "$work/perf.data" --no-children -g none --sort symbol 2>/dev/null | grep '%' | cut -c1-100 | head -25 || true
fi
kill "$server"; wait "$server" 2>/dev/null || true; server=""

echo "== in-process pieces (pagedata_bench)"
"$build/pagedata_bench" "$work/db" "$root/site" --reps "${REPS:-30}"
