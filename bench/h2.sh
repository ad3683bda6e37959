#!/usr/bin/env bash
# HTTP/2 to clients against nginx with http2, both over TLS (ECDSA P-256) on the same cores in
# one run, with h2load: 64 connections x 10 concurrent streams and 1 connection x 100 streams,
# small answers (100 bytes) from one nginx backend; the ratio to nginx (the goal: at least 1.2).
# Then the other goals, each a ratio within this run: one 64 MiB download over one connection
# against the TLS library's own record rate for the suite that connection used
# (bench/tls_capacity.c on one of the proxy's cores; goal at least 0.8), the memory of an idle
# HTTP/2 TLS connection against an idle HTTP/1.1 TLS one (fresh processes; goal at most 1.5),
# and the proxy's CPU per byte for each flood against a well-behaved client at the same byte
# rate (bench/lib/h2_flood.py; goal at most 1.0).
#
#   bash bench/h2.sh [BUILD_DIR]     (default build/; needs nginx, h2load, openssl, curl, and
#                                     Debian's python3-h2 for the floods)
#
# Environment: DURATION (seconds per rate case, default 5), ROUNDS (default 3; the median
# counts), PROXY_CPUS (cores of each proxy, default 4), IDLE_CONNECTIONS (default 1000),
# FLOOD_RATE (bytes a second, default 131072), FLOOD_SECONDS (per flood case, default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
# shellcheck source=bench/lib/standalone.sh
source "$here/lib/standalone.sh"
bench_begin h2 "$build" nginx h2load openssl curl python3 taskset
capacity=$build/bench/quorvel_tls_capacity
proxy_cpus=${PROXY_CPUS:-4}
idle_count=${IDLE_CONNECTIONS:-1000}
flood_rate=${FLOOD_RATE:-131072}
flood_seconds=${FLOOD_SECONDS:-4}
[ -x "$capacity" ] || { echo "h2 bench: no $capacity: build first" >&2; exit 2; }
/usr/bin/python3 -c 'import hpack' 2>/dev/null || { echo "h2 bench: Debian's python3-h2 is missing" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"
[ -n "${KEEP_LOG:-}" ] && trap 'cat "$work/h2load.log" >&2; cleanup' EXIT

# Cores: the backend, the proxy under test (one at a time) and the load each on their own.
read -r -a cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
need=$((2 + proxy_cpus + 2))
[ "${#cpus[@]}" -ge "$need" ] || { echo "h2 bench: needs $need cores" >&2; exit 2; }
join() { local IFS=,; echo "$*"; }
pin_backend=(taskset -c "$(join "${cpus[@]:0:2}")")
pin_proxy=(taskset -c "$(join "${cpus[@]:2:$proxy_cpus}")")
pin_capacity=(taskset -c "${cpus[2]}")
pin_load=(taskset -c "$(join "${cpus[@]:$((2 + proxy_cpus))}")")
load_threads=$(( ${#cpus[@]} - 2 - proxy_cpus ))
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Stops one process this script started, by its PID.
stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -days 2 -subj /CN=localhost 2>/dev/null
chmod 644 "$work/key.pem"
# The capacity program also times RSA handshakes; only its record rates count here.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa-key.pem" -out "$work/rsa-cert.pem" \
    -days 2 -subj /CN=localhost 2>/dev/null

backend_port=$(free_port)
mkdir -p "$work/backend"
printf '%0100d' 0 >"$work/backend/small.txt"
head -c $((64 << 20)) /dev/urandom >"$work/backend/big.bin"
nginx_conf "$work/backend" 2 "access_log off;
  http2_max_requests 1000000;
  server { listen 127.0.0.1:$backend_port; root $work/backend; sendfile on; }"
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
                 proxy_set_header X-Forwarded-For \$remote_addr; proxy_max_temp_file_size 0; }
  }"
"${pin_proxy[@]}" nginx -c "$work/peer/nginx.conf" -p "$work/peer" >/dev/null 2>&1 &
pids+=($!)

# This proxy's configuration for port $2 into $1: TLS, or plain with "plain" as $3.
quorvel_conf() {
    local tls="\"tls_cert\": \"$work/cert.pem\", \"tls_key\": \"$work/key.pem\","
    [ "${3:-}" = plain ] && tls=""
    cat >"$1" <<EOF
{"listen_port": $2, "listen_address": "127.0.0.1", "listen_backlog": 511, $tls
 "workers": $proxy_cpus, "per_request": true, "backend_idle_max": 512, "http2": true,
 "routes": [{"target_port": $backend_port}]}
EOF
}

# Starts this proxy on the proxy cores with configuration $1; its PID in $started.
start_quorvel() {
    "${pin_proxy[@]}" "$program" run "$1" >>"$work/quorvel.log" 2>&1 &
    started=$!
    pids+=("$started")
}

quorvel_port=$(free_port)
quorvel_conf "$work/quorvel.json" "$quorvel_port"
start_quorvel "$work/quorvel.json"
wait_port "$nginx_port"
wait_port "$quorvel_port"

# Both answer over HTTP/2 before anything is timed, the large file whole.
sum=$(sha256sum <"$work/backend/big.bin")
for port in "$nginx_port" "$quorvel_port"; do
    version=$(curl -sk --http2 -o /dev/null -w '%{http_version} %{http_code}' "https://127.0.0.1:$port/small.txt")
    [ "$version" = "2 200" ] || { echo "h2 bench: port $port answered '$version'" >&2; cat "$work/quorvel.log" >&2; exit 1; }
    got=$(curl -sk --http2 "https://127.0.0.1:$port/big.bin" | sha256sum)
    [ "$got" = "$sum" ] || { echo "h2 bench: port $port changed the large file" >&2; exit 1; }
done

median() {
    python3 -c 'import statistics, sys; print(statistics.median(float(v) for v in sys.argv[1:]))' "$@"
}

# ---- idle memory: a fresh process for each protocol, N connections held after one answer ----

# KiB per idle connection of a fresh process: $1 is idle_clients.py's mode (tls or h2).
idle_kib() {
    local port config ready=$work/idle.ready base rss held failed holder
    port=$(free_port)
    config=$work/idle-$1.json
    quorvel_conf "$config" "$port"
    start_quorvel "$config"
    local proxy=$started
    wait_port "$port"
    base=$(awk '/^VmRSS:/ {print $2}' "/proc/$proxy/status")
    rm -f "$ready"
    "${pin_load[@]}" python3 "$here/lib/idle_clients.py" "$port" "$idle_count" "$ready" 120 "$1" >"$work/idle.log" 2>&1 &
    holder=$!
    pids+=("$holder")
    for _ in $(seq 1200); do
        [ -f "$ready" ] && break
        sleep 0.1
    done
    [ -f "$ready" ] || { echo "h2 bench: the idle clients ($1) did not settle" >&2; cat "$work/idle.log" >&2; exit 2; }
    read -r _ held _ failed <"$ready"
    [ "$failed" -eq 0 ] && [ "$held" -gt 0 ] || { echo "h2 bench: $failed idle connections ($1) failed" >&2; exit 1; }
    sleep 0.5
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$proxy/status")
    stop_pid "$holder"
    stop_pid "$proxy"
    python3 -c "print(f'{($rss - $base) / $held:.1f}')"
}

idle_h1=$(idle_kib tls)
idle_h2=$(idle_kib h2)
echo "idle connections done" >&2

# ---- requests per second, the two proxies in turn ----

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

# MB/s (10^6 bytes) of one 64 MiB download over one connection, and the suite it used; "0 -"
# when it failed.
download() {
    "${pin_load[@]}" h2load -n1 -c1 -m1 "$1" 2>&1 | tee -a "$work/h2load.log" | python3 -c '
import re, sys
text = sys.stdin.read()
done = re.search(r"finished in ([\d.]+)(us|ms|s),", text)
ok = re.search(r"requests: 1 total, 1 started, 1 done, 1 succeeded", text)
cipher = re.search(r"Cipher: (\S+)", text)
scale = {"us": 1e-6, "ms": 1e-3, "s": 1.0}
if not done or not ok or not cipher:
    print("0 -")
else:
    print(f"{(64 << 20) / (float(done.group(1)) * scale[done.group(2)]) / 1e6:.1f} {cipher.group(1)}")'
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
    for peer in nginx quorvel; do
        port=nginx_port
        [ "$peer" = quorvel ] && port=quorvel_port
        read -r mbps suite < <(download "https://127.0.0.1:${!port}/big.bin")
        results[download-$peer]+=" $mbps"
        [ "$peer" = quorvel ] && download_suite=$suite
    done
    echo "round $round done" >&2
done

# ---- the TLS library's record rate on one of the proxy's cores, all proxies idle ----

declare -A library
while read -r key value; do
    library[$key]=$value
done < <("${pin_capacity[@]}" "$capacity" "$work/cert.pem" "$work/key.pem" "$work/rsa-cert.pem" "$work/rsa-key.pem" 1)
case $download_suite in
    TLS_AES_256_GCM_SHA384) aead=${library[records_aes256gcm_mbps]} ;;
    TLS_AES_128_GCM_SHA256) aead=${library[records_aes128gcm_mbps]} ;;
    TLS_CHACHA20_POLY1305_SHA256) aead=${library[records_chacha20_mbps]} ;;
    *) aead=0 ;;
