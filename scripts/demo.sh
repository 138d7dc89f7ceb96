#!/usr/bin/env bash
# Builds the release binary and starts the server on the embedded demo database in
# demo-data/ (created and filled on the first run, kept with what staff added later).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Only what building and running need; the test command installs the rest.
scripts/setup.sh --run
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"

data="$root/demo-data"
mkdir -p "$data"
if [ ! -f "$data/CONFIG.sqlite" ] || [ ! -f "$data/ZARVODB.sqlite" ]; then
  rm -f "$data/CONFIG.sqlite" "$data/ZARVODB.sqlite"
  sqlite3 "$data/CONFIG.sqlite" < sql/sqlite/config_schema.sql
  sqlite3 "$data/CONFIG.sqlite" < sql/demo/config_data.sql
  sqlite3 "$data/ZARVODB.sqlite" < sql/sqlite/zarvodb_schema.sql
  sqlite3 "$data/ZARVODB.sqlite" < sql/demo/zarvodb_data.sql
  echo "demo: created the demo database in $data"
fi
# Pictures of the demo promotions and news, beside the uploads staff add later.
for kind in promotions news; do
  mkdir -p "site/images/$kind"
  cp -n sql/demo/images/$kind/* "site/images/$kind/" 2>/dev/null || true
done

# The demo's signing key lives beside its data, readable by its owner only.
if [ ! -s "$data/session.key" ]; then
  (umask 077; head -c 32 /dev/urandom | base64 | tr -d '\n=' > "$data/session.key")
fi

echo "demo: back office at http://localhost:9900/backend_setting/index.html"
echo "demo: log in as user 'demo' with password 'demo1234'"
export ZARVO_DB_CONNECTION="driver=sqlite;dir=$data"
ZARVO_SESSION_KEY=$(cat "$data/session.key")
export ZARVO_SESSION_KEY
export ZARVO_SITE_DIR="$root/site"
exec build/release/zarvo-web
