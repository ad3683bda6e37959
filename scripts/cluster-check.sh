#!/usr/bin/env bash
# The scale-out check: three instances of the host program behind HAProxy in TCP mode (PROXY
# protocol v2 and health checks), in network namespaces of their own on one bridge, with the
# backends and a load generator (wrk) in namespaces of their own. It checks that the backends
# see the load generator's own address, that stopping an instance under load loses at most the
# requests in flight on it and the balancer moves its clients, that a rolling reload and a
# rolling restart lose none, and that a direct connection from an address not allowed to send
# the header is refused and counted. Nothing leaves the namespaces it creates; it removes them.
#
#   scripts/cluster-check.sh [BUILD_DIR]     (default: build/; needs root and ip netns)
#
# Exit status 0 when every check passes, 1 when one fails, 77 when it cannot run here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/standalone.sh
source "$root/bench/lib/standalone.sh"
build=${1:-$root/build}
program=$build/quorvel-proxy

skip() {
    echo "cluster-check: skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root, for network namespaces"
for tool in ip haproxy wrk nginx curl python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x "$program" ] || skip "no $program: build first"

# Every namespace and interface name starts with this, so that runs side by side and other
# users' namespaces are never touched.
prefix="qc$$"
probe="${prefix}probe"
ip netns add "$probe" 2>/dev/null || skip "ip netns does not work here"
ip netns del "$probe"

net=10.238.0
lb_ip=$net.1
backend_ip=$net.20
client_ip=$net.30
outsider_ip=$net.40
instances=(p1 p2 p3)
declare -A address=([lb]=$lb_ip [p1]=$net.11 [p2]=$net.12 [p3]=$net.13 [be]=$backend_ip [cl]=$client_ip [x]=$outsider_ip)
work=$(mktemp -d /tmp/cluster-check.XXXXXX)
declare -A pid
failures=0
made=()

