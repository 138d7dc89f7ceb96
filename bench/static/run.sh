#!/usr/bin/env bash
# Static-file throughput of zarvo-web against nginx serving the same directory, in one
# run: a 4 KiB and a 1 MiB file, keep-alive, 64 and 1,000 connections, wrk on loopback.
# nginx runs as operators run it: one worker per core (worker_processes auto).
# Both servers run on the same cores, each seeing only those, and wrk on others
# (bench/pin/pin.sh: BENCH_SERVER_CPUS, default two cores; BENCH_LOAD_CPUS).
# Run by hand after a release build:  bench/static/run.sh [seconds per run]
# (BENCH_ROUNDS=3 alternating runs per case, BENCH_CONNECTIONS="64 1000")
# BENCH_TLS=1: the same over HTTPS (both servers with one self-signed P-256 certificate),
# plus a new TLS connection for every request of the 4 KiB file (16 connections).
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
tls=${BENCH_TLS:-0}
scheme=http zarvo_tls=() nginx_ssl="" nginx_certs=""
if [ "$tls" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  chmod 644 "$work/key.pem"  # nginx reads it as root; the scratch folder goes at the end
  scheme=https zarvo_tls=(ZARVO_TLS_CERT="$work/cert.pem" ZARVO_TLS_KEY="$work/key.pem")
  nginx_ssl=" ssl"
  nginx_certs="ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;"
fi
# wrk's connections all come from 127.0.0.1 and stand for as many visitors: the limit of
# open connections per client address (256 by default) would close most of the 1,000.
env "${zarvo_tls[@]}" ZARVO_DB_CONNECTION="driver=sqlite;dir=$work/db" ZARVO_SESSION_KEY=bench-key ZARVO_CLIENT_CONNECTIONS=100000 \
  ZARVO_SITE_DIR="$work/site" ZARVO_LISTEN="127.0.0.1:$zport" "${PIN_SERVER[@]}" "$bin" >/dev/null 2>"$work/zarvo.log" &
zpid=$!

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
    listen 127.0.0.1:$nport$nginx_ssl;
    $nginx_certs
    location /assets/ { root $work/site; }
  }
}
CONF
"${PIN_SERVER[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
npid=$!
sleep 1
nginx_pids="$npid $(pgrep -P "$npid" | tr '\n' ' ')"
echo "nginx: $(pgrep -P "$npid" | wc -l) workers; zarvo-web: $(ls /proc/$zpid/task | wc -l) threads"

# Both must serve the file, or the rates compare error pages.
for port in $zport $nport; do
  code=$(curl -sk -o /dev/null -w '%{http_code}' "$scheme://127.0.0.1:$port/assets/small.bin")
  [ "$code" = 200 ] || { echo "port $port answers $code for the test file" >&2; exit 1; }
done

cpu_ticks() {  # user + system clock ticks of the processes named
  local total=0 p f
  for p in "$@"; do
    read -r -a f < <(sed 's/.*) //' "/proc/$p/stat")
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# One wrk run against a URL with $2 connections (wrk's options after): "rate cpu", the
# requests per second and the server's CPU time per request in microseconds, which the
# machine's other work moves less than the rate. The server is named by its pids in $pids.
rate() {
  local out url=$1 c=$2 before after requests
  shift 2
  before=$(cpu_ticks $pids)
  out=$("${PIN_LOAD[@]}" wrk -t"$PIN_LOAD_THREADS" -c"$c" -d"${secs}s" "$@" "$url")
  after=$(cpu_ticks $pids)
  # Refused or cut connections would count replies that are not the file.
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    echo "wrk saw errors against $url:" >&2
    grep -E 'Socket errors|Non-2xx' <<<"$out" >&2
  fi
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(echo "($after - $before) * 1000000 / $(getconf CLK_TCK) / $requests" | bc -l)"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# The two servers take turns, several rounds, so that a busy moment of the machine does
# not fall on one of them only; the medians are compared.
rounds=${BENCH_ROUNDS:-3}
measure() {  # label path connections [wrk options]: one line of the table
  local label=$1 path=$2 c=$3 zr=() zc=() nr=() nc=() r cpu
  shift 3
  for _ in $(seq "$rounds"); do
    read -r r cpu < <(pids=$zpid rate "$scheme://127.0.0.1:$zport$path" "$c" "$@")
    zr+=("$r") zc+=("$cpu")
    read -r r cpu < <(pids=$nginx_pids rate "$scheme://127.0.0.1:$nport$path" "$c" "$@")
    nr+=("$r") nc+=("$cpu")
  done
  local z n zu nu
  z=$(printf '%s\n' "${zr[@]}" | median) n=$(printf '%s\n' "${nr[@]}" | median)
  zu=$(printf '%s\n' "${zc[@]}" | median) nu=$(printf '%s\n' "${nc[@]}" | median)
  printf "%-10s %6s %12s/s %12s/s %8.2f %9.1f %9.1f\n" "$label" "$c" "$z" "$n" "$(echo "$z / $n" | bc -l)" "$zu" "$nu"
}
printf "%-10s %6s %14s %14s %8s %9s %9s\n" file conns zarvo-web nginx ratio "us/req" "nginx us"
for f in small.bin large.bin; do
  for c in $conns; do measure "$f" "/assets/$f" "$c"; done
done
# Every request on a new connection: with TLS, the handshake's cost.
[ "$tls" = 1 ] && measure new-conn /assets/small.bin 16 -H "Connection: close"
echo "(medians of $rounds alternating runs of ${secs}s; wrk -t$PIN_LOAD_THREADS on loopback, $scheme;" \
  "us/req: the server's CPU time per request)"
echo "(nginx: worker_processes auto, zarvo-web: one event loop per core; $PIN_SERVER_COUNT cores each)"
