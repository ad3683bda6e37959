#!/usr/bin/env bash
# The proxy in front of two real backends, driven by the quorvel-proxy program: the site
# (examples/site/) on "/" and the API (examples/api/) on "/api/", curl requests that show the
# routing and the X-Forwarded-For each backend saw, and the status report from the admin endpoint.
# With a terminal the proxy then keeps running until Ctrl-C; without one, or with --once, the demo
# stops it and exits 0. Every check that fails ends the demo with a non-zero exit.
# Usage: demo/run-demo.sh [--once]      Environment: BUILD_DIR (where quorvel-proxy is built, build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
program=$build/quorvel-proxy
config=$root/examples/demo.json
admin_port=8489

once=0
case "${1:-}" in
  --once) once=1 ;;
  "") ;;
  *) echo "usage: demo/run-demo.sh [--once]" >&2; exit 2 ;;
esac
[ -t 0 ] && [ -t 1 ] || once=1

say()  { printf '\ndemo: %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }
[ -x "$program" ] || fail "$program is not built; run scripts/build.sh first"

work=$(mktemp -d /tmp/quorvel-demo-XXXXXX)
pids=()
# Only the processes started here are ever signalled, by their PIDs.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
interrupted=0
trap 'interrupted=1' INT
trap 'interrupted=2' TERM

port_free() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("0.0.0.0", int(sys.argv[1])))
except OSError:
    sys.exit(1)
PY
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  local _
  for _ in $(seq 200); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.05
  done
  fail "nothing listens on 127.0.0.1:$1 ($2)"
}
# Reads the demo configuration's ports: listen, then the /api/ backend, then the / backend.
config_ports() {
  python3 - "$1" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
print(c["listen_port"], *(r["target_port"] for r in c["routes"]))
PY
}

read -r listen_port api_port site_port < <(config_ports "$config")
busy=""
for port in "$listen_port" "$api_port" "$site_port"; do
  port_free "$port" || busy="$busy $port"
done
if [ -n "$busy" ]; then
  listen_port=$(free_port); api_port=$(free_port); site_port=$(free_port)
  python3 - "$config" "$work/demo.json" "$listen_port" "$api_port" "$site_port" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["listen_port"] = int(sys.argv[3])
c["routes"][0]["target_port"], c["routes"][1]["target_port"] = int(sys.argv[4]), int(sys.argv[5])
json.dump(c, open(sys.argv[2], "w"), indent=2)
PY
  say "port(s)$busy taken on this machine: using a copy of examples/demo.json with free ports"
  config=$work/demo.json
fi
port_free "$admin_port" || admin_port=$(free_port)
url=http://127.0.0.1:$listen_port

say "configuration ($config)"
cat "$config"

say "two backends on loopback: examples/site/ on port $site_port, examples/api/ on port $api_port"
python3 "$root/examples/backend.py" "$site_port" "$root/examples/site" / &
pids+=($!)
python3 "$root/examples/backend.py" "$api_port" "$root/examples/api" /api/ &
pids+=($!)
wait_port "$site_port" "site backend"
wait_port "$api_port" "api backend"

say "starting the proxy"
printf '$ %s run %s --admin 127.0.0.1:%s\n' "${program#"$root"/}" "${config#"$root"/}" "$admin_port"
"$program" run "$config" --admin "127.0.0.1:$admin_port" &
proxy_pid=$!
pids+=("$proxy_pid")
wait_port "$listen_port" "the proxy"
wait_port "$admin_port" "the admin endpoint"
sleep 0.2  # lets the program's start lines come out before the requests' output

# Runs a command, shows it and its output, and keeps the output in $out for the checks.
out=""
step() {
  printf '\n$'; printf ' %q' "$@"; printf '\n'
  out=$("$@") || fail "command failed: $*"
  printf '%s\n' "$out"
}
expect() { grep -qF -- "$1" <<<"$out" || fail "expected '$1' in the output above"; }
reject() { ! grep -qF -- "$1" <<<"$out" || fail "did not expect '$1' in the output above"; }

say "\"/\" goes to the site backend"
step curl -sS --max-time 10 "$url/"
expect "Hello from the site backend"

say "\"/api/\" goes to the api backend"
step curl -sS --max-time 10 "$url/api/orders.json"
expect '"served_by": "api backend'

say "what each backend saw: the proxy's forwarding headers, with the client's own X-Forwarded-For replaced"
step curl -sS --max-time 10 "$url/api/whoami"
expect "backend 'api'"
expect "X-Forwarded-For: 127.0.0.1"
step curl -sS --max-time 10 -H "X-Forwarded-For: 203.0.113.7" "$url/whoami"
expect "backend 'site'"
expect "X-Forwarded-For: 127.0.0.1"
reject "203.0.113.7"

say "one connection, two requests: each goes to its own backend with its own forwarding headers (per_request)"
step curl -sS --max-time 10 -v -H "X-Forwarded-For: 203.0.113.7" "$url/whoami" "$url/api/whoami" --stderr -
expect "Re-using existing connection"
expect "backend 'site'"
expect "backend 'api'"
[ "$(grep -c "X-Forwarded-For: 127.0.0.1" <<<"$out")" -eq 2 ] || fail "expected each backend to see X-Forwarded-For: 127.0.0.1"
! grep -q "^  X-Forwarded-For: 203.0.113.7" <<<"$out" || fail "a backend saw the forged X-Forwarded-For"

say "the status report from the admin endpoint"
printf '\n$ curl -sS --max-time 10 http://127.0.0.1:%s/status | python3 -m json.tool\n' "$admin_port"
report=$(curl -sS --max-time 10 "http://127.0.0.1:$admin_port/status") || fail "no status report"
python3 -m json.tool <<<"$report" || fail "the status report is not JSON: $report"
python3 - "$report" "$api_port" "$site_port" <<'PY' || fail "the status report does not show the requests above"
import json, sys
report, api, site = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
hits = {r["target_port"]: r["hits"] for r in report["routes"]}
assert report["running"] == 1 and hits == {api: 3, site: 3}, report
PY
step curl -sS --max-time 10 "http://127.0.0.1:$admin_port/metrics"
expect "quorvel_proxy_route_hits_total{route=\"0\",host=\"\",prefix=\"/api/\",backend=\"127.0.0.1:$api_port\"} 3"

if [ "$once" -eq 1 ]; then
  say "stopping the proxy (SIGTERM)"
  kill -TERM "$proxy_pid"
  code=0
  wait "$proxy_pid" || code=$?
  [ "$code" -eq 0 ] || fail "quorvel-proxy exited with $code"
  say "done"
  exit 0
fi

say "the proxy keeps running on $url/ (admin: http://127.0.0.1:$admin_port/status); Ctrl-C stops it"
code=0
wait "$proxy_pid" || code=$?
if [ "$interrupted" -ne 0 ]; then
  # Ctrl-C reaches the proxy too; a SIGTERM sent to this script alone is passed on.
  [ "$interrupted" -eq 2 ] && { kill -TERM "$proxy_pid" 2>/dev/null || true; }
  code=0
  wait "$proxy_pid" || code=$?
fi
[ "$code" -eq 0 ] || fail "quorvel-proxy exited with $code"
say "done"
