#!/usr/bin/env bash
# What the staff check costs a staff page, run by hand after a release build:
#
#   bench/auth/staff_page.sh [SECONDS]          # default 10 seconds per case
#   REF_BIN=/path/to/other/zarvo-web bench/auth/staff_page.sh
#
# The embedded database with the demo data, the repository's site, one logged-in staff
# member. wrk (16 connections, keep-alive, loopback) asks for:
#   login page   /backend_setting/index.html, a page of the same back office that no check
#                guards: the reference;
#   staff page   /backend_setting/main.html with the session cookie: the same rendering
#                plus the staff check (the logout list and the employee's standing);
#   staff list   /backend_setting/main_promotion.html: a staff page that loads its rows.
# With REF_BIN the same three run against that binary too (a build of the main branch,
# say), in the same run. Requests per second and the staff page's extra time per request
# over the login page are printed; never pass/fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
bin="${ZARVO_BIN:-$root/build/release/zarvo-web}"
[ -x "$bin" ] || { echo "no release binary at $bin (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d /tmp/zarvo-bench-staff-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

measure() {  # label binary
  local label=$1 binary=$2 db="$work/db-$1" port
  mkdir -p "$db"
  sqlite3 "$db/CONFIG.sqlite" < "$root/sql/sqlite/config_schema.sql"
  sqlite3 "$db/ZARVODB.sqlite" < "$root/sql/sqlite/zarvodb_schema.sql"
  sqlite3 "$db/CONFIG.sqlite" < "$root/sql/demo/config_data.sql"
  sqlite3 "$db/ZARVODB.sqlite" < "$root/sql/demo/zarvodb_data.sql"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  ZARVO_DB_CONNECTION="driver=sqlite;dir=$db" ZARVO_SESSION_KEY=bench-staff-key ZARVO_SITE_DIR="$root/site" \
    ZARVO_LISTEN="127.0.0.1:$port" "$binary" >/dev/null 2>"$work/$label.log" &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  local cookie
  cookie=$(curl -s -D - -o /dev/null -d 'USER=demo&PASS=demo1234' "http://127.0.0.1:$port/login" |
    awk 'tolower($1) == "set-cookie:" && $2 ~ /^zarvo-session=/ {sub(/;.*/, "", $2); print $2; exit}')
  [ -n "$cookie" ] || { echo "login failed against $binary" >&2; exit 1; }
  for page in index main main_promotion; do
    local rps
    rps=$(wrk -t2 -c16 -d"${seconds}s" -H "Cookie: $cookie" "http://127.0.0.1:$port/backend_setting/$page.html" |
      awk '/^Requests\/sec/ {print $2}')
    echo "$label $page $rps"
  done
}

{
  [ -n "${REF_BIN:-}" ] && measure reference "$REF_BIN"
  measure "this-build" "$bin"
} | awk '
  { rps[$1 " " $2] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
  END {
    printf "%-11s %14s %14s %14s %22s\n", "binary", "login page", "staff page", "staff list", "staff over login, us"
    for (i = 1; i <= n; i++) {
      b = order[i]; lp = rps[b " index"]; sp = rps[b " main"]; sl = rps[b " main_promotion"]
      # 16 connections at once: each request holds one of them for 16/rps seconds.
      printf "%-11s %12.0f/s %12.0f/s %12.0f/s %22.1f\n", b, lp, sp, sl, (16 / sp - 16 / lp) * 1e6
    }
  }'
