#!/usr/bin/env bash
# Requests per second of an nginx backend on loopback, reached directly and through the proxy
# (plain and TLS, keep-alive and one connection per request), measured with wrk in one run.
# Usage: bench/run-bench.sh            Settings (environment): BUILD_DIR (where quorvel_demo_host
#        is), DURATION (seconds per case, 5), THREADS (wrk threads, 4), CONNECTIONS (32),
#        BODY_BYTES (size of the served file, 1024), KEY (ec or rsa: the TLS key type, ec).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
duration=${DURATION:-5}
threads=${THREADS:-4}
connections=${CONNECTIONS:-32}
body_bytes=${BODY_BYTES:-1024}
key_type=${KEY:-ec}
host=$build/quorvel_demo_host
[ -x "$host" ] || { echo "bench: $host not built (set BUILD_DIR)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench: wrk not installed" >&2; exit 1; }
command -v nginx >/dev/null || { echo "bench: nginx not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
nginx_pid=""
host_pid=""
# Only the two processes started here are ever signalled, by their PIDs.
stop_host() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
  fi
}
cleanup() {
  stop_host
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

backend_port=$(free_port)
mkdir -p "$work/www" "$work/tmp"
head -c "$body_bytes" /dev/zero | tr '\0' 'x' > "$work/www/index.html"
cat > "$work/nginx.conf" <<NGINX
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$backend_port;
    root $work/www;
  }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" >"$work/nginx-out.log" 2>&1 &
nginx_pid=$!
wait_port "$backend_port"

if [ "$key_type" = rsa ]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/server.key" 2>/dev/null
else
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/server.key" 2>/dev/null
fi
openssl req -new -x509 -key "$work/server.key" -subj "/CN=localhost" -days 1 \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -out "$work/server.pem" 2>/dev/null

# Starts the demo host with a configuration; extra is spliced into the JSON object.
start_proxy() {
  local port=$1 extra=$2
  cat > "$work/proxy.json" <<JSON
{"listen_port": $port $extra, "routes": [{"target_ip": "127.0.0.1", "target_port": $backend_port}]}
JSON
  "$host" "$work/proxy.json" 3600 >"$work/host.log" 2>&1 &
  host_pid=$!
  wait_port "$port" || { cat "$work/host.log" >&2; exit 1; }
}

# Runs wrk and prints "requests/s" and, when wrk saw any, its error counts.
measure() {
  local url=$1; shift
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" "$url" 2>&1)
  local rate errors
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  errors=$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr -s ' ' | paste -sd ';' - || true)
  echo "${rate:-0}|${errors}"
}

declare -A rate note
run_case() {
  local name=$1 url=$2; shift 2
  local result
  result=$(measure "$url" "$@")
  rate[$name]=${result%%|*}
  note[$name]=${result#*|}
}

close_header=(-H 'Connection: close')
run_case direct_keepalive "http://127.0.0.1:$backend_port/"
run_case direct_close "http://127.0.0.1:$backend_port/" "${close_header[@]}"

plain_port=$(free_port)
start_proxy "$plain_port" ""
run_case proxy_keepalive "http://127.0.0.1:$plain_port/"
run_case proxy_close "http://127.0.0.1:$plain_port/" "${close_header[@]}"
stop_host
plain_report=$(grep '^before stop:' "$work/host.log" || true)

tls_port=$(free_port)
start_proxy "$tls_port" ", \"tls_cert\": \"$work/server.pem\", \"tls_key\": \"$work/server.key\""
run_case tls_keepalive "https://127.0.0.1:$tls_port/"
run_case tls_close "https://127.0.0.1:$tls_port/" "${close_header[@]}"
stop_host
tls_report=$(grep '^before stop:' "$work/host.log" || true)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "quorvel-proxy benchmark: wrk -t$threads -c$connections -d${duration}s, $body_bytes-byte file from nginx on loopback"
echo "TLS key: $key_type; CPUs: $(nproc)"
printf '%-34s %12s %10s  %s\n' "case" "requests/s" "ratio" "reference / wrk errors"
line() {
  local name=$1 label=$2 reference=$3
  printf '%-34s %12s %10s  %s %s\n' "$label" "${rate[$name]}" "$(ratio "${rate[$name]}" "${rate[$reference]}")" \
    "vs $reference" "${note[$name]}"
}
line direct_keepalive "direct, keep-alive" direct_keepalive
line proxy_keepalive "proxy plain, keep-alive" direct_keepalive
line tls_keepalive "proxy TLS, keep-alive" direct_keepalive
line direct_close "direct, connection per request" direct_close
line proxy_close "proxy plain, connection per request" direct_close
line tls_close "proxy TLS, connection per request" direct_close
echo "(TLS, connection per request: every request is a full handshake, so requests/s = handshakes/s)"
echo "plain proxy $plain_report"
echo "TLS proxy   $tls_report"
