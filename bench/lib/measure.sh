# shellcheck shell=bash disable=SC2154  # globals ($work, ports, CPU sets) come from bench/run.sh
# Timed cases of the benchmark: each runs one load tool against one peer and appends one line per
# figure to $RESULTS: round, scenario, peer, value, and an error note ("-" when clean).
# Sourced by bench/run.sh.

record() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$ROUND" "$1" "$2" "$3" "${4:--}" >> "$RESULTS"
  progress "  $1 $2: $3${4:+ ($4)}"
}

# The connections the backend has accepted so far, from its status page. The request for it is
# one connection too, which the next reading counts.
backend_accepts() {
  curl -s --max-time 5 "http://127.0.0.1:$PORT_BACKEND/backend-status" | awk 'NR == 3 {print $1}'
}

# Records how many connections the backend accepted for scenario since the reading before.
record_backend_accepts() {
  local scenario=$1 peer=$2 before=$3 after
  after=$(backend_accepts)
  [ -n "$before" ] && [ -n "$after" ] || return 0
  record "${scenario}_accepts" "$peer" "$((after - before - 1))"
}

# wrk, bounded in time even if a peer stops answering; prints nothing, output goes to a file.
run_wrk() {
  local out=$1; shift
  timeout -k 5 $((DURATION + 30)) "${PIN_LOAD[@]}" wrk "$@" > "$out" 2>&1 || true
}

# Sums "requests/s" over wrk outputs and takes their worst p99; prints "rate p99_ms note".
wrk_summary() {
  python3 "$HERE/lib/results.py" wrk "$@"
}

# Keep-alive small responses over a fixed number of connections.
case_keepalive() {
  local scenario=$1 peer=$2 channel=$3 connections=$4
  local threads=$LOAD_THREADS out=$work/wrk.out rate p99 note accepts
  [ "$connections" -lt "$threads" ] && threads=$connections
  accepts=$(backend_accepts)
  run_wrk "$out" --latency -t"$threads" -c"$connections" -d"${DURATION}s" \
    "$(peer_url "$peer" "$channel")/small.txt"
  read -r rate p99 note < <(wrk_summary "$out")
  record "$scenario" "$peer" "$rate" "$note"
  [ "$p99" = "-" ] || record "${scenario}_p99" "$peer" "$p99" "$note"
  [ "$channel" != plain ] || record_backend_accepts "$scenario" "$peer" "$accepts"
}

# A new connection per request: the request asks the server to close after answering. Its p99
# shows a tail that the rate alone would hide (a connection that waits for a round or a timer).
case_close() {
  local peer=$1 out=$work/wrk.out rate p99 note accepts
  accepts=$(backend_accepts)
  run_wrk "$out" --latency -t"$LOAD_THREADS" -c64 -d"${DURATION}s" -H 'Connection: close' \
    "$(peer_url "$peer" plain)/small.txt"
  read -r rate p99 note < <(wrk_summary "$out")
  record close "$peer" "$rate" "$note"
  [ "$p99" = "-" ] || record close_p99 "$peer" "$p99" "$note"
  record_backend_accepts close "$peer" "$accepts"
}

# CPU time in clock ticks used so far by a peer's processes (user and system).
cpu_ticks() {
  local pid total=0 ticks
  for pid in "$@"; do
    ticks=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$pid"/stat 2>/dev/null || true)
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}

# Full TLS handshakes per second: one single-threaded wrk per load core, in parallel, because
# one multi-threaded wrk reaches its own limit before the servers do. Also the peer's CPU time
# per connection, which other load on the machine moves far less than the rate: it is what is
# read against the TLS library's own CPU time per handshake.
case_handshakes() {
  local scenario=$1 peer=$2 channel=$3 url i rate p99 note pids=() before
  local per_process=$(( (64 + LOAD_THREADS - 1) / LOAD_THREADS ))
  url="$(peer_url "$peer" "$channel")/small.txt"
  mapfile -t pids < <(peer_pids "$(tracked_name "$peer" "$channel")")
  before=$(cpu_ticks "${pids[@]}")
  local outs=() waits=()
  for ((i = 0; i < LOAD_THREADS; i++)); do
    outs+=("$work/wrk-hs-$i.out")
    # Started directly, not through a function, so the PID is timeout's own and stopping it
    # by that PID also stops its wrk.
    timeout -k 5 $((DURATION + 30)) "${PIN_LOAD[@]}" wrk -t1 -c"$per_process" -d"${DURATION}s" \
      -H 'Connection: close' "$url" > "${outs[i]}" 2>&1 &
    waits+=($!)
    track_pid "${waits[i]}"
  done
  for i in "${waits[@]}"; do wait "$i" || true; untrack_pid "$i"; done
  local ticks=$(( $(cpu_ticks "${pids[@]}") - before ))
  read -r rate p99 note < <(wrk_summary "${outs[@]}")
  record "$scenario" "$peer" "$rate" "$note"
  # Divided by the connections wrk completed, not by rate x duration: wrk runs a little longer
  # than its duration, and the CPU was counted from its start to its end.
  local connections
  connections=$(awk '/ requests in / { n += $1 } END { print n + 0 }' "${outs[@]}")
  [ "$connections" -gt 0 ] && record "${scenario}_cpu" "$peer" \
    "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$connections" 'BEGIN { printf "%.3f", t / hz * 1000 / n }')" "$note"
  return 0
}

