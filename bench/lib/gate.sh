# Correctness check before any timing: through every peer and channel, the small body byte for
# byte, the bulk file by its SHA-256 and, on the plain channel, an upload whose byte count the
# sink echoes. A peer that fails is reported as FAILED and never timed. Sourced by bench/run.sh.

GATE=""

gate_record() {
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$GATE"
  [ "$3" = ok ] || progress "gate: $1 ($2) FAILED: $4"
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
  [ "$got" = "$BIG_BODY_BYTES 200" ] || echo "64 MiB upload: sink answered '${got:0:80}'"
}

gate_one() {
  local peer=$1 channel=$2 reason
  if [ "$channel" = upload ]; then
    reason=$(check_upload "$(upload_url "$peer")")
  else
    reason=$(check_download "$(peer_url "$peer" "$channel")")
  fi
  if [ -z "$reason" ]; then gate_record "$peer" "$channel" ok -; else gate_record "$peer" "$channel" failed "$reason"; fi
}

run_gate() {
  local peer channel
  GATE=$work/gate.tsv
  : > "$GATE"
  progress "checking answers through every peer"
  for peer in direct quorvel nginx haproxy; do
    gate_one "$peer" plain
    gate_one "$peer" upload
    [ "$peer" = direct ] && continue
    for channel in rsa ec; do gate_one "$peer" "$channel"; done
  done
}

gate_passed() { grep -q "^$1	$2	ok	" "$GATE"; }

gate_all_passed() { ! grep -q "	failed	" "$GATE"; }