esac

# ---- floods against a well-behaved client, on a plain port of a process of their own ----

flood_port=$(free_port)
quorvel_conf "$work/flood.json" "$flood_port" plain
start_quorvel "$work/flood.json"
flood_pid=$started
wait_port "$flood_port"
"${pin_load[@]}" /usr/bin/python3 "$here/lib/h2_flood.py" "$flood_port" "$flood_pid" "$flood_rate" "$flood_seconds" \
    >"$work/flood.out"
stop_pid "$flood_pid"

# ---- the table ----

load=$(cut -d' ' -f1-3 /proc/loadavg)
printf 'HTTP/2 over TLS, %s cores each, %s s x %s rounds, load average at the start %s, at the end %s\n' \
    "$proxy_cpus" "$duration" "$rounds" "$load_start" "$load"
printf '%-34s %14s %14s %10s %s\n' "row" "nginx (req/s)" "quorvel (req/s)" "ratio" "goal >= 1.2"
status=0
verdict() {
    python3 -c "print('met' if $1 else 'MISSED')"
}
for entry in "${cases[@]}"; do
    name=${entry%%:*}
    # shellcheck disable=SC2086
    peer=$(median ${results[$name-nginx]})
    # shellcheck disable=SC2086
    ours=$(median ${results[$name-quorvel]})
    ratio=$(python3 -c "print(f'{$ours / $peer:.2f}' if $peer > 0 else 'n/a')")
    met=$(verdict "$peer > 0 and $ours / $peer >= 1.2")
    label="${name/x/ connections x } streams, 100 B"
    printf '%-34s %14.0f %14.0f %10s %s\n' "$label" "$peer" "$ours" "$ratio" "$met"
    [ "$met" = met ] || status=1
