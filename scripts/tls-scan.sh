#!/usr/bin/env bash
# Scans the proxy's TLS port on loopback with testssl.sh (and sslscan when present), once with an
# RSA-2048 and once with an ECDSA P-256 certificate, and prints what the server offers: protocol
# versions, cipher suites per protocol, and every finding the scanners flag. Not part of CI: a
# full run takes a few minutes.
# Usage: scripts/tls-scan.sh [OUT_DIR]   (OUT_DIR keeps the raw JSON/XML reports and summary.txt)
# BUILD_DIR picks the build folder (default build/); it is built when no host program is in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-}

if [ ! -x "$build/quorvel-proxy" ]; then
  bash "$root/scripts/build.sh" "$build" >/dev/null
fi
host="$build/quorvel-proxy run"
[ -x "$build/quorvel-proxy" ] || { echo "tls-scan: no host program in $build" >&2; exit 1; }
command -v testssl >/dev/null || { echo "tls-scan: testssl not installed (scripts/install-deps.sh --scan)" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvel-tls-scan-XXXXXX)
[ -n "$out" ] || out=$work/out
mkdir -p "$out"
host_pid=""
backend_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

backend_port=$(free_port)
python3 "$root/tests/support/backend.py" "$backend_port" >/dev/null 2>&1 &
backend_pid=$!
wait_port "$backend_port" || { echo "tls-scan: backend did not start" >&2; exit 1; }

make_cert() {  # name, openssl genpkey arguments
  local name=$1; shift
  openssl genpkey "$@" -out "$work/$name.key" 2>/dev/null
  openssl req -x509 -new -key "$work/$name.key" -subj "/CN=localhost" -days 2 \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -out "$work/$name.pem" 2>/dev/null
}
make_cert rsa -algorithm RSA -pkeyopt rsa_keygen_bits:2048
make_cert ec -algorithm EC -pkeyopt ec_paramgen_curve:P-256

summarise() {  # name, testssl json, sslscan xml
  python3 - "$@" <<'PY'
import json, re, sys, xml.etree.ElementTree as ET
name, report, sslscan_xml = sys.argv[1:4]
items = json.load(open(report))
if isinstance(items, dict):
    items = items.get("scanResult", [items])
print(f"== {name}")
print("protocols:")
for item in items:
    if item["id"] in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3"):
        print(f"  {item['id']:7} {item['finding']}")
suites = {}
for item in items:
    if item["id"].startswith("cipher-"):
        # "TLS 1.2 xc030 ECDHE-RSA-AES256-GCM-SHA384 ECDH 253 AESGCM 256 TLS_ECDHE_RSA_WITH_..."
        fields = item["finding"].split()
        suites.setdefault(" ".join(fields[:2]), []).append((fields[-1], " ".join(fields[4:-1])))
for proto, listed in suites.items():
    print(f"{proto}: {len(listed)} cipher suites (name, key exchange, cipher, bits)")
    for name, detail in listed:
        print(f"  {name:48} {detail}")
tls12 = [name for name, _ in suites.get("TLS 1.2", [])]
weak = {
    "TLS 1.2 suites with no forward secrecy (static RSA or static ECDH key exchange)":
        [n for n in tls12 if n.startswith("TLS_RSA_") or n.startswith("TLS_ECDH_")],
    "TLS 1.2 suites in CBC mode (MAC-then-encrypt)": [n for n in tls12 if "_CBC_" in n],
    "suites with CCM_8 (64-bit authentication tag), both versions": [n for n, _ in sum(suites.values(), []) if n.endswith("CCM_8") or "CCM_8_" in n],
}
for label, names in weak.items():
    print(f"{label}: {len(names)}")
for key, label in (("cipher_order", "cipher order"), ("PFS", "forward secrecy"),
                   ("PFS_ECDHE_curves", "ECDHE curves"), ("DH_groups", "finite-field groups"),
                   ("LOGJAM-common_primes", "TLS 1.2 DHE group"), ("TLS_extensions", "extensions"),
                   ("TLS_session_ticket", "session tickets"), ("sessionresumption_ticket", "resumption (tickets)"),
                   ("sessionresumption_ID", "resumption (IDs)"), ("cert_keySize", "key")):
    for item in items:
        if item["id"] == key:
            print(f"{label}: {item['finding']}")
# Left out: findings about the throwaway certificate, the missing DNS CAA record of a loopback
# address, and the scanner's own OpenSSL build.
ignored = ("DNS_CAArecord", "engine_problem")
flagged = [i for i in items if i.get("severity") in ("LOW", "MEDIUM", "HIGH", "CRITICAL", "WARN")
           and not i["id"].startswith("cert") and i["id"] not in ignored]
print("flagged by testssl (severity LOW and above; certificate, DNS and scanner findings left out):")
for item in flagged or [{"id": "-", "severity": "", "finding": "nothing"}]:
    print(f"  {item['severity']:8} {item['id']}: {item['finding']}")
try:
    root = ET.parse(sslscan_xml).getroot()
    accepted = {}
    for cipher in root.iter("cipher"):
        if cipher.get("status") in ("accepted", "preferred"):
            accepted.setdefault(cipher.get("sslversion"), []).append(cipher)
    for version, ciphers in accepted.items():
        preferred = [c.get("cipher") for c in ciphers if c.get("status") == "preferred"]
        print(f"sslscan {version}: {len(ciphers)} suites accepted, preferred {', '.join(preferred) or '-'}")
    groups = {}
    for group in root.iter("group"):
        groups.setdefault(group.get("sslversion"), []).append(group.get("name").split(" ")[0])
    for version, names in groups.items():
        print(f"sslscan {version} key exchange groups: {' '.join(names)}")
    for node in root.iter("renegotiation"):
        print(f"sslscan renegotiation: supported={node.get('supported')} secure={node.get('secure')}")
    for node in root.iter("compression"):
        print(f"sslscan compression: {node.get('supported')}")
    for node in root.iter("heartbleed"):
        print(f"sslscan heartbleed {node.get('sslversion')}: vulnerable={node.get('vulnerable')}")
except (OSError, ET.ParseError):
    pass
PY
}

