#!/usr/bin/env bash
# Memory per idle keep-alive connection of zarvo-web against nginx (worker_processes
# auto), in one run: N clients (default 10,000) each make one request and then stay
# connected, idle; the servers' resident memory is read before and after.
# Target: 10,000 idle connections cost zarvo-web at most 64 MiB.
# Both servers run on the same cores, each seeing only those, and the clients on others
# (bench/pin/pin.sh: BENCH_SERVER_CPUS, default two cores; BENCH_LOAD_CPUS).
# Run by hand after a release build:  bench/static/idle_connections.sh [connections]
set -euo pipefail
ulimit -n "$(ulimit -Hn)"
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-10000}
[ "$(ulimit -n)" -gt $((count + 100)) ] || { echo "ulimit -n is $(ulimit -n): too low for $count connections" >&2; exit 1; }
for p in nginx-light sqlite3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "installing $p"; apt-get install -y -q "$p" >/dev/null; }
done
bin="${ZARVO_BIN:-$root/build/release/zarvo-web}"
[ -x "$bin" ] || { cmake --preset release >/dev/null && cmake --build --preset release; }

work=$(mktemp -d)
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
. "$root/bench/pin/pin.sh"
pin_init "$work"
mkdir -p "$work/site/assets" "$work/db" "$work/nginx"
head -c 4096 /dev/urandom > "$work/site/assets/small.bin"
sqlite3 "$work/db/CONFIG.sqlite" < "$root/sql/sqlite/config_schema.sql"
sqlite3 "$work/db/ZARVODB.sqlite" < "$root/sql/sqlite/zarvodb_schema.sql"

zport=19911
nport=19912
# Every client connects from 127.0.0.1: the limit of open connections per client address
# (256 by default) would close all but the first 256, so it is lifted past the count.
ZARVO_DB_CONNECTION="driver=sqlite;dir=$work/db" ZARVO_SESSION_KEY=bench-key ZARVO_CLIENT_CONNECTIONS=$((count + 100)) \
  ZARVO_SITE_DIR="$work/site" ZARVO_LISTEN="127.0.0.1:$zport" "${PIN_SERVER[@]}" "$bin" >/dev/null 2>"$work/zarvo.log" &
zpid=$!
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile $((count + 1000));
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $((count + 1000)); }
http {
  access_log off;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location /assets/ { root $work/site; }
  }
}
CONF
"${PIN_SERVER[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
npid=$!
sleep 1

# Resident memory (KiB) of the server's processes before and after `count` clients each
# make one request and then stay connected, idle.
measure() {  # port pids...
  "${PIN_LOAD[@]}" python3 - "$count" "$@" <<'PY'
import socket, sys, time
count, port, pids = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
def rss():
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return total
before = rss()
req = b"GET /assets/small.bin HTTP/1.1\r\nHost: bench\r\n\r\n"
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:  # each answer whole: 4 KiB behind a short header
    got = b""
    while b"\r\n\r\n" not in got or len(got.partition(b"\r\n\r\n")[2]) < 4096:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed by the server")
        got += chunk
time.sleep(1)
print(before, rss())
for s in socks:
    s.close()
PY
}

read -r zb za < <(measure $zport $zpid)
read -r nb na < <(measure $nport $npid $(pgrep -P "$npid" | tr '\n' ' '))
printf "%-10s %12s %12s %14s\n" server "RSS before" "RSS after" "per connection"
printf "%-10s %10s K %10s K %12.2f K\n" zarvo-web "$zb" "$za" "$(echo "($za - $zb) / $count" | bc -l)"
printf "%-10s %10s K %10s K %12.2f K\n" nginx "$nb" "$na" "$(echo "($na - $nb) / $count" | bc -l)"
printf "zarvo-web: %.1f MiB for %d idle connections (target <= 64 MiB for 10,000); ratio to nginx %.2f\n" \
  "$(echo "($za - $zb) / 1024" | bc -l)" "$count" "$(echo "($za - $zb) / ($na - $nb)" | bc -l)"
