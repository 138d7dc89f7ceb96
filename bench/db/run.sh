#!/usr/bin/env bash
# Database round-trip benchmark, run by hand (never by CI):
#
#   bench/db/run.sh [SECONDS]        # default 3 seconds per case
#   bench/db/run.sh --idle [SECONDS] # the SQL Server pool's idle cap: 0, 2, 16, 64
#
# Builds the database library with optimisation in build/bench-db, compiles
# bench/db/db_bench.cpp against it, fills a temporary directory with the SQLite schema
# and the demo data of sql/, and measures round trips per second at 1 and 16
# concurrent clients:
#   embedded  the SQLite backend on that directory;
#   tds       the SQL Server backend (ODBC + FreeTDS) against tests/tds/tds_server.py
#             answering from the same files.
# Each also prints the pool's own cost per round trip (pooled SELECT 1 against the same
# statement on one held connection). Everything talks only to 127.0.0.1 and stops by
# itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
idle=""
if [ "${1:-}" = "--idle" ]; then idle="0,2,16,64"; shift; fi
seconds=${1:-3}
build="$root/build/bench-db"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVO_TESTS=OFF >/dev/null
cmake --build "$build" --target zarvo_db -j2 >/dev/null
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" -I"$build/src" "$root/bench/db/db_bench.cpp" \
  "$build/src/libzarvo_db.a" "$build/src/libzarvo_base.a" \
  -lboost_url $(pkg-config --libs fmt) -lodbc -lsqlite3 -lpthread -o "$build/db_bench"

tmp=$(mktemp -d /tmp/zarvo-bench-db-XXXXXX)
tds_pid=""
cleanup() {
  if [ -n "$tds_pid" ]; then kill "$tds_pid" 2>/dev/null || true; wait "$tds_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

sqlite3 "$tmp/CONFIG.sqlite" < "$root/sql/sqlite/config_schema.sql"
sqlite3 "$tmp/ZARVODB.sqlite" < "$root/sql/sqlite/zarvodb_schema.sql"
[ -f "$root/sql/demo/config_data.sql" ] && sqlite3 "$tmp/CONFIG.sqlite" < "$root/sql/demo/config_data.sql"
[ -f "$root/sql/demo/zarvodb_data.sql" ] && sqlite3 "$tmp/ZARVODB.sqlite" < "$root/sql/demo/zarvodb_data.sql"

password="bench-$RANDOM$RANDOM"
python3 "$root/tests/tds/tds_server.py" --dir "$tmp" --port 0 --user bench --password "$password" \
  > "$tmp/tds.out" 2>&1 &
tds_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$tmp/tds.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^listening on/ {print $3; exit}' "$tmp/tds.out")
[ -n "$port" ] || { echo "the TDS test server did not start:"; cat "$tmp/tds.out"; exit 1; }

if [ -n "$idle" ]; then
  echo "== SQL Server backend through the TDS test server: connections opened per idle cap"
  "$build/db_bench" "server=127.0.0.1;port=$port;user id=bench;password=$password;database=CONFIG;encrypt=disable" \
    --seconds "$seconds" --label tds --clients 1,4,16,32 --idle "$idle"
  exit
fi
echo "== embedded SQLite backend"
"$build/db_bench" "driver=sqlite;dir=$tmp" --seconds "$seconds" --label embedded
echo "== SQL Server backend through the TDS test server (port $port)"
"$build/db_bench" "server=127.0.0.1;port=$port;user id=bench;password=$password;database=CONFIG;encrypt=disable" \
  --seconds "$seconds" --label tds
