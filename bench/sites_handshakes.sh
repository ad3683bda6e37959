#!/usr/bin/env bash
# Full TLS handshakes per second of the proxy with one site and with 64 sites configured, in one
# run on one machine, and their ratio (the goal: at least 0.95); with the resident memory of each
# host process, whose difference is what 63 more certificates cost.
#
# Usage: bash bench/sites_handshakes.sh [BUILD_DIR]      (default: build/, built with its bench/)
# Environment: KEY=ec|rsa (default ec; the sites' key type), DURATION seconds per case (10),
# ROUNDS (5, alternating the two peers; medians are compared), LOAD wrk processes (4),
# PROXY_CPUS cores of each proxy (2), first CPU of the load: LOAD_CPU (PROXY_CPUS).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
key=${KEY:-ec}
duration=${DURATION:-10}
rounds=${ROUNDS:-5}
load=${LOAD:-4}
proxy_cpus=${PROXY_CPUS:-2}
load_cpu=${LOAD_CPU:-$proxy_cpus}
sites=64
for tool in wrk openssl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
host="$build/bench/quorvel_bench_host"
sink="$build/bench/quorvel_bench_sink"
[ -x "$host" ] && [ -x "$sink" ] || { echo "build $build first (its bench/ targets)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A key and a certificate for NAME (one subjectAltName), self-signed.
make_cert() {
  local name=$1 algorithm
  if [ "$key" = rsa ]; then algorithm="-newkey rsa:2048"; else algorithm="-newkey ec -pkeyopt ec_paramgen_curve:P-256"; fi
  openssl req -x509 $algorithm -nodes -keyout "$work/$name.key" -out "$work/$name.pem" -days 2 \
    -subj "/CN=$name" -addext "subjectAltName=DNS:$name" 2>/dev/null
}

wait_listening() {
  local port=$1 i
  for ((i = 0; i < 100; i++)); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $port" >&2
  exit 2
}

make_cert default
make_cert localhost
for ((i = 1; i <= sites; i++)); do make_cert "s$i.test"; done

sink_port=$(free_port)
taskset -c "$load_cpu" "$sink" "$sink_port" >/dev/null 2>&1 &
pids+=($!)
wait_listening "$sink_port"

# The config of COUNT sites; the name the clients send, localhost, is the middle site's with 64.
write_config() {
  local count=$1 port=$2 list="" i name
  for ((i = 1; i <= count; i++)); do
    if [ "$count" -eq 1 ] || [ "$i" -eq $((count / 2)) ]; then name=localhost; else name="s$i.test"; fi
    list+="${list:+,}{\"server_names\":[\"$name\"],\"tls_cert\":\"$work/$name.pem\",\"tls_key\":\"$work/$name.key\"}"
  done
  printf '{"listen_port":%d,"listen_address":"127.0.0.1","listen_backlog":511,"tls_cert":"%s","tls_key":"%s","tls_sites":[%s],"routes":[{"target_port":%d}]}\n' \
    "$port" "$work/default.pem" "$work/default.key" "$list" "$sink_port" > "$work/sites-$count.json"
}

declare -A port_of pid_of
for count in 1 $sites; do
  port_of[$count]=$(free_port)
  write_config "$count" "${port_of[$count]}"
  taskset -c "0-$((proxy_cpus - 1))" "$host" "$work/sites-$count.json" >"$work/host-$count.log" 2>&1 &
  pid_of[$count]=$!
  pids+=($!)
  wait_listening "${port_of[$count]}"
done

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# CPU time in clock ticks a process has used (user and system).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# Handshakes per second against the proxy of COUNT sites: LOAD single-threaded wrk processes,
# each connection closed after its one request. Prints the rate and the proxy's CPU time per
# handshake in microseconds, which the other load of a shared machine moves far less.
rate() {
  local count=$1 i outs=() waits=() before
  before=$(cpu_ticks "${pid_of[$count]}")
  for ((i = 0; i < load; i++)); do
    outs+=("$work/wrk-$count-$i.out")
    taskset -c "$((load_cpu + i))" wrk -t1 -c16 -d"${duration}s" -H 'Connection: close' \
      "https://localhost:${port_of[$count]}/" >"${outs[i]}" 2>&1 &
    waits+=($!)
  done
  for i in "${waits[@]}"; do wait "$i"; done
  local ticks=$(( $(cpu_ticks "${pid_of[$count]}") - before ))
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" '/^Requests\/sec:/ { total += $2 } / requests in / { n += $1 }
    END { printf "%.0f %.0f\n", total, (n > 0 ? t / hz * 1e6 / n : 0) }' "${outs[@]}"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

rss_before_1=$(rss_kib "${pid_of[1]}")
rss_before_64=$(rss_kib "${pid_of[$sites]}")
one=() many=() cpu_one=() cpu_many=()
for ((r = 0; r < rounds; r++)); do
  read -r a b < <(rate 1)
  one+=("$a")
  cpu_one+=("$b")
  read -r a b < <(rate $sites)
  many+=("$a")
  cpu_many+=("$b")
done
m1=$(printf '%s\n' "${one[@]}" | median)
m64=$(printf '%s\n' "${many[@]}" | median)
c1=$(printf '%s\n' "${cpu_one[@]}" | median)
c64=$(printf '%s\n' "${cpu_many[@]}" | median)
printf 'key %s, %d rounds of %ds, %d wrk processes, proxies on %d cores\n' "$key" "$rounds" "$duration" "$load" "$proxy_cpus"
printf 'handshakes/s with 1 site:   %s (rounds: %s)\n' "$m1" "${one[*]}"
printf 'handshakes/s with %d sites: %s (rounds: %s)\n' "$sites" "$m64" "${many[*]}"
awk -v a="$m64" -v b="$m1" 'BEGIN { printf "ratio %d sites / 1 site: %.3f (goal >= 0.95)\n", 64, a / b }'
printf 'proxy CPU per handshake: 1 site %s us, %d sites %s us (rounds: %s / %s)\n' "$c1" "$sites" "$c64" "${cpu_one[*]}" "${cpu_many[*]}"
awk -v a="$c1" -v b="$c64" 'BEGIN { printf "ratio of handshakes per CPU second, %d sites / 1 site: %.3f\n", 64, a / b }'
printf 'resident memory after start: 1 site %d KiB, %d sites %d KiB (difference %d KiB)\n' \
  "$rss_before_1" "$sites" "$rss_before_64" "$((rss_before_64 - rss_before_1))"
printf 'resident memory after the rounds: 1 site %d KiB, %d sites %d KiB\n' \
  "$(rss_kib "${pid_of[1]}")" "$sites" "$(rss_kib "${pid_of[$sites]}")"