# One curl process moving the bulk file several times over one connection; prints the median
# rate in MB/s (10^6 bytes) and a note on transfers that went wrong.
curl_bulk() {
  local kind=$1 url=$2 count=$3 args=() i
  for ((i = 0; i < count; i++)); do args+=(-o /dev/null "$url"); done
  if [ "$kind" = upload ]; then
    # No "Expect: 100-continue": its wait would be timed, and it is not what is compared here.
    args=(-H 'Expect:' --data-binary "@$work/www/big.bin" "${args[@]}")
  fi
  timeout -k 5 120 "${PIN_LOAD[@]}" curl -sk --max-time 60 \
    -w '%{http_code} %{size_download} %{size_upload} %{speed_download} %{speed_upload}\n' \
    "${args[@]}" 2>/dev/null | python3 "$HERE/lib/results.py" curl "$kind" "$BIG_BODY_BYTES" "$count"
}

case_bulk() {
  local scenario=$1 peer=$2 channel=$3 kind=$4 url rate note
  if [ "$kind" = upload ]; then url=$(upload_url "$peer"); else url="$(peer_url "$peer" "$channel")/big.bin"; fi
  read -r rate note < <(curl_bulk "$kind" "$url" "$BULK_COUNT")
  record "$scenario" "$peer" "$rate" "$note"
}

# Sum of VmRSS in KiB over a peer's processes.
rss_kib() {
  local pid total=0 kib
  for pid in "$@"; do
    kib=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# Samples the peer's resident memory every 50 ms into a file until killed; the highest sample
# minus the idle value before the load is what the connections cost.
sample_rss() {
  local out=$1 peak=0 now; shift
  while :; do
    now=$(rss_kib "$@")
    [ "$now" -gt "$peak" ] && { peak=$now; echo "$peak" > "$out"; }
    sleep 0.05
  done
}

# 1000 connections, each sending its next request as soon as the answer came: the rate, errors,
# backend connections accepted and resident memory per connection, as rows of the scenario name.
case_scale() {
  local name=$1 peer=$2 out=$work/wrk.out pids=() sampler rate p99 note idle peak accepts
  if [ "$peer" != direct ]; then
    mapfile -t pids < <(peer_pids "$(tracked_name "$peer")")
    idle=$(rss_kib "${pids[@]}")
    echo "$idle" > "$work/rss.peak"
    sample_rss "$work/rss.peak" "${pids[@]}" &
    sampler=$!
    track_pid "$sampler"
  fi
  accepts=$(backend_accepts)
  run_wrk "$out" -t"$LOAD_THREADS" -c1000 -d"${SCALE_SECONDS}s" --timeout 5s \
    "$(peer_url "$peer" plain)/small.txt"
  read -r rate p99 note < <(wrk_summary "$out")
  record "$name" "$peer" "$rate" "$note"
  record "${name}_errors" "$peer" "$(python3 "$HERE/lib/results.py" errors "$out")" "$note"
  record_backend_accepts "$name" "$peer" "$accepts"
  [ "$peer" = direct ] && return 0
  stop_pid "$sampler"
  peak=$(cat "$work/rss.peak")
  record "${name}_kib" "$peer" "$(awk -v p="$peak" -v i="$idle" 'BEGIN { printf "%.1f", (p - i) / 1000 }')" "$note"
}

# The process that stands for a peer on a channel (plain unless given): nginx's master, HAProxy,
# this proxy's host for that channel.
tracked_name() {
  case $1:${2:-plain} in
    quorvel:*) echo "quorvel-${2:-plain}" ;;
    events:ec | events:rsa | evperreq:ec | evperreq:rsa) echo "$1-$2" ;;
    baseevents:ec) echo "$1-ec" ;;
    *) echo "$1" ;;
  esac
}

# The key exchange that this machine's OpenSSL clients (wrk's too) offer first, as this proxy's
# ECDSA port takes it, in the capacity program's names; empty when it cannot be told. A system
# OpenSSL configuration may put a costlier group before X25519, and the capacity is measured for
# the same handshake as the load's.
client_key_exchange() {
  local temp
  temp=$(timeout 10 openssl s_client -connect "127.0.0.1:$PORT_QUORVEL_EC" -servername localhost < /dev/null 2>/dev/null |
    grep -m1 'Server Temp Key' || true)
  case $temp in
    *X25519*) echo x25519 ;;
    *prime256v1* | *P-256*) echo secp256r1 ;;
    *secp384r1* | *P-384*) echo secp384r1 ;;
    *secp521r1* | *P-521*) echo secp521r1 ;;
  esac
}

