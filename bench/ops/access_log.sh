#!/usr/bin/env bash
# What the access log costs: the same release binary twice on the demo data, once with
# ZARVO_ACCESS_LOG=off and once writing a file, asked in turns (several rounds, medians
# compared) for a 4 KiB static file and for the staff catalogue page. The ratio of the
# two runs is the figure; the target is a cost under 5% (ratio above 0.95).
# Run by hand after a release build:  bench/ops/access_log.sh [seconds per run]
# (BENCH_ROUNDS=3 alternating runs per case, BENCH_CONNECTIONS=64)
set -euo pipefail
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
for p in wrk sqlite3 curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "installing $p"; apt-get install -y -q "$p" >/dev/null; }
done
bin="${ZARVO_BIN:-$root/build/release/zarvo-web}"
[ -x "$bin" ] || { cmake --preset release >/dev/null && cmake --build --preset release; }
conns=${BENCH_CONNECTIONS:-64}
rounds=${BENCH_ROUNDS:-3}

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
. "$root/bench/pin/pin.sh"  # both servers on the same cores, wrk on others
pin_init "$work"
cp -r "$root/site" "$work/site"
rm -rf "$work/site/node_modules"
head -c 4096 /dev/urandom > "$work/site/assets/small.bin"
mkdir -p "$work/db"
sqlite3 "$work/db/CONFIG.sqlite" < "$root/sql/sqlite/config_schema.sql"
sqlite3 "$work/db/CONFIG.sqlite" < "$root/sql/demo/config_data.sql"
sqlite3 "$work/db/ZARVODB.sqlite" < "$root/sql/sqlite/zarvodb_schema.sql"
sqlite3 "$work/db/ZARVODB.sqlite" < "$root/sql/demo/zarvodb_data.sql"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {  # start NAME ACCESS_LOG: sets $port (not in a subshell, so that pids keeps the server)
  port=$(free_port)
  ZARVO_DB_CONNECTION="driver=sqlite;dir=$work/db" ZARVO_SESSION_KEY=bench-key ZARVO_ACCESS_LOG="$2" \
    ZARVO_SITE_DIR="$work/site" ZARVO_LISTEN="127.0.0.1:$port" "${PIN_SERVER[@]}" "$bin" >/dev/null 2>"$work/$1.log" &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/-/health" && break; sleep 0.1; done
}
start off off
off=$port
start on "$work/access.log"
on=$port

cookie() {  # the demo staff member's session cookie from the server on port $1
  curl -s -o /dev/null -D - -d 'USER=demo&PASS=demo1234' "http://127.0.0.1:$1/login" |
    awk -F'[ ;]' 'tolower($1) == "set-cookie:" {print $2}'
}
off_cookie=$(cookie "$off")
on_cookie=$(cookie "$on")
page=/backend_setting/main_motorcycle_fuel.html
for p in "$off $off_cookie" "$on $on_cookie"; do
  set -- $p
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $2" "http://127.0.0.1:$1$page")
  [ "$code" = 200 ] || { echo "port $1 answers $code for the catalogue" >&2; exit 1; }
done

rate() {  # requests per second of wrk: URL connections [cookie]
  "${PIN_LOAD[@]}" wrk -t"$PIN_LOAD_THREADS" -c"$2" -d"${secs}s" ${3:+-H "Cookie: $3"} "$1" | awk '/Requests\/sec/ {print $2}'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf "%-10s %6s %14s %14s %8s\n" case conns "log off" "log on (file)" ratio
for case in static catalogue; do
  for c in $conns; do
    offs=() ons=()
    for _ in $(seq "$rounds"); do
      if [ "$case" = static ]; then
        offs+=("$(rate "http://127.0.0.1:$off/assets/small.bin" "$c")")
        ons+=("$(rate "http://127.0.0.1:$on/assets/small.bin" "$c")")
      else
        offs+=("$(rate "http://127.0.0.1:$off$page" "$c" "$off_cookie")")
        ons+=("$(rate "http://127.0.0.1:$on$page" "$c" "$on_cookie")")
      fi
    done
    a=$(printf '%s\n' "${offs[@]}" | median)
    b=$(printf '%s\n' "${ons[@]}" | median)
    printf "%-10s %6s %12s/s %12s/s %8.3f\n" "$case" "$c" "$a" "$b" "$(echo "$b / $a" | bc -l)"
  done
done
echo "(medians of $rounds alternating runs of ${secs}s; wrk -t$PIN_LOAD_THREADS on loopback, servers on $PIN_SERVER_COUNT cores)"
echo "(access log: $(wc -l < "$work/access.log") lines written, $(du -h "$work/access.log" | cut -f1))"
