#!/usr/bin/env bash
# Benchmarks this proxy against nginx and HAProxy as reverse proxies and against the backend
# reached directly, all on loopback in one run, and prints a table of medians with ratios.
# Usage: bash bench/run.sh [--quick|--smoke] [--only=NAME,...] [--no-install]
#   --quick       one round of short cases (about a minute) instead of the full run
#   --smoke       one round of the shortest cases: checks that the harness and every peer work;
#                 its figures mean little (scripts/test.sh runs it)
#   --only=...    only these scenarios: ka1 ka64 close download upload hs_rsa hs_ec hs_resumed12
#                 hs_resumed13 tls_ka tls_download scale busy idle idle_tls (the correctness check
#                 still covers every peer)
#   --no-install  do not call scripts/install-deps.sh (fail if a tool is missing)
# Environment: BUILD_DIR (default build-bench, or build-bench-bundled), PROXY_CPUS (cores for each
# proxy, default 4 when the machine has 12 or more), RESULTS_MD (default bench/results/latest.md;
# the chart of its ratios goes beside it, latest.svg),
# QUORVEL_MBEDTLS (system, the default, or bundled: the proxy built with -DQUORVEL_MBEDTLS=bundled),
# IDLE_CONNECTIONS (the idle rows' connections; default 8000, 2000 quick, 100 smoke),
# BASELINE_BUILD (a build folder of another tree, with its bench/quorvel_bench_host: that build's
# threads, engine and both per-request peers run beside this one's as basequorvel, baseperreq,
# baseevents, baseevperreq, and "X ÷ baseX" says what a change gained or lost).
# Exit status: 0 when every peer passed the correctness check, 1 when one failed it, 2 when the
# harness itself could not run.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
QUORVEL_MBEDTLS=${QUORVEL_MBEDTLS:-system}
case $QUORVEL_MBEDTLS in
  system) BUILD=${BUILD_DIR:-$ROOT/build-bench} ;;
  bundled) BUILD=${BUILD_DIR:-$ROOT/build-bench-bundled} ;;
  *) echo "bench: QUORVEL_MBEDTLS must be system or bundled" >&2; exit 2 ;;
esac
RESULTS_MD=${RESULTS_MD:-$HERE/results/latest.md}

# shellcheck source=bench/lib/processes.sh
source "$HERE/lib/processes.sh"
# shellcheck source=bench/lib/peers.sh
source "$HERE/lib/peers.sh"
# shellcheck source=bench/lib/measure.sh
source "$HERE/lib/measure.sh"
# shellcheck source=bench/lib/gate.sh
source "$HERE/lib/gate.sh"

SCENARIO_NAMES="ka1 ka64 close download upload hs_rsa hs_ec hs_resumed12 hs_resumed13 tls_ka tls_download scale busy idle idle_tls"

check_only() {
  local name
  for name in ${1//,/ }; do
    [[ " $SCENARIO_NAMES " == *" $name "* ]] || { echo "bench: unknown scenario '$name' (known: $SCENARIO_NAMES)" >&2; exit 2; }
  done
}

parse_options() {
  MODE=full INSTALL=1 ONLY=""
  for arg in "$@"; do
    case $arg in
      --quick) MODE=quick ;;
      --smoke) MODE=smoke ;;
      --no-install) INSTALL=0 ;;
      --only=*) ONLY=",${arg#--only=}," && check_only "${arg#--only=}" ;;
      *) echo "usage: bash bench/run.sh [--quick|--smoke] [--only=NAME,...] [--no-install]" >&2; exit 2 ;;
    esac
  done
  # Full: three rounds, long enough that each figure is a steady state; quick: one short round;
  # smoke: every case once, as briefly as wrk allows. IDLE_COUNT: the idle rows' connections.
  case $MODE in
    full) ROUNDS=3 DURATION=4 SCALE_SECONDS=10 BULK_COUNT=3 CAPACITY_SECONDS=1 IDLE_COUNT=8000 ;;
    quick) ROUNDS=1 DURATION=1 SCALE_SECONDS=3 BULK_COUNT=1 CAPACITY_SECONDS=0.5 IDLE_COUNT=2000 ;;
    smoke) ROUNDS=1 DURATION=1 SCALE_SECONDS=1 BULK_COUNT=1 CAPACITY_SECONDS=0.05 IDLE_COUNT=100 ;;
  esac
  IDLE_COUNT=${IDLE_CONNECTIONS:-$IDLE_COUNT}
  # The longest the idle clients may take to connect, hold and be measured beside a wrk case.
  IDLE_SECONDS=$((60 + DURATION * 2))
}

