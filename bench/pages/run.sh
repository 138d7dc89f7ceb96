#!/usr/bin/env bash
# Rendered-page throughput of zarvo-web beside its static-file rate, in one run against
# one server: a template-only page (no loader, no database) and a static file of about
# the size of the rendered page, keep-alive, 64 connections, wrk on loopback.
# Every page request reads and parses the ten template files and executes the page.
#
# Run by hand:  bench/pages/run.sh [seconds] [site-dir]
# The site defaults to the repository's site/; its index page is the page measured.
# Builds an optimised binary in build/pages-release unless ZARVO_BIN names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
site=${2:-$root/site}
for p in wrk sqlite3 curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "installing $p"; apt-get install -y -q "$p" >/dev/null; }
done
bin=${ZARVO_BIN:-$root/build/pages-release/zarvo-web}
if [ ! -x "$bin" ]; then
  cmake --preset release -B "$root/build/pages-release" >/dev/null
  cmake --build "$root/build/pages-release" --target zarvo-web -j2
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
. "$root/bench/pin/pin.sh"  # the server on its cores, wrk on others
pin_init "$work"
mkdir -p "$work/db"
cp -r "$site" "$work/site"
rm -rf "$work/site/node_modules"
sqlite3 "$work/db/CONFIG.sqlite" < "$root/sql/sqlite/config_schema.sql"
sqlite3 "$work/db/ZARVODB.sqlite" < "$root/sql/sqlite/zarvodb_schema.sql"

port=19911
ZARVO_DB_CONNECTION="driver=sqlite;dir=$work/db" ZARVO_SESSION_KEY=bench-key \
  ZARVO_SITE_DIR="$work/site" ZARVO_LISTEN="127.0.0.1:$port" "${PIN_SERVER[@]}" "$bin" >/dev/null 2>"$work/zarvo.log" &
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

page="http://127.0.0.1:$port/"
status=$(curl -s -o "$work/page.html" -w '%{http_code}' "$page")
[ "$status" = 200 ] || { echo "the index page answers $status:"; cat "$work/page.html"; exit 1; }
size=$(stat -c %s "$work/page.html")
mkdir -p "$work/site/assets"
cp "$work/page.html" "$work/site/assets/page-copy.html"

rate() {  # requests per second of wrk against a URL
  "${PIN_LOAD[@]}" wrk -t"$PIN_LOAD_THREADS" -c64 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
p=$(rate "$page")
s=$(rate "http://127.0.0.1:$port/assets/page-copy.html")
printf "%-34s %12s/s\n" "rendered index page ($size bytes)" "$p"
printf "%-34s %12s/s\n" "same bytes as a static file" "$s"
printf "%-34s %12.2f\n" "rendered / static" "$(echo "$p / $s" | bc -l)"
if grep -q . "$work/zarvo.log"; then echo "server log:"; head -5 "$work/zarvo.log"; fi
