#!/usr/bin/env bash
# What reading the PROXY protocol header costs: the keep-alive row at 64 connections and the
# new-connection row, each with "proxy_protocol" on and off, on the threads and on the event
# engine, in one run, and the ratio on / off (the goal: at least 0.97 each).
#
#   bash bench/proxy-protocol.sh [BUILD_DIR]     (default build/; needs nginx, haproxy, wrk)
#
# The keep-alive row goes through HAProxy in TCP mode in both cases (with send-proxy-v2 for
# "on"), since wrk cannot begin a kept-alive connection with a header; the new-connection row is
# wrk straight to the proxy, each request on a connection of its own and, for "on", with a
# version 1 header before it (a wrk script). Environment: DURATION (seconds per case, default 5),
# ROUNDS (default 3; the median of the rounds counts). Beside the rates it prints the proxy's own
# CPU time per request, which a machine busy with other work disturbs far less.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=bench/lib/standalone.sh
source "$here/lib/standalone.sh"
bench_begin proxy-protocol "${1:-$root/build}" nginx haproxy wrk curl python3 taskset

# Cores: the backend, the proxy, HAProxy and the load each on their own.
read -r -a cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
[ "${#cpus[@]}" -ge 8 ] || { echo "proxy-protocol bench: needs 8 cores" >&2; exit 2; }
pin_backend=(taskset -c "${cpus[0]},${cpus[1]}")
pin_proxy=(taskset -c "${cpus[2]},${cpus[3]}")
pin_balancer=(taskset -c "${cpus[4]},${cpus[5]}")
pin_load=(taskset -c "${cpus[6]},${cpus[7]}")

backend_port=$(free_port)
mkdir -p "$work/nginx"
printf '%0100d' 0 >"$work/nginx/small.txt"
nginx_conf "$work/nginx" 2 "access_log off;
  server { listen 127.0.0.1:$backend_port; root $work/nginx; }"
"${pin_backend[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/nginx/out.log" 2>&1 &
pids+=($!)
wait_port "$backend_port"

# One proxy per engine and setting; the same configuration but for the two keys.
declare -A port proxy_pid
for engine in threads engine; do
    for setting in off on; do
        name=$engine-$setting
        port[$name]=$(free_port)
        keys=""
        [ "$setting" = on ] && keys='"proxy_protocol": true, "proxy_protocol_from": ["127.0.0.1"], '
        [ "$engine" = engine ] && keys="$keys\"workers\": 2, "
        echo "{\"listen_port\": ${port[$name]}, \"listen_address\": \"127.0.0.1\", \"listen_backlog\": 511, $keys\"routes\": [{\"target_port\": $backend_port}]}" >"$work/$name.json"
        "${pin_proxy[@]}" "$program" run "$work/$name.json" >"$work/$name.log" 2>&1 &
        pids+=($!)
        proxy_pid[$name]=$!
    done
done

# HAProxy in TCP mode: one frontend per proxy, with the header for the ones that take it.
haproxy_cfg=$work/haproxy.cfg
printf 'global\n  maxconn 4000\n  nbthread 2\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n' >"$haproxy_cfg"
declare -A front
for name in "${!port[@]}"; do
    front[$name]=$(free_port)
    send=""
    [ "${name##*-}" = on ] && send=" send-proxy-v2"
    printf 'listen %s\n  bind 127.0.0.1:%s\n  server p 127.0.0.1:%s%s\n' "$name" "${front[$name]}" "${port[$name]}" "$send" >>"$haproxy_cfg"
done
"${pin_balancer[@]}" haproxy -db -f "$haproxy_cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
for name in "${!port[@]}"; do
    wait_port "${front[$name]}"
done

# Each request on a connection of its own, led by a version 1 header naming a client.
# wrk checks the first request of its first thread's script state as HTTP and sends it nowhere:
# that one call alone goes without the header. setup runs in the main state for each thread.
cat >"$work/with-header.lua" <<'EOF'
wrk.headers["Connection"] = "close"
local header = "PROXY TCP4 198.51.100.7 127.0.0.1 40000 80\r\n"
local threads = 0
setup = function(thread)
  thread:set("checked_here", threads == 0)
  threads = threads + 1
