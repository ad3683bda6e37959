#!/usr/bin/env bash
# HTTP/2 to clients against nginx with http2, both over TLS (ECDSA P-256) on the same cores in
# one run, with h2load: 64 connections x 10 concurrent streams and 1 connection x 100 streams,
# small answers (100 bytes) from one nginx backend; the ratio to nginx (the goal: at least 1.2).
#
#   bash bench/h2.sh [BUILD_DIR]     (default build/; needs nginx, h2load, openssl, curl)
#
# Environment: DURATION (seconds per case, default 5), ROUNDS (default 3; the median counts),
# PROXY_CPUS (cores of each proxy, default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=bench/lib/standalone.sh
source "$here/lib/standalone.sh"
bench_begin h2 "${1:-$root/build}" nginx h2load openssl curl python3 taskset
proxy_cpus=${PROXY_CPUS:-4}
[ -n "${KEEP_LOG:-}" ] && trap 'cat "$work/h2load.log" >&2; cleanup' EXIT

# Cores: the backend, the proxy under test (one at a time) and the load each on their own.
read -r -a cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
need=$((2 + proxy_cpus + 2))
[ "${#cpus[@]}" -ge "$need" ] || { echo "h2 bench: needs $need cores" >&2; exit 2; }
join() { local IFS=,; echo "$*"; }
pin_backend=(taskset -c "$(join "${cpus[@]:0:2}")")
pin_proxy=(taskset -c "$(join "${cpus[@]:2:$proxy_cpus}")")
pin_load=(taskset -c "$(join "${cpus[@]:$((2 + proxy_cpus))}")")
load_threads=$(( ${#cpus[@]} - 2 - proxy_cpus ))

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -days 2 -subj /CN=localhost 2>/dev/null
chmod 644 "$work/key.pem"

backend_port=$(free_port)
mkdir -p "$work/backend"
printf '%0100d' 0 >"$work/backend/small.txt"
nginx_conf "$work/backend" 2 "access_log off;
  http2_max_requests 1000000;
  server { listen 127.0.0.1:$backend_port; root $work/backend; }"
"${pin_backend[@]}" nginx -c "$work/backend/nginx.conf" -p "$work/backend" >/dev/null 2>&1 &
pids+=($!)
wait_port "$backend_port"

nginx_port=$(free_port)
nginx_conf "$work/peer" "$proxy_cpus" "access_log off;
  http2_max_requests 1000000;
  upstream b { server 127.0.0.1:$backend_port; keepalive 512; }
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / { proxy_pass http://b; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_set_header X-Forwarded-For \$remote_addr; }
  }"
"${pin_proxy[@]}" nginx -c "$work/peer/nginx.conf" -p "$work/peer" >/dev/null 2>&1 &
pids+=($!)

quorvel_port=$(free_port)
cat >"$work/quorvel.json" <<EOF
{"listen_port": $quorvel_port, "listen_address": "127.0.0.1", "listen_backlog": 511,
 "tls_cert": "$work/cert.pem", "tls_key": "$work/key.pem", "workers": $proxy_cpus, "per_request": true,
 "backend_idle_max": 512, "http2": true, "routes": [{"target_port": $backend_port}]}
EOF
"${pin_proxy[@]}" "$program" run "$work/quorvel.json" >"$work/quorvel.log" 2>&1 &
pids+=($!)
wait_port "$nginx_port"
wait_port "$quorvel_port"

# Both answer over HTTP/2 before anything is timed.
for port in "$nginx_port" "$quorvel_port"; do
    version=$(curl -sk --http2 -o /dev/null -w '%{http_version} %{http_code}' "https://127.0.0.1:$port/small.txt")
    [ "$version" = "2 200" ] || { echo "h2 bench: port $port answered '$version'" >&2; cat "$work/quorvel.log" >&2; exit 1; }
done

# Requests per second of one h2load run; 0 when a request failed.
rate() {
    local connections=$1 threads=$load_threads
    [ "$connections" -lt "$threads" ] && threads=$connections
    shift
    "${pin_load[@]}" h2load -t "$threads" -c "$connections" -D "$duration" "$@" 2>&1 | tee -a "$work/h2load.log" | python3 -c '
import re, sys
text = sys.stdin.read()
rate = re.search(r"finished in [^,]+, ([\d.]+) req/s", text)
counts = re.search(r"requests: \d+ total, \d+ started, \d+ done, \d+ succeeded, (\d+) failed, (\d+) errored", text)
print(0 if not rate or not counts or counts.group(1) != "0" or counts.group(2) != "0" else rate.group(1))'
}

declare -A results
cases=("64x10:64 -m 10" "1x100:1 -m 100")
for round in $(seq "$rounds"); do
    for entry in "${cases[@]}"; do
        name=${entry%%:*}
        # shellcheck disable=SC2206
        args=(${entry#*:})
        # The two in turn, so that a slow moment of the machine hits both alike.
        results[$name-nginx]+=" $(rate "${args[@]}" "https://127.0.0.1:$nginx_port/small.txt")"
        results[$name-quorvel]+=" $(rate "${args[@]}" "https://127.0.0.1:$quorvel_port/small.txt")"
    done
    echo "round $round done" >&2
done

median() {
    python3 -c 'import statistics, sys; print(statistics.median(float(v) for v in sys.argv[1:]))' "$@"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
printf 'HTTP/2 over TLS, %s cores each, %s s x %s rounds, load average at the end %s\n' "$proxy_cpus" "$duration" "$rounds" "$load"
printf '%-34s %14s %14s %10s %s\n' "row" "nginx (req/s)" "quorvel (req/s)" "ratio" "goal >= 1.2"
status=0
for entry in "${cases[@]}"; do
    name=${entry%%:*}
    # shellcheck disable=SC2086
    peer=$(median ${results[$name-nginx]})
    # shellcheck disable=SC2086
    ours=$(median ${results[$name-quorvel]})
    ratio=$(python3 -c "print(f'{$ours / $peer:.2f}' if $peer > 0 else 'n/a')")
    met=$(python3 -c "print('met' if $peer > 0 and $ours / $peer >= 1.2 else 'MISSED')")
    label="${name/x/ connections x } streams, 100 B"
    printf '%-34s %14.0f %14.0f %10s %s\n' "$label" "$peer" "$ours" "$ratio" "$met"
    [ "$met" = met ] || status=1
done
exit "$status"