cleanup() {
    set +e
    for name in "${!pid[@]}"; do
        kill -TERM "${pid[$name]}" 2>/dev/null
    done
    for name in "${!pid[@]}"; do
        wait "${pid[$name]}" 2>/dev/null
    done
    for ns in "${made[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Runs a command in namespace $1. A server started in the background is started with ip netns exec
# itself, which becomes the server, so that $! is the server's own PID.
in_ns() {
    local ns=$1
    shift
    ip netns exec "$prefix$ns" "$@"
}

check() {
    local what=$1 ok=$2
    if [ "$ok" = 1 ]; then
        echo "  ok    $what"
    else
        echo "  FAIL  $what"
        failures=$((failures + 1))
    fi
}

# Polls a command until it succeeds, every 0.1 s, for at most $1 seconds.
wait_for() {
    local seconds=$1
    shift
    local tries=$((seconds * 10))
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# ---- the network: a switch namespace holding the bridge, one veth into each other namespace ----
ip netns add "${prefix}sw"
made+=("${prefix}sw")
ip -n "${prefix}sw" link add br0 type bridge
ip -n "${prefix}sw" link set br0 up
for ns in "${!address[@]}"; do
    ip netns add "$prefix$ns"
    made+=("$prefix$ns")
    ip -n "${prefix}sw" link add "$prefix${ns}s" type veth peer name eth0 netns "$prefix$ns"
    ip -n "${prefix}sw" link set "$prefix${ns}s" master br0 up
    ip -n "$prefix$ns" addr add "${address[$ns]}/24" dev eth0
    ip -n "$prefix$ns" link set eth0 up
    ip -n "$prefix$ns" link set lo up
done

# ---- the backends: two nginx ports that answer with the X-Forwarded-For they were sent ----
nginx_conf "$work/nginx" 1 "log_format seen '\$server_port \$request_uri \$http_x_forwarded_for';
  access_log $work/nginx/access.log seen;
  server {
    listen $backend_ip:8000;
    listen $backend_ip:8001;
    location / { return 200 \"\$http_x_forwarded_for\\n\"; }
  }" "master_process off;"
ip netns exec "${prefix}be" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/nginx/out.log" 2>&1 &
pid[nginx]=$!

# ---- three instances: the threads on two, the event engine on one; the balancer alone may send the header ----
write_config() {
    local name=$1 extra=$2
    local engine=""
    [ "$name" = p2 ] && engine='"workers": 2, '
    cat >"$work/$name.json" <<EOF
{"listen_port": 8080, ${engine}"per_request": true, "proxy_protocol": true, "proxy_protocol_from": ["$lb_ip"],$extra
 "routes": [{"targets": [{"target_ip": "$backend_ip", "target_port": 8000}, {"target_ip": "$backend_ip", "target_port": 8001}]}]}
EOF
}

start_instance() {
    local name=$1
    ip netns exec "$prefix$name" "$program" run "$work/$name.json" --admin 127.0.0.1:9180 >>"$work/$name.log" 2>&1 &
    pid[$name]=$!
}

# A number of an instance's status report.
status_of() {
    local name=$1 key=$2
    in_ns "$name" curl -s --max-time 2 http://127.0.0.1:9180/status |
        python3 -c "import json,sys; print(json.load(sys.stdin).get('$key', -1))"
}

instance_running() {
    [ "$(status_of "$1" running)" = 1 ]
}

instance_idle() {
    [ "$(status_of "$1" active_connections)" = 0 ]
}

for name in "${instances[@]}"; do
    write_config "$name" ""
    start_instance "$name"
done

# ---- the balancer: HAProxy in TCP mode, PROXY v2 to each instance, HTTP health checks through it ----
cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 4000
  stats socket $work/haproxy.sock level admin
defaults
  mode tcp
  timeout connect 2s
  timeout client 30s
  timeout server 30s
  retries 3
  option redispatch
frontend web
  bind $lb_ip:80
  default_backend proxies
backend proxies
  balance roundrobin
  option httpchk
  http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host cluster
  default-server send-proxy-v2 check check-send-proxy inter 200 fall 2 rise 2
  server p1 ${address[p1]}:8080
  server p2 ${address[p2]}:8080
  server p3 ${address[p3]}:8080
EOF
ip netns exec "${prefix}lb" haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pid[haproxy]=$!

# A command on HAProxy's runtime socket; its answer on standard output.
haproxy_command() {
    python3 - "$work/haproxy.sock" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(2)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    out += chunk
print(out.decode(), end="")
EOF
}

# The balancer's view of a server: UP, DOWN, MAINT...
server_state() {
    haproxy_command "show stat" | awk -F, -v name="$1" '$1 == "proxies" && $2 == name { print $18 }'
}

server_is() {
    [ "$(server_state "$1")" = "$2" ]
}

# wrk in the client namespace for $1 seconds over $2 connections, the rest its own flags; prints
# "completed lost rate" (lost: socket errors and answers other than 2xx or 3xx).
load() {
    local seconds=$1 connections=$2
    shift 2
    in_ns cl wrk -t2 -c"$connections" -d"${seconds}s" "$@" "http://$lb_ip/" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
done = re.search(r"(\d+) requests in", text)
errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
lost = (sum(int(n) for n in errors.groups()) if errors else 0) + (int(non2xx.group(1)) if non2xx else 0)
print(done.group(1) if done else -1, lost, rate.group(1) if rate else 0)
if lost:
    print("\n".join(line for line in text.splitlines() if "errors" in line or "Non-2xx" in line), file=sys.stderr)'
}

echo "cluster-check: namespaces ${prefix}*, balancer $lb_ip, instances ${address[p1]} ${address[p2]} ${address[p3]}, backends $backend_ip, client $client_ip"
all_up=1
for name in "${instances[@]}"; do
    wait_for 10 instance_running "$name" || all_up=0
    wait_for 10 server_is "$name" UP || all_up=0
done
check "three instances running, the balancer's health checks see all three UP" "$all_up"
[ "$all_up" = 1 ] || { tail -n 5 "$work"/*.log; exit 1; }

echo "== the client's own address"
seen=$(in_ns cl curl -s --max-time 5 -H 'X-Forwarded-For: 6.6.6.6' "http://$lb_ip/")
check "a request through the balancer: the backend saw X-Forwarded-For '$seen' (the client is $client_ip)" \
    "$([ "$seen" = "$client_ip" ] && echo 1 || echo 0)"

echo "== a direct connection from an address not in proxy_protocol_from"
refused_before=$(status_of p1 proxy_protocol_refused)
read -r code bytes < <(in_ns x curl -s -o /dev/null -w '%{http_code} %{size_download}\n' --max-time 5 "http://${address[p1]}:8080/" || true)
refused_after=$(status_of p1 proxy_protocol_refused)
check "from $outsider_ip: closed without a byte (HTTP code $code, $bytes bytes), p1's proxy_protocol_refused $refused_before -> $refused_after" \
    "$([ "$code" = 000 ] && [ "$bytes" = 0 ] && [ "$refused_after" = $((refused_before + 1)) ] && echo 1 || echo 0)"

echo "== keep-alive load over the three"
read -r done lost rate < <(load 5 48)
spread=""
for name in "${instances[@]}"; do
    spread="$spread $name=$(status_of "$name" total_connections)"
done
check "wrk 48 connections 5 s: $done requests ($rate/s), $lost lost; connections per instance:$spread" \
    "$([ "$lost" = 0 ] && [ "$done" -gt 0 ] && echo 1 || echo 0)"

echo "== a rolling reload under load (SIGHUP to each instance in turn, --check first)"
checked=1
for name in "${instances[@]}"; do
    write_config "$name" ' "idle_timeout_ms": 30000,'
    "$program" --check "$work/$name.json" >>"$work/check.log" 2>&1 || checked=0
done
check "--check passes for every new configuration" "$checked"
load 9 48 >"$work/reload.load" &
load_pid=$!
sleep 1.5
for name in "${instances[@]}"; do
    kill -HUP "${pid[$name]}"
    sleep 2
done
wait "$load_pid"
read -r done lost rate <"$work/reload.load"
reloaded=0
for name in "${instances[@]}"; do
    grep -q 'reloaded' "$work/$name.log" && reloaded=$((reloaded + 1))
done
check "wrk 48 connections through three reloads: $done requests, $lost lost; $reloaded of 3 said reloaded" \
    "$([ "$lost" = 0 ] && [ "$done" -gt 0 ] && [ "$reloaded" = 3 ] && echo 1 || echo 0)"

refused_total=0
for name in "${instances[@]}"; do
    refused_total=$((refused_total + $(status_of "$name" proxy_protocol_refused)))
done
check "refused so far on all three: $refused_total (the one direct connection; the balancer's connections and checks all passed)" \
    "$([ "$refused_total" = 1 ] && echo 1 || echo 0)"

echo "== stopping one instance under load"
load 8 48 >"$work/stop.load" &
load_pid=$!
sleep 3
in_flight=$(status_of p2 active_connections)
kill -TERM "${pid[p2]}"
wait "${pid[p2]}" || true
unset 'pid[p2]'
wait "$load_pid"
read -r done lost rate <"$work/stop.load"
down=0
wait_for 5 server_is p2 DOWN && down=1
check "SIGTERM to p2 with $in_flight client connections open on it: $done requests, $lost lost (at most one in flight per connection on p2); the balancer marked it DOWN" \
    "$([ "$lost" -le "$in_flight" ] && [ "$down" = 1 ] && echo 1 || echo 0)"
read -r done lost rate < <(load 3 48)
check "with p2 gone the balancer moved its clients: $done requests, $lost lost" \
    "$([ "$lost" = 0 ] && [ "$done" -gt 0 ] && echo 1 || echo 0)"
start_instance p2
back=0
wait_for 10 instance_running p2 && wait_for 10 server_is p2 UP && back=1
check "p2 started again and the balancer sees it UP" "$back"

echo "== a rolling restart under load (each instance out of the balancer, drained, restarted, back in)"
# New connections only: a kept-alive connection ends with the instance it is on, which a real
# client meets by opening another one; wrk would count its request in flight as lost.
load 14 48 -H "Connection: close" >"$work/restart.load" &
load_pid=$!
sleep 1
restarted=0
for name in "${instances[@]}"; do
    haproxy_command "set server proxies/$name state maint" >/dev/null
    # Its last client connections end: nothing is in flight on it any more.
    wait_for 5 instance_idle "$name" || echo "  ($name still has $(status_of "$name" active_connections) client connections after 5 s out of the balancer)"
    kill -TERM "${pid[$name]}"
    wait "${pid[$name]}" || true
    start_instance "$name"
    wait_for 10 instance_running "$name" || continue
    haproxy_command "set server proxies/$name state ready" >/dev/null
    wait_for 10 server_is "$name" UP && restarted=$((restarted + 1))
done
wait "$load_pid"
read -r done lost rate <"$work/restart.load"
check "wrk 48 connections, one request each, through three restarts: $done requests ($rate/s), $lost lost; $restarted of 3 back UP" \
    "$([ "$lost" = 0 ] && [ "$done" -gt 0 ] && [ "$restarted" = 3 ] && echo 1 || echo 0)"

echo "== what the backends saw"
read -r requests others < <(awk -v client="$client_ip" '$2 == "/" { n++; if ($3 != client) o++ } END { print n + 0, o + 0 }' "$work/nginx/access.log")
check "$requests requests for / at the backends, $others with an X-Forwarded-For other than $client_ip" \
    "$([ "$requests" -gt 0 ] && [ "$others" = 0 ] && echo 1 || echo 0)"

if [ "$failures" -gt 0 ]; then
    echo "cluster-check: $failures check(s) FAILED"
    exit 1
fi
echo "cluster-check: all checks passed"