ensure_tools() {
  local tool missing=""
  for tool in nginx haproxy wrk curl openssl taskset timeout python3 cmake cc gnuplot; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
  done
  [ -z "$missing" ] && return 0
  [ "$INSTALL" -eq 1 ] || fail "missing tools:$missing (run: bash scripts/install-deps.sh --bench)"
  bash "$ROOT/scripts/install-deps.sh" --bench || fail "could not install:$missing"
}

# A fresh build folder gets the library and the bench programs only; an existing one (such as
# the test suite's) keeps its settings and is only brought up to date.
build_tree() {
  local options=()
  [ -f "$BUILD/CMakeCache.txt" ] || options=(-DQUORVEL_TESTS=OFF "-DQUORVEL_MBEDTLS=$QUORVEL_MBEDTLS")
  progress "building into $BUILD"
  bash "$ROOT/scripts/build.sh" "$BUILD" "${options[@]}" > "$work/build.log" 2>&1 \
    || { tail -30 "$work/build.log" >&2; fail "build failed"; }
  [ -x "$BUILD/bench/quorvel_bench_host" ] || fail "no bench host in $BUILD/bench"
  [ -x "$BUILD/bench/quorvel_tls_capacity" ] || fail "no TLS capacity program in $BUILD/bench"
}

# Splits the CPUs this process may use into backend, proxy and load sets, so the three never
# compete for a core. With fewer than 6 CPUs nothing is pinned and every figure shares the CPUs.
plan_cpus() {
  local cpus count backend proxy
  read -r -a cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
  count=${#cpus[@]}
  if [ "$count" -ge 12 ]; then backend=3 proxy=${PROXY_CPUS:-4}
  elif [ "$count" -ge 6 ]; then backend=1 proxy=${PROXY_CPUS:-2}
  else backend=0 proxy=0
  fi
  if [ "$backend" -eq 0 ] || [ $((backend + proxy + 2)) -gt "$count" ]; then
    PIN_BACKEND=() PIN_PROXY=() PIN_LOAD=()
    PROXY_CPUS=$count BACKEND_WORKERS=$(( count > 1 ? count / 2 : 1 )) LOAD_THREADS=$count
    CPU_PLAN="$count CPUs, not pinned (too few to separate load, proxy and backend)"
    return 0
  fi
  local b=${cpus[*]:0:backend} p=${cpus[*]:backend:proxy} l=${cpus[*]:backend+proxy}
  PIN_BACKEND=(taskset -c "${b// /,}") PIN_PROXY=(taskset -c "${p// /,}") PIN_LOAD=(taskset -c "${l// /,}")
  PROXY_CPUS=$proxy BACKEND_WORKERS=$backend LOAD_THREADS=$((count - backend - proxy))
  CPU_PLAN="$count CPUs: backend ${b// /,}, each proxy ${p// /,}, load generator ${l// /,}"
}

# Enough descriptors for 1000 client connections plus the proxies' backend connections. A smoke
# run on a machine that allows fewer leaves the 1000-connection case out rather than failing.
raise_file_limit() {
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  NOFILE=$(ulimit -n)
  SCALE=1
  [ "$NOFILE" -ge 4096 ] && return 0
  [ "$MODE" = smoke ] || fail "open-file limit $NOFILE is below 4096; 1000 connections need more"
  progress "open-file limit $NOFILE is below 4096: no 1000-connection case"
  SCALE=0
}

# The idle clients hold one descriptor each in one process, and the proxies one or more per
# client and another per backend connection: fewer connections than planned where the limit is
# lower, said in the table's header, rather than a peer failing for want of descriptors.
fit_idle_count() {
  local fit=$(( (NOFILE - 1000) / 2 ))
  [ "$fit" -lt 10 ] && fit=10
  if [ "$IDLE_COUNT" -gt "$fit" ]; then
    progress "open-file limit $NOFILE: $fit idle connections instead of $IDLE_COUNT"
    IDLE_COUNT=$fit
  fi
}

pick_ports() {
  local names=(BACKEND BACKEND_2 BACKEND_3 BACKEND_4 SINK QUORVEL QUORVEL_RSA QUORVEL_EC QUORVEL_RES QUORVEL_PR
    QUORVEL_PR4 QUORVEL_EV QUORVEL_EV_EC QUORVEL_EV_RSA QUORVEL_EVPR QUORVEL_EVPR_EC QUORVEL_EVPR_RSA QUORVEL_PRLOG QUORVEL_EVPRLOG
    BASE QUORVEL_BASE_PR QUORVEL_BASE_EV QUORVEL_BASE_EV_EC QUORVEL_BASE_EVPR NGINX NGINX_RSA NGINX_EC NGINX_RES HAPROXY HAPROXY_RSA HAPROXY_EC HAPROXY_RES)
  local ports i
  read -r -a ports < <(python3 - "${#names[@]}" <<'PY'
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in held])
PY
)
  for i in "${!names[@]}"; do printf -v "PORT_${names[i]}" '%s' "${ports[i]}"; done
}

