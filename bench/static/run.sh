#!/usr/bin/env bash
# Static-file throughput of zarvo-web against nginx serving the same directory, in one
# run: a 4 KiB and a 1 MiB file, keep-alive, 64 and 1,000 connections, wrk on loopback.
# nginx runs as operators run it: one worker per core (worker_processes auto).
# Both servers run on the same cores, each seeing only those, and wrk on others
# (bench/pin/pin.sh: BENCH_SERVER_CPUS, default two cores; BENCH_LOAD_CPUS).
# Run by hand after a release build:  bench/static/run.sh [seconds per run]
# (BENCH_ROUNDS=3 alternating runs per case, BENCH_CONNECTIONS="64 1000")
set -euo pipefail
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
for p in wrk nginx-light sqlite3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "installing $p"; apt-get install -y -q "$p" >/dev/null; }
done
bin="${ZARVO_BIN:-$root/build/release/zarvo-web}"
[ -x "$bin" ] || { cmake --preset release >/dev/null && cmake --build --preset release; }
conns=${BENCH_CONNECTIONS:-"64 1000"}

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers do not run as root: they must be able to read the files
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
. "$root/bench/pin/pin.sh"
pin_init "$work"
mkdir -p "$work/site/assets" "$work/db" "$work/nginx"
head -c 4096 /dev/urandom > "$work/site/assets/small.bin"
head -c 1048576 /dev/urandom > "$work/site/assets/large.bin"
sqlite3 "$work/db/CONFIG.sqlite" < "$root/sql/sqlite/config_schema.sql"
sqlite3 "$work/db/ZARVODB.sqlite" < "$root/sql/sqlite/zarvodb_schema.sql"

zport=19901
nport=19902
# wrk's connections all come from 127.0.0.1 and stand for as many visitors: the limit of
# open connections per client address (256 by default) would close most of the 1,000.
ZARVO_DB_CONNECTION="driver=sqlite;dir=$work/db" ZARVO_SESSION_KEY=bench-key ZARVO_CLIENT_CONNECTIONS=100000 \
  ZARVO_SITE_DIR="$work/site" ZARVO_LISTEN="127.0.0.1:$zport" "${PIN_SERVER[@]}" "$bin" >/dev/null 2>"$work/zarvo.log" &

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location /assets/ { root $work/site; }
  }
}
CONF
"${PIN_SERVER[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
sleep 1

# Both must serve the file, or the rates compare error pages.
for port in $zport $nport; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/assets/small.bin")
  [ "$code" = 200 ] || { echo "port $port answers $code for the test file" >&2; exit 1; }
done

rate() {  # requests per second of wrk against a URL with $2 connections
  local out
  out=$("${PIN_LOAD[@]}" wrk -t"$PIN_LOAD_THREADS" -c"$2" -d"${secs}s" "$1")
  # Refused or cut connections would count replies that are not the file.
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    echo "wrk saw errors against $1:" >&2
    grep -E 'Socket errors|Non-2xx' <<<"$out" >&2
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# The two servers take turns, several rounds, so that a busy moment of the machine does
# not fall on one of them only; the medians are compared.
rounds=${BENCH_ROUNDS:-3}
printf "%-10s %6s %14s %14s %8s\n" file conns zarvo-web nginx ratio
for f in small.bin large.bin; do
  for c in $conns; do
    zs=() ns=()
    for _ in $(seq "$rounds"); do
      zs+=("$(rate "http://127.0.0.1:$zport/assets/$f" "$c")")
      ns+=("$(rate "http://127.0.0.1:$nport/assets/$f" "$c")")
    done
    z=$(printf '%s\n' "${zs[@]}" | median)
    n=$(printf '%s\n' "${ns[@]}" | median)
    printf "%-10s %6s %12s/s %12s/s %8.2f\n" "$f" "$c" "$z" "$n" "$(echo "$z / $n" | bc -l)"
  done
done
echo "(medians of $rounds alternating runs of ${secs}s; wrk -t$PIN_LOAD_THREADS on loopback)"
echo "(nginx: worker_processes auto, zarvo-web: one event loop per core; $PIN_SERVER_COUNT cores each)"