# The TLS library's own capacity (bench/tls_capacity.c) on the proxy's cores while every peer is
# idle: one core's figures, then the full handshakes on as many threads of one process as the
# proxy has workers. Its figures go into the header and the goals that are read against them.
measure_tls_capacity() {
  local seconds=$1 cpu=() group
  CAPACITY=$work/capacity.txt
  [ "${#PIN_PROXY[@]}" -gt 0 ] && cpu=("${PIN_PROXY[@]}")
  group=$(client_key_exchange)
  # X25519 is what a client offers first unless its configuration says otherwise.
  group=${group:-x25519}
  progress "measuring the TLS library's capacity (key exchange $group)"
  if ! timeout -k 5 300 "${cpu[@]}" "$BUILD/bench/quorvel_tls_capacity" "$work/ec.crt" "$work/ec.key" \
      "$work/rsa.crt" "$work/rsa.key" "$seconds" "$group" "$PROXY_CPUS" > "$CAPACITY" 2> "$work/capacity.log"; then
    progress "the capacity program failed: $(tail -1 "$work/capacity.log")"
    : > "$CAPACITY"
    return 0
  fi
  echo "cores $PROXY_CPUS" >> "$CAPACITY"
  echo "group $group" >> "$CAPACITY"
  python3 "$HERE/lib/results.py" capacity "$CAPACITY" >> "$work/meta.txt"
}

# Threads of a peer's processes, summed.
thread_total() {
  local pid total=0 count
  for pid in "$@"; do
    count=$(awk '/^Threads:/ {print $2}' /proc/"$pid"/status 2>/dev/null || true)
    total=$((total + ${count:-0}))
  done
  echo "$total"
}

# Idle kept-alive connections, each after one answered request (bench/lib/idle_clients.py): what
# each costs the peer in resident memory, the threads the peer runs meanwhile, and, on the plain
# channel, the 64-connection keep-alive rate it still serves beside them.
case_idle() {
  local scenario=$1 peer=$2 channel=$3 url port pids=() tls_flag=() ready=$work/idle.ready
  local base base_threads holder i held failed note rss threads rate p99 wrk_note
  url=$(peer_url "$peer" "$channel")
  port=${url##*:}
  [ "$channel" = plain ] || tls_flag=(tls)
  mapfile -t pids < <(peer_pids "$(tracked_name "$peer" "$channel")")
  base=$(rss_kib "${pids[@]}")
  base_threads=$(thread_total "${pids[@]}")
  rm -f "$ready"
  timeout -k 5 $((IDLE_SECONDS + 10)) "${PIN_LOAD[@]}" python3 "$HERE/lib/idle_clients.py" "$port" \
    "$IDLE_COUNT" "$ready" "$IDLE_SECONDS" "${tls_flag[@]}" > "$work/idle.log" 2>&1 &
  holder=$!
  track_pid "$holder"
  for ((i = 0; i < IDLE_SECONDS * 10; i++)); do
    [ -f "$ready" ] && break
    sleep 0.1
  done
  if [ ! -f "$ready" ]; then
    record "${scenario}_held" "$peer" 0 "holder_failed"
    stop_pid "$holder"
    return 0
  fi
  read -r _ held _ failed < "$ready"
  note=""
  [ "$failed" -eq 0 ] || note="failed=$failed"
  # A moment for what the last answers left behind (head buffers, finished threads) to go.
  sleep 0.5
  rss=$(rss_kib "${pids[@]}")
  threads=$(thread_total "${pids[@]}")
  record "${scenario}_held" "$peer" "$held" "$note"
  record "${scenario}_threads" "$peer" "$threads" "$note"
  [ "$held" -gt 0 ] && record "${scenario}_kib" "$peer" \
    "$(awk -v r="$rss" -v b="$base" -v n="$held" 'BEGIN { printf "%.2f", (r - b) / n }')" "$note"
  if [ "$channel" = plain ]; then
    run_wrk "$work/wrk.out" --latency -t"$LOAD_THREADS" -c64 -d"${DURATION}s" "$url/small.txt"
    read -r rate p99 wrk_note < <(wrk_summary "$work/wrk.out")
    record "${scenario}_ka64" "$peer" "$rate" "$wrk_note"
  fi
  stop_pid "$holder"
  # The next case starts once the peer has let the connections go: its threads are back.
  for ((i = 0; i < 150; i++)); do
    [ "$(thread_total "${pids[@]}")" -le "$base_threads" ] && break
    sleep 0.1
  done
}