versions() {
  echo "$(nginx -v 2>&1 | sed 's/.*: //'), $(haproxy -v | awk 'NR==1 {print "HAProxy " $3}'),"\
    "$(wrk -v 2>&1 | awk 'NR==1 {print "wrk " $2}'), curl $(curl --version | awk 'NR==1 {print $2}'),"\
    "$(openssl version | awk '{print "OpenSSL " $2}'),"\
    "Mbed TLS $(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || echo unknown),"\
    "$(cc --version | head -1)"
}

write_meta() {
  {
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), mode: $MODE ($ROUNDS rounds, ${DURATION} s per wrk case," \
      "${SCALE_SECONDS} s at 1000 connections, $BULK_COUNT bulk transfers per case)"
    echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) CPUs, kernel $(uname -r)"
    echo "placement: $CPU_PLAN"
    echo "versions: $(versions)"
    echo "listen backlog: quorvel $QUORVEL_BACKLOG (its \"listen_backlog\" key; nginx's default), nginx 4096," \
      "HAProxy 4096 (maxconn, capped by net.core.somaxconn $(cat /proc/sys/net/core/somaxconn))"
    echo "proxy: quorvel-proxy $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown), built by scripts/build.sh," \
      "Mbed TLS: $(mbedtls_choice)"
    echo "idle rows: $IDLE_COUNT connections held at once, each after one answered request;" \
      "memory is the peer's resident set while they are held minus before, divided by those held"
    echo "load average at start: $(load_average)"
  } > "$work/meta.txt"
}

# Which Mbed TLS the build in $BUILD links, from its own cache rather than from the environment.
mbedtls_choice() {
  if grep -q '^QUORVEL_MBEDTLS:STRING=bundled' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "bundled (built from source, static, Everest X25519; the capacity program links the same)"
  else
    echo "the system package"
  fi
}

# Other work on the machine moves the absolute figures; the table says how busy it was.
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

start_peers() {
  progress "starting backend, sink and peers"
  make_content
  make_certificates
  start_backend
  start_sink
  start_quorvel
  [ -z "${BASELINE_BUILD:-}" ] || start_baseline
  start_nginx_proxy
  start_haproxy
}

