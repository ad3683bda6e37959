#!/usr/bin/env bash
# The proxy's main job, end to end: an nginx backend on loopback, the proxy in front of it
# terminating TLS on one port and redirecting plain HTTP from another, real curl clients
# through it, and the status report before and after the stop.
# Usage: demo/run-demo.sh [--serve]   (--serve: keep running until Ctrl-C)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
host=$build/quorvel_demo_host
[ -x "$host" ] || { echo "demo: $host not built; run scripts/build.sh first" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvel-demo-XXXXXX)
nginx_pid=""
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
backend_port=$(free_port)
tls_port=$(free_port)
redirect_port=$(free_port)

echo "demo: backend nginx on 127.0.0.1:$backend_port"
mkdir -p "$work/www/api" "$work/tmp"
echo "hello from the backend" > "$work/www/index.html"
echo '{"orders":[1,2,3]}' > "$work/www/api/orders.json"
cat > "$work/nginx.conf" <<NGINX
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$backend_port;
    root $work/www;
    location /whoami { default_type text/plain; return 200 "backend saw X-Forwarded-For=\$http_x_forwarded_for X-Forwarded-Proto=\$http_x_forwarded_proto X-Forwarded-Host=\$http_x_forwarded_host\n"; }
  }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!

echo "demo: certificate for localhost from a throwaway CA"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=demo CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null

cat > "$work/proxy.json" <<JSON
{
  "listen_port": $tls_port,
  "tls_cert": "$work/server.pem",
  "tls_key": "$work/server.key",
  "http_redirect_port": $redirect_port,
  "routes": [
    {"host": "localhost", "path_prefix": "/", "target_ip": "127.0.0.1", "target_port": $backend_port},
    {"path_prefix": "/api", "target_ip": "127.0.0.1", "target_port": $backend_port}
  ]
}
JSON
echo "demo: configuration"
cat "$work/proxy.json"

seconds=0
[ "${1:-}" = "--serve" ] || seconds=30
"$host" "$work/proxy.json" "$seconds" &
host_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --cacert "$work/ca.pem" "https://localhost:$tls_port/" && break
  sleep 0.05
done

step() { echo; printf '$'; printf ' %q' "$@"; echo; "$@" || true; }
step curl -sS --cacert "$work/ca.pem" "https://localhost:$tls_port/"
step curl -sS --cacert "$work/ca.pem" "https://localhost:$tls_port/whoami"
step curl -sS --cacert "$work/ca.pem" --tlsv1.2 --tls-max 1.2 "https://localhost:$tls_port/api/orders.json"
step curl -sS --cacert "$work/ca.pem" -H "Host: elsewhere.example" "https://localhost:$tls_port/nothing-here"
step curl -sS -i "http://127.0.0.1:$redirect_port/some/page?x=1" -H "Host: localhost"

if [ "$seconds" -eq 0 ]; then
  echo; echo "demo: serving on https://localhost:$tls_port (redirect on $redirect_port); Ctrl-C to stop"
  wait "$host_pid" || true
else
  echo
  kill -TERM "$host_pid"
  wait "$host_pid" || true
fi
host_pid=""
