# shellcheck shell=bash disable=SC2154  # globals ($work, ports, CPU sets) come from bench/run.sh
# Correctness check before any timing: through every peer and channel, the small body byte for
# byte, the bulk file by its SHA-256 and, on the plain channel, an upload whose byte count the
# sink echoes. A peer that fails is reported as FAILED and never timed. Sourced by bench/run.sh.

GATE=""

gate_record() {
  local reason=${4//[$'\t\r\n']/ }
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$reason" >> "$GATE"
  [ "$3" = ok ] || progress "gate: $1 ($2) FAILED: $reason"
}

# Prints nothing when the peer answers right on the channel, else the reason.
check_download() {
  local base=$1 got
  got=$(curl -sk --max-time 10 -o "$work/gate.small" -w '%{http_code}' "$base/small.txt" 2>&1) || true
  [ "$got" = 200 ] || { echo "small body: HTTP status '$got'"; return 0; }
  cmp -s "$work/gate.small" "$work/www/small.txt" || { echo "small body differs"; return 0; }
  got=$(curl -sk --max-time 60 "$base/big.bin" 2>/dev/null | sha256sum | cut -d' ' -f1)
  [ "$got" = "$BIG_SHA256" ] || echo "64 MiB download: wrong SHA-256"
}

check_upload() {
  local url=$1 got
  got=$(curl -sk --max-time 60 -H 'Expect:' --data-binary "@$work/www/big.bin" \
    -w ' %{http_code}' "$url" 2>&1) || true
  [ "$got" = "$BIG_BODY_BYTES 200" ] || echo "64 MiB upload: sink answered '${got:0:60}'"
}

# wrk offers the session of the previous connection when it reconnects; a peer that accepted it
# would be timed on cheap resumptions instead of full handshakes. Each TLS version is tried
# with a saved session; s_client prints "Reused," when the server took it.
check_no_resumption() {
  local hostport=${1#https://} version reused=""
  for version in -tls1_2 -tls1_3; do
    rm -f "$work/gate.session"
    resumption_probe "$hostport" "$version" -sess_out "$work/gate.session" > /dev/null
    [ -s "$work/gate.session" ] || continue
    resumption_probe "$hostport" "$version" -sess_in "$work/gate.session" | grep -q '^Reused,' \
      && reused="${reused:+$reused, }${version#-}"
  done
  [ -z "$reused" ] || echo "resumes TLS sessions ($reused), so handshakes would not be full ones"
}

# The resumption channel must resume both versions, or its figures would be full handshakes.
check_resumption() {
  local hostport=${1#https://} version missing=""
  for version in -tls1_2 -tls1_3; do
    rm -f "$work/gate.session"
    resumption_probe "$hostport" "$version" -sess_out "$work/gate.session" > /dev/null
    { [ -s "$work/gate.session" ] &&
      resumption_probe "$hostport" "$version" -sess_in "$work/gate.session" | grep -q '^Reused,'; } ||
      missing="${missing:+$missing, }${version#-}"
  done
  [ -z "$missing" ] || echo "does not resume TLS sessions ($missing)"
}

# One request over s_client; the pause lets a TLS 1.3 ticket arrive before the session is saved.
resumption_probe() {
  local hostport=$1; shift
  { printf 'GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n'; sleep 0.3; } |
    timeout 10 openssl s_client -connect "$hostport" -servername localhost "$@" 2>/dev/null || true
}

gate_one() {
  local peer=$1 channel=$2 reason
  if [ -n "${NOT_STARTED[$peer:$channel]:-}" ]; then
    reason="did not start (see its log with KEEP_WORKDIR=1)"
  elif [ "$channel" = upload ]; then
    reason=$(check_upload "$(upload_url "$peer")")
  else
    reason=$(check_download "$(peer_url "$peer" "$channel")")
  fi
  if [ -z "$reason" ] && [ "$channel" = res ]; then
    reason=$(check_resumption "$(peer_url "$peer" "$channel")")
  elif [ -z "$reason" ] && [ "$channel" != plain ] && [ "$channel" != upload ]; then
    reason=$(check_no_resumption "$(peer_url "$peer" "$channel")")
  fi
  if [ -z "$reason" ]; then gate_record "$peer" "$channel" ok -; else gate_record "$peer" "$channel" failed "$reason"; fi
}

run_gate() {
  local peer channel
  GATE=$work/gate.tsv
  : > "$GATE"
  progress "checking answers through every peer"
  for peer in direct quorvel events perreq perreq4 evperreq perreqlog evperreqlog nginx haproxy \
    ${BASELINE_BUILD:+$BASELINE_PEERS}; do
    gate_one "$peer" plain
    gate_one "$peer" upload
    case $peer in direct | perreq | perreq4 | perreqlog | evperreqlog | basequorvel | baseperreq | baseevperreq) continue ;; esac
    case $peer in events | evperreq) gate_one "$peer" rsa; gate_one "$peer" ec; continue ;; esac
    case $peer in baseevents) gate_one "$peer" ec; continue ;; esac
    for channel in rsa ec res; do gate_one "$peer" "$channel"; done
  done
}

gate_passed() { grep -q "^$1	$2	ok	" "$GATE"; }

gate_all_passed() { ! grep -q "	failed	" "$GATE"; }