# Target order turns by one place each round (A B C, B C A, ...): interleaved, and no peer
# always runs first or last after a scenario change.
rotated_peers() {
  local list=("$@") shift_by=$(( (ROUND - 1) % $# )) i
  for ((i = 0; i < $#; i++)); do echo "${list[(i + shift_by) % $#]}"; done
}

# Runs one scenario against every peer that passed the gate for the channel it uses.
run_scenario() {
  local channel=$1 peers_list=$2 name=$3
  local peer names
  [ -z "$ONLY" ] || [[ $ONLY == *",$name,"* ]] || return 0
  read -r -a names <<< "$peers_list"
  for peer in $(rotated_peers "${names[@]}"); do
    if gate_passed "$peer" "$channel"; then "$name" "$peer"; fi
  done
}

# The scenarios by name; each takes the peer.
ka1() { case_keepalive ka1 "$1" plain 1; }
ka64() { case_keepalive ka64 "$1" plain 64; }
close() { case_close "$1"; }
download() { case_bulk download "$1" plain download; }
upload() { case_bulk upload "$1" plain upload; }
hs_rsa() { case_handshakes tls_hs_rsa "$1" rsa; }
hs_ec() { case_handshakes tls_hs_ec "$1" ec; }
hs_resumed12() { OPENSSL_CONF=$work/tls12-client.cnf case_handshakes tls_hs_resumed12 "$1" res; }
hs_resumed13() { case_handshakes tls_hs_resumed13 "$1" res; }
tls_ka() { case_keepalive tls_ka "$1" ec 64; }
tls_download() { case_bulk tls_download "$1" ec download; }
scale() { case_scale scale "$1"; }
busy() { case_scale busy "$1"; }
idle() { case_idle idle "$1" plain; }
idle_tls() { case_idle idle_tls "$1" ec; }

run_round() {
  # events: this proxy on its event engine (plain, RSA and ECDSA); evperreq: that engine with
  # per_request (plain, the handshake rows: both modes against the TLS library's capacity, and
  # the TLS keep-alive row).
  local plain="direct quorvel events perreq evperreq nginx haproxy" tls="quorvel nginx haproxy" ec="quorvel events nginx haproxy"
  local handshakes="quorvel events evperreq nginx haproxy"
  [ -z "${BASELINE_BUILD:-}" ] || { plain="$plain $BASELINE_PEERS" ec="$ec baseevents" handshakes="$handshakes baseevents"; }
  progress "round $ROUND of $ROUNDS"
  run_scenario plain "$plain" ka1
  # perreq4 only here: its row is the cost of choosing among 4 backends against perreq's one;
  # perreqlog and evperreqlog: what the access log costs against perreq and evperreq.
  run_scenario plain "$plain perreq4 perreqlog evperreqlog" ka64
  run_scenario plain "$plain" close
  run_scenario plain "$plain" download
  run_scenario upload "$plain" upload
  run_scenario rsa "$handshakes" hs_rsa
  run_scenario ec "$handshakes" hs_ec
  run_scenario res "$tls" hs_resumed12
  run_scenario res "$tls" hs_resumed13
  # evperreq over TLS here too: the per-request mode of the engine behind TLS clients.
  run_scenario ec "$ec evperreq" tls_ka
  run_scenario ec "$ec" tls_download
  [ "$SCALE" -eq 0 ] || run_scenario plain "$plain" scale
}

# The idle rows run once, before any timed case: memory that earlier cases left freed inside a
# peer would otherwise take the idle connections' records and hide what they cost. The
# thread-per-connection design against the engine and the event-driven peers. So does the
# 1000-connection case of the per-request peers (busy): what a connection costs while its
# requests are under way.
run_idle_rows() {
  ROUND=1
  progress "idle connections, $IDLE_COUNT at once"
  run_scenario plain "quorvel events nginx haproxy" idle
  run_scenario ec "quorvel events nginx haproxy" idle_tls
  [ "$SCALE" -eq 0 ] || run_scenario plain "perreq evperreq nginx" busy
}

# The access log peers' lines written and dropped, into the run's notes: the goal is none
# dropped at the keep-alive rate. Their host prints its report on SIGUSR1.
note_access_logs() {
  local peer pid dropped i
  for peer in perreqlog evperreqlog; do
    pid=${TRACKED_BY_NAME[$peer]:-}
    [ -n "$pid" ] || continue
    kill -USR1 "$pid" 2>/dev/null || continue
    dropped=""
    for ((i = 0; i < 50; i++)); do
      dropped=$(grep -o '"access_log_dropped":[0-9]*' "$work/$peer.log" | tail -1 | cut -d: -f2 || true)
      [ -n "$dropped" ] && break
      sleep 0.1
    done
    echo "access log of $peer: $(grep -c '' "$work/access-$peer.log" 2>/dev/null || echo 0) lines written, ${dropped:-?} dropped" >> "$work/meta.txt"
  done
}

main() {
  parse_options "$@"
  ensure_tools
  setup_workdir
  build_tree
  plan_cpus
  raise_file_limit
  fit_idle_count
  pick_ports
  write_meta
  progress "$CPU_PLAN"
  start_peers
  measure_tls_capacity "$CAPACITY_SECONDS"
  run_gate
  RESULTS=$work/results.tsv
  : > "$RESULTS"
  run_idle_rows
  for ((ROUND = 1; ROUND <= ROUNDS; ROUND++)); do run_round; done
  echo "load average at end: $(load_average)" >> "$work/meta.txt"
  note_access_logs
  mkdir -p "$(dirname "$RESULTS_MD")"
  echo
  cat "$work/meta.txt"
  python3 "$HERE/lib/results.py" table "$RESULTS" "$GATE" "$work/meta.txt" "$RESULTS_MD" "$CAPACITY"
  echo "markdown: $RESULTS_MD"
  # A run of some scenarios only may have no row with a ratio of this proxy to draw.
  python3 "$HERE/lib/chart.py" "$RESULTS_MD" "${RESULTS_MD%.md}.svg" || [ -n "$ONLY" ] || exit 2
  gate_all_passed || exit 1
}

main "$@"
