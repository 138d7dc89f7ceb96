#!/usr/bin/env bash
# zarvo-web in the catalogue comparison with the peer stacks (run by hand, never by CI):
#
#   PEERS=/tmp/peers bench/pagedata/peers.sh [N]          N: 5000 (default) or 500
#
# PEERS is a copy of the shared bench-peers folder made outside the project and set up
# with its setup.sh (cp -r .../shared/bench-peers /tmp/peers && /tmp/peers/setup.sh).
# The script copies the peers' data/N$N (made with their gen_db.py when missing) to a
# folder of its own, starts the release binary (build/release/zarvo-web, or ZARVO_BIN)
# on it with the embedded backend and a site holding the contract's catalogue template,
# logs in as the peers' staff user (bench / bench) and runs the peers' run.sh with our
# server added (OURS_URL, OURS_COOKIE, OURS_PID). Extra settings of run.sh (STACKS,
# DURATION, RESULTS, ...) pass through; ZARVO_DB_EXTRA adds entries to our connection
# string (e.g. "connections=4").
# Every stack and our server run on the same cores, each seeing only those, and wrk on
# others (bench/pin/pin.sh: BENCH_SERVER_CPUS, default two cores; BENCH_LOAD_CPUS): the
# peers' commands are found through pinning wrappers put first on PATH.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
peers=${PEERS:?name a set-up copy of bench-peers outside the project in PEERS}
n=${1:-${N:-5000}}
bin=${ZARVO_BIN:-$root/build/release/zarvo-web}
[ -x "$bin" ] || { echo "no binary at $bin (cmake --preset release && cmake --build --preset release)"; exit 1; }
[ -f "$peers/data/N$n/ZARVODB.sqlite" ] || python3 "$peers/gen_db.py" "$n" "$peers/data/N$n"

work=$(mktemp -d /tmp/zarvo-peers-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/bench/pin/pin.sh"
pin_init "$work"
pin_wrappers "$work/pin/bin" node nginx php-fpm8.2 gunicorn load:wrk
export PATH="$work/pin/bin:$PATH" THREADS=${THREADS:-$PIN_LOAD_THREADS}
cp -r "$peers/data/N$n" "$work/db"
mkdir -p "$work/site/templates" "$work/site/backend_setting/templates"
for f in templates/navbar.html templates/footer.html templates/head_links.html \
  backend_setting/templates/backend_head.html backend_setting/templates/backend_header.html \
  backend_setting/templates/backend_menu.html backend_setting/templates/backend_footer.html \
  backend_setting/templates/backend_js.html backend_setting/templates/datatable_code.html; do
  : >"$work/site/$f"
done
cat >"$work/site/backend_setting/main_motorcycle_fuel.html" <<'EOF'
<!DOCTYPE html>
<html lang="th">
<head>
<meta charset="utf-8">
<title>Catalogue</title>
</head>
<body>
{{range .BrandGroups}}
<section>
<h2>{{.BrandName}}</h2>
{{range .Families}}
<h3>{{.FamilyName}} ({{.TotalCount}})</h3>
<table>
{{range .Motorcycles}}
<tr><td>{{.ProductTechName}}</td><td>{{.ModelName}}</td><td>{{.Count}}</td><td>{{formatNumber .Price}}</td></tr>
{{end}}
</table>
{{end}}
</section>
{{end}}
</body>
</html>
EOF

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
conn="driver=sqlite;dir=$work/db${ZARVO_DB_EXTRA:+;$ZARVO_DB_EXTRA}"
ZARVO_DB_CONNECTION="$conn" ZARVO_SESSION_KEY="peers-$RANDOM$RANDOM$RANDOM" \
  ZARVO_SITE_DIR="$work/site" ZARVO_LISTEN="127.0.0.1:$port" "${PIN_SERVER[@]}" "$bin" >/dev/null 2>"$work/zarvo.log" &
server=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base/" && break; sleep 0.1; done
curl -s -o /dev/null -c "$work/jar" --data-urlencode USER=bench --data-urlencode PASS=bench "$base/login"
cookie=$(awk '$6 == "zarvo-session" {print $7}' "$work/jar")
[ -n "$cookie" ] || { echo "the login as bench gave no session cookie:"; tail -5 "$work/zarvo.log"; exit 1; }
echo "== zarvo-web $bin on $conn (pid $server)"
OURS_URL="$base/backend_setting/main_motorcycle_fuel.html" OURS_COOKIE="zarvo-session=$cookie" \
  OURS_PID=$server N=$n "$peers/run.sh"