done

# shellcheck disable=SC2086
peer=$(median ${results[download-nginx]})
# shellcheck disable=SC2086
ours=$(median ${results[download-quorvel]})
ratio=$(python3 -c "print(f'{$ours / $aead:.2f}' if $aead > 0 else 'n/a')")
met=$(verdict "$aead > 0 and $ours / $aead >= 0.8")
[ "$met" = met ] || status=1
printf '\none 64 MiB download, one connection (%s): nginx %.0f MB/s, quorvel %.0f MB/s; the library'"'"'s record rate %s MB/s on one core\n' \
    "$download_suite" "$peer" "$ours" "$aead"
printf '%-34s %10s %s\n' "quorvel / record rate" "$ratio" "goal >= 0.8: $met"

ratio=$(python3 -c "print(f'{$idle_h2 / $idle_h1:.2f}' if $idle_h1 > 0 else 'n/a')")
met=$(verdict "$idle_h1 > 0 and $idle_h2 / $idle_h1 <= 1.5")
[ "$met" = met ] || status=1
printf '\n%s idle TLS connections, fresh processes: HTTP/1.1 %s KiB each, HTTP/2 %s KiB each\n' "$idle_count" "$idle_h1" "$idle_h2"
printf '%-34s %10s %s\n' "HTTP/2 / HTTP/1.1" "$ratio" "goal <= 1.5: $met"

printf '\nfloods at %s bytes/s for %s s each, plain HTTP/2: the CPU per byte against the well-behaved client\n' \
    "$flood_rate" "$flood_seconds"
printf '%-34s %12s %10s %10s %s\n' "case" "bytes sent" "CPU (ms)" "ratio" "goal <= 1.0"
first=1
while IFS=$'\t' read -r name sent cpu ratio; do
    if [ "$first" = 1 ]; then
        printf '%-34s %12s %10s %10s\n' "$name" "$sent" "$cpu" "1.00"
        first=0
        continue
    fi
    met=$(verdict "$ratio <= 1.0")
    [ "$met" = met ] || status=1
    printf '%-34s %12s %10s %10s %s\n' "$name" "$sent" "$cpu" "$ratio" "$met"
done <"$work/flood.out"
exit "$status"
