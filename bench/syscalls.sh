#!/usr/bin/env bash
# System calls per kept-alive request: this proxy on its event engine in the per-request mode
# (workers = proxy cores, backend reuse on) and nginx as a reverse proxy with an upstream
# keep-alive pool, both in front of one nginx backend, counted the same way. perf counts every
# system call the proxy's processes enter (the raw_syscalls tracepoint, and the calls of the
# request path by name) while wrk sends small requests over 64 kept-alive connections; the
# figures are those counts divided by the requests wrk had answered.
#
#   bash bench/syscalls.sh [BUILD_DIR]     (default build/; needs nginx, wrk, perf; as root)
#
# Environment: DURATION (seconds of load per peer, default 5), PROXY_CPUS (cores of each proxy,
# default 4), CONNECTIONS (default 64).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
program=$build/quorvel-proxy
duration=${DURATION:-5}
proxy_cpus=${PROXY_CPUS:-4}
connections=${CONNECTIONS:-64}
for tool in nginx wrk perf python3 taskset curl; do
    command -v "$tool" >/dev/null || { echo "syscalls bench: $tool is missing" >&2; exit 2; }
done
[ -x "$program" ] || { echo "syscalls bench: no $program: build first" >&2; exit 2; }

work=$(mktemp -d /tmp/syscalls-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Cores: the backend, the proxy under test (one at a time) and the load each on their own.
read -r -a cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
need=$((2 + proxy_cpus + 2))
[ "${#cpus[@]}" -ge "$need" ] || { echo "syscalls bench: needs $need cores" >&2; exit 2; }
join() { local IFS=,; echo "$*"; }
pin_backend=(taskset -c "$(join "${cpus[@]:0:2}")")
pin_proxy=(taskset -c "$(join "${cpus[@]:2:$proxy_cpus}")")
pin_load=(taskset -c "$(join "${cpus[@]:$((2 + proxy_cpus))}")")
load_threads=$(( ${#cpus[@]} - 2 - proxy_cpus ))
[ "$load_threads" -gt 4 ] && load_threads=4

# The tracepoints must be there, and readable for this user.
perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1 ||
    { echo "syscalls bench: perf cannot count system calls here (root, tracefs)" >&2; exit 2; }

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "syscalls bench: nothing listens on $1" >&2
    exit 2
}

nginx_conf() {
    local dir=$1 workers=$2 server=$3
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  $server
}
EOF
}

backend_port=$(free_port)
mkdir -p "$work/backend"
printf '%0100d' 0 >"$work/backend/small.txt"
nginx_conf "$work/backend" 2 "server { listen 127.0.0.1:$backend_port backlog=4096; root $work/backend; }"
"${pin_backend[@]}" nginx -c "$work/backend/nginx.conf" -p "$work/backend" >/dev/null 2>&1 &
pids+=($!)
wait_port "$backend_port"

# nginx as bench/run.sh sets it up: HTTP/1.1 upstream keep-alive of 512, the same forwarding.
nginx_port=$(free_port)
nginx_conf "$work/peer" "$proxy_cpus" "upstream b { server 127.0.0.1:$backend_port; keepalive 512; keepalive_requests 100000000; }
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / { proxy_pass http://b; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_set_header Host \$http_host; proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; }
  }"
"${pin_proxy[@]}" nginx -c "$work/peer/nginx.conf" -p "$work/peer" >/dev/null 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")

quorvel_port=$(free_port)
cat >"$work/quorvel.json" <<EOF
{"listen_port": $quorvel_port, "listen_address": "127.0.0.1", "listen_backlog": 511, "workers": $proxy_cpus,
 "per_request": true, "backend_idle_max": 512, "routes": [{"target_port": $backend_port}]}
EOF
"${pin_proxy[@]}" "$program" run "$work/quorvel.json" >"$work/quorvel.log" 2>&1 &
quorvel_pid=$!
pids+=("$quorvel_pid")
wait_port "$nginx_port"
wait_port "$quorvel_port"

for port in "$nginx_port" "$quorvel_port"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/small.txt")
    [ "$code" = 200 ] || { echo "syscalls bench: port $port answered $code" >&2; cat "$work/quorvel.log" >&2; exit 1; }
done

# The processes that serve a peer's requests: nginx's workers, the proxy's one process.
serving_pids() {
    if [ "$1" = nginx ]; then
        pgrep -P "$nginx_pid" | paste -sd,
    else
        echo "$quorvel_pid"
    fi
}

# The calls of the request path by name; the rest count in the total only.
named="read recvfrom readv write sendto writev sendmsg recvmsg epoll_wait epoll_pwait epoll_ctl poll ppoll"
events="-e raw_syscalls:sys_enter"
for call in $named; do
    events="$events -e syscalls:sys_enter_$call"
done

# Warms the peer's backend connections, then counts while wrk runs; prints "requests" then one
# line per counted event: "count event".
measure() {
    local peer=$1 port=$2 pid_list
    "${pin_load[@]}" wrk -t "$load_threads" -c "$connections" -d 1 "http://127.0.0.1:$port/small.txt" >/dev/null 2>&1
    pid_list=$(serving_pids "$peer")
    # shellcheck disable=SC2086
    perf stat -x, $events -p "$pid_list" -o "$work/perf-$peer.csv" -- sleep $((duration + 1)) 2>/dev/null &
    local perf_pid=$!
    sleep 0.5
    "${pin_load[@]}" wrk -t "$load_threads" -c "$connections" -d "$duration" "http://127.0.0.1:$port/small.txt" \
        >"$work/wrk-$peer.out" 2>&1
    wait "$perf_pid"
    awk '/requests in/ {print $1}' "$work/wrk-$peer.out"
    awk -F, '/sys_enter/ {sub(/^.*:/, "", $3); print $1, $3}' "$work/perf-$peer.csv"
}

report() {
    python3 - "$@" <<'PY'
import sys
named = ["recv/read", "send/write", "epoll_wait", "epoll_ctl", "poll"]
groups = {
    "recv/read": ["read", "recvfrom", "readv", "recvmsg"],
    "send/write": ["write", "sendto", "writev", "sendmsg"],
    "epoll_wait": ["epoll_wait", "epoll_pwait"],
    "epoll_ctl": ["epoll_ctl"],
    "poll": ["poll", "ppoll"],
}
rows = []
for path in sys.argv[1:]:
    peer = path.rsplit("-", 1)[1].split(".")[0]
    lines = open(path).read().split("\n")
    requests = int(lines[0].strip() or 0)
    counts = {}
    for line in lines[1:]:
        if line.strip():
            value, name = line.split()
            counts[name.replace("sys_enter_", "")] = int(value) if value.isdigit() else 0
    total = counts.get("raw_syscalls:sys_enter", counts.get("sys_enter", 0))
    if requests == 0:
        rows.append((peer, requests, ["n/a"] * (len(named) + 2)))
        continue
    cells = [f"{total / requests:.2f}"]
    named_total = 0
    for group in named:
        calls = sum(counts.get(c, 0) for c in groups[group])
        named_total += calls
        cells.append(f"{calls / requests:.2f}")
    cells.append(f"{(total - named_total) / requests:.2f}")
    rows.append((peer, requests, cells))
print(f"{'peer':10} {'requests':>10} {'all calls':>10} " + " ".join(f"{n:>11}" for n in named + ["other"]))
for peer, requests, cells in rows:
    print(f"{peer:10} {requests:>10} {cells[0]:>10} " + " ".join(f"{c:>11}" for c in cells[1:]))
PY
}

measure nginx "$nginx_port" >"$work/count-nginx.txt"
measure quorvel "$quorvel_port" >"$work/count-quorvel.txt"
load=$(cut -d' ' -f1-3 /proc/loadavg)
printf 'System calls per kept-alive request (%s connections, 100 B answers, %s s, %s cores each), load average %s\n' \
    "$connections" "$duration" "$proxy_cpus" "$load"
report "$work/count-nginx.txt" "$work/count-quorvel.txt"