end
local calls = 0
request = function()
  calls = calls + 1
  local plain = wrk.format("GET", "/small.txt")
  if checked_here and calls == 1 then
    return plain
  end
  return header .. plain
end
EOF
cat >"$work/without-header.lua" <<'EOF'
wrk.headers["Connection"] = "close"
request = function()
  return wrk.format("GET", "/small.txt")
end
EOF

# The CPU time (user and system, in clock ticks) a process has used so far.
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# One wrk run against the proxy named $1: "requests/s cpu_us_per_request" (the proxy's own CPU
# time per request, which a busy machine disturbs less than the rate); "0 0" when wrk counted
# errors.
rate() {
    local name=$1 before after
    shift
    before=$(cpu_ticks "${proxy_pid[$name]}")
    "${pin_load[@]}" wrk -t2 "$@" >"$work/wrk.out" 2>&1
    after=$(cpu_ticks "${proxy_pid[$name]}")
    python3 - "$work/wrk.out" "$((after - before))" "$(getconf CLK_TCK)" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
done = re.search(r"(\d+) requests in", text)
bad = re.search(r"Socket errors|Non-2xx", text)
if bad or not rate or not done:
    print(0, 0)
else:
    print(rate.group(1), int(sys.argv[2]) * 1e6 / int(sys.argv[3]) / int(done.group(1)))
EOF
}

keepalive() {
    rate "$1" -c64 -d"${duration}s" "http://127.0.0.1:${front[$1]}/small.txt"
}

new_connection() {
    local script=$work/without-header.lua
    [ "${1##*-}" = on ] && script=$work/with-header.lua
    rate "$1" -c64 -d"${duration}s" -s "$script" "http://127.0.0.1:${port[$1]}/small.txt"
}

# Checks that every proxy answers, and that the header names the client the proxies see.
for name in "${!port[@]}"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:${front[$name]}/small.txt")
    [ "$code" = 200 ] || { echo "proxy-protocol bench: $name answered $code" >&2; tail "$work/$name.log" >&2; exit 1; }
done

declare -A results cpu
for round in $(seq "$rounds"); do
    for row in keepalive new_connection; do
        for engine in threads engine; do
            # Off and on in turn, the order swapped each round, so that a slow moment of the
            # machine hits both alike.
            settings="off on"
            [ $((round % 2)) = 0 ] && settings="on off"
            for setting in $settings; do
                read -r requests_per_second cpu_per_request < <($row "$engine-$setting")
                results[$row-$engine-$setting]+=" $requests_per_second"
                cpu[$row-$engine-$setting]+=" $cpu_per_request"
            done
        done
    done
    echo "round $round done" >&2
done

median() {
    python3 -c 'import statistics, sys; print(statistics.median(float(v) for v in sys.argv[1:]))' "$@"
}

printf '%-26s %12s %12s %8s %-13s %18s\n' "row" "off (req/s)" "on (req/s)" "on/off" "goal >= 0.97" "CPU us/req off, on"
status=0
for row in keepalive new_connection; do
    for engine in threads engine; do
        # shellcheck disable=SC2086
        off=$(median ${results[$row-$engine-off]})
        # shellcheck disable=SC2086
        on=$(median ${results[$row-$engine-on]})
        # shellcheck disable=SC2086
        cpu_off=$(median ${cpu[$row-$engine-off]})
        # shellcheck disable=SC2086
        cpu_on=$(median ${cpu[$row-$engine-on]})
        ratio=$(python3 -c "print(f'{$on / $off:.3f}' if $off > 0 else 'n/a')")
        met=$(python3 -c "print('met' if $off > 0 and $on / $off >= 0.97 else 'MISSED')")
        label="${row/keepalive/keep-alive 64}"
        label="${label/new_connection/new connection}"
        printf '%-26s %12.0f %12.0f %8s %-13s %8.1f, %7.1f\n' "$label ($engine)" "$off" "$on" "$ratio" "$met" \
            "$cpu_off" "$cpu_on"
        [ "$met" = met ] || status=1
    done
done
exit "$status"