: > "$out/summary.txt"
for name in rsa ec; do
  port=$(free_port)
  printf '{"listen_port":%d,"tls_cert":"%s","tls_key":"%s","routes":[{"target_port":%d}]}\n' \
    "$port" "$work/$name.pem" "$work/$name.key" "$backend_port" > "$work/$name.json"
  $host "$work/$name.json" >"$work/$name-host.log" 2>&1 &
  host_pid=$!
  wait_port "$port" || { cat "$work/$name-host.log" >&2; exit 1; }
  echo "tls-scan: $name certificate on 127.0.0.1:$port" >&2
  rm -f "$out/$name-testssl.json"
  # Protocols, cipher categories, server defaults, vulnerabilities and each protocol's suites;
  # all of it works offline against a loopback port.
  testssl --quiet --warnings batch --color 0 --ip one --sneaky \
    --protocols --std --pfs --server-preference --server-defaults --vulnerable --cipher-per-proto \
    --jsonfile "$out/$name-testssl.json" "127.0.0.1:$port" >"$out/$name-testssl.txt" 2>&1 || true
  if command -v sslscan >/dev/null; then
    sslscan --no-colour --show-sigs --xml="$out/$name-sslscan.xml" "127.0.0.1:$port" >"$out/$name-sslscan.txt" 2>&1 || true
  fi
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
  summarise "$name" "$out/$name-testssl.json" "$out/$name-sslscan.xml" | tee -a "$out/summary.txt"
done
{
  echo "== versions"
  testssl --version 2>/dev/null | grep -Eo 'testssl +[0-9.]+' | head -1
  sslscan --version 2>/dev/null | grep -Eo '[0-9]+\.[0-9]+\.[0-9]+' | head -1 | sed 's/^/sslscan /'
  openssl version
  dpkg-query -W -f='${Package} ${Version}\n' libmbedtls-dev 2>/dev/null || true
} | tee -a "$out/summary.txt"
echo "tls-scan: reports in $out" >&2
