# shellcheck shell=bash disable=SC2154  # globals ($work, ports, CPU sets) come from bench/run.sh
# Benchmark peers: the nginx backend, the upload sink, this proxy, nginx and HAProxy as reverse
# proxies. Sourced by bench/run.sh; every function writes below $work and starts processes only
# through track_start, so the cleanup in run.sh can stop each of them by its PID.

# Body sizes: the small response fits one segment; the bulk file is large enough that a
# transfer takes tens of milliseconds even on loopback.
SMALL_BODY_BYTES=100
BIG_BODY_BYTES=$((64 * 1024 * 1024))

# nginx needs writable temp folders of its own; the defaults under /var/lib/nginx may be shared
# with a system nginx or missing.
nginx_common_head() {
  local dir=$1 workers=$2
  cat <<NGINX
daemon off;
master_process on;
worker_processes $workers;
worker_rlimit_nofile $NOFILE;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 10000; }
NGINX
}

nginx_temp_paths() {
  local dir=$1
  mkdir -p "$dir/tmp"
  cat <<NGINX
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
NGINX
}

make_content() {
  mkdir -p "$work/www"
  # A fixed text, so the gate can compare it byte for byte.
  printf '%0*d\n' $((SMALL_BODY_BYTES - 1)) 0 | tr 0 q > "$work/www/small.txt"
  head -c "$BIG_BODY_BYTES" /dev/urandom > "$work/www/big.bin"
  # Read by the correctness check (gate.sh).
  # shellcheck disable=SC2034
  BIG_SHA256=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
}

# wrk has no option for the protocol version; OpenSSL's configuration file caps it instead.
make_tls12_client_config() {
  cat > "$work/tls12-client.cnf" <<'CNF'
openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MaxProtocol = TLSv1.2
CNF
}

make_certificates() {
  local subject=(-subj /CN=localhost -days 2 -addext "subjectAltName=DNS:localhost,IP:127.0.0.1")
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa.key" -out "$work/rsa.crt" \
    "${subject[@]}" 2>/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec.key" \
    -out "$work/ec.crt" "${subject[@]}" 2>/dev/null
  # HAProxy takes certificate and key from one file.
  cat "$work/rsa.crt" "$work/rsa.key" > "$work/rsa.pem"
  cat "$work/ec.crt" "$work/ec.key" > "$work/ec.pem"
  make_tls12_client_config
}

start_backend() {
  local dir=$work/backend
  mkdir -p "$dir"
  {
    nginx_common_head "$dir" "$BACKEND_WORKERS"
    echo "http {"
    nginx_temp_paths "$dir"
    cat <<NGINX
  access_log off;
  default_type application/octet-stream;
  types { text/plain txt; }
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  open_file_cache max=16;
  server {
    listen 127.0.0.1:$PORT_BACKEND backlog=4096;
    # Three more ports of the same server: the four backends of perreq4's route.
    listen 127.0.0.1:$PORT_BACKEND_2 backlog=4096;
    listen 127.0.0.1:$PORT_BACKEND_3 backlog=4096;
    listen 127.0.0.1:$PORT_BACKEND_4 backlog=4096;
    root $work/www;
    # Its count of accepted connections shows how much each proxy reuses its backend connections.
    location = /backend-status { stub_status; }
  }
}
NGINX
  } > "$dir/nginx.conf"
  track_start backend "${PIN_BACKEND[@]}" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
  wait_listening "$PORT_BACKEND" backend || fail "the backend did not start"
}

start_sink() {
  track_start sink "${PIN_BACKEND[@]}" "$BUILD/bench/quorvel_bench_sink" "$PORT_SINK"
  wait_listening "$PORT_SINK" sink || fail "the upload sink did not start"
}

# This proxy: one host process per listening port, because one run serves one certificate. Its
# listen backlog is nginx's default instead of its own 32, so that a burst of a thousand
# connecting clients is queued rather than dropped; nginx and HAProxy here queue 4096 (nginx's
# "backlog=4096", HAProxy's maxconn capped by net.core.somaxconn).
QUORVEL_BACKLOG=511
write_quorvel_config() {
  local file=$1 port=$2 tls=$3 extra=${4:-} backends=${5:-"\"target_port\": $PORT_BACKEND"}
  {
    printf '{"listen_port": %d, "listen_backlog": %d,%s' "$port" "$QUORVEL_BACKLOG" "$extra"
    [ -n "$tls" ] && printf ' "tls_cert": "%s", "tls_key": "%s",' "$work/$tls.crt" "$work/$tls.key"
    printf ' "routes": [{"path_prefix": "/upload", "target_port": %d},' "$PORT_SINK"
    printf ' {"path_prefix": "/", %s}]}\n' "$backends"
  } > "$file"
}

# The res host resumes sessions by ticket; the others make every handshake a full one.
start_quorvel() {
  local name port tls extra
  for name in plain rsa ec res; do
    extra=""
    case $name in
      plain) port=$PORT_QUORVEL tls="" ;;
      rsa) port=$PORT_QUORVEL_RSA tls=rsa ;;
      ec) port=$PORT_QUORVEL_EC tls=ec ;;
      res) port=$PORT_QUORVEL_RES tls=ec extra=' "tls_session_tickets": true,' ;;
    esac
    write_quorvel_config "$work/quorvel-$name.json" "$port" "$tls" "$extra"
    track_start "quorvel-$name" "${PIN_PROXY[@]}" "$BUILD/bench/quorvel_bench_host" "$work/quorvel-$name.json"
    wait_listening "$port" "quorvel-$name" || not_started quorvel "$name"
  done
  # The per-request mode is a peer of its own, plain only: "perreq" in the table.
  # As many idle backend connections as nginx keeps per worker (keepalive 512 below).
  write_quorvel_config "$work/quorvel-perreq.json" "$PORT_QUORVEL_PR" "" ' "per_request": true, "backend_idle_max": 512,'
  track_start perreq "${PIN_PROXY[@]}" "$BUILD/bench/quorvel_bench_host" "$work/quorvel-perreq.json"
  wait_listening "$PORT_QUORVEL_PR" perreq || not_started perreq plain
  # perreq with its "/" route over the backend's four ports, balanced round robin.
  local targets="\"targets\": [" port_of
  for port_of in "$PORT_BACKEND" "$PORT_BACKEND_2" "$PORT_BACKEND_3" "$PORT_BACKEND_4"; do
    targets="$targets{\"target_port\": $port_of},"
  done
  write_quorvel_config "$work/quorvel-perreq4.json" "$PORT_QUORVEL_PR4" "" \
    ' "per_request": true, "backend_idle_max": 128,' "${targets%,}]"
  track_start perreq4 "${PIN_PROXY[@]}" "$BUILD/bench/quorvel_bench_host" "$work/quorvel-perreq4.json"
  wait_listening "$PORT_QUORVEL_PR4" perreq4 || not_started perreq4 plain
  # The event engine is a peer of its own too, "events": one loop per proxy core, plain and ECDSA.
  write_quorvel_config "$work/quorvel-events.json" "$PORT_QUORVEL_EV" "" " \"workers\": $PROXY_CPUS,"
  track_start events "${PIN_PROXY[@]}" "$BUILD/bench/quorvel_bench_host" "$work/quorvel-events.json"
  wait_listening "$PORT_QUORVEL_EV" events || not_started events plain
  write_quorvel_config "$work/quorvel-evperreq.json" "$PORT_QUORVEL_EVPR" "" \
    " \"workers\": $PROXY_CPUS, \"per_request\": true, \"backend_idle_max\": 512,"
  track_start evperreq "${PIN_PROXY[@]}" "$BUILD/bench/quorvel_bench_host" "$work/quorvel-evperreq.json"
  wait_listening "$PORT_QUORVEL_EVPR" evperreq || not_started evperreq plain
  # perreq and evperreq with an access log (combined) on a real file: "perreqlog", "evperreqlog".
  write_quorvel_config "$work/quorvel-perreqlog.json" "$PORT_QUORVEL_PRLOG" "" \
    " \"per_request\": true, \"backend_idle_max\": 512, \"access_log\": {\"path\": \"$work/access-perreqlog.log\"},"
  track_start perreqlog "${PIN_PROXY[@]}" "$BUILD/bench/quorvel_bench_host" "$work/quorvel-perreqlog.json"
  wait_listening "$PORT_QUORVEL_PRLOG" perreqlog || not_started perreqlog plain
  write_quorvel_config "$work/quorvel-evperreqlog.json" "$PORT_QUORVEL_EVPRLOG" "" \
    " \"workers\": $PROXY_CPUS, \"per_request\": true, \"backend_idle_max\": 512, \"access_log\": {\"path\": \"$work/access-evperreqlog.log\"},"
  track_start evperreqlog "${PIN_PROXY[@]}" "$BUILD/bench/quorvel_bench_host" "$work/quorvel-evperreqlog.json"
  wait_listening "$PORT_QUORVEL_EVPRLOG" evperreqlog || not_started evperreqlog plain
  # Both engine peers on both TLS channels too, so that the handshake rows show both modes.
  start_engine_tls events "" ec "$PORT_QUORVEL_EV_EC"
  start_engine_tls events "" rsa "$PORT_QUORVEL_EV_RSA"
  start_engine_tls evperreq ' "per_request": true, "backend_idle_max": 512,' ec "$PORT_QUORVEL_EVPR_EC"
  start_engine_tls evperreq ' "per_request": true, "backend_idle_max": 512,' rsa "$PORT_QUORVEL_EVPR_RSA"
}

# One engine host on a TLS channel: the peer's name, its keys beside "workers", the certificate.
start_engine_tls() {
  local peer=$1 extra=$2 tls=$3 port=$4
  write_quorvel_config "$work/quorvel-$peer-$tls.json" "$port" "$tls" " \"workers\": $PROXY_CPUS,$extra"
  track_start "$peer-$tls" "${PIN_PROXY[@]}" "$BUILD/bench/quorvel_bench_host" "$work/quorvel-$peer-$tls.json"
  wait_listening "$port" "$peer-$tls" || not_started "$peer" "$tls"
}

# Another build's quorvel peers beside this one's (BASELINE_BUILD), with the same settings: what
# a change of the code gains or loses, measured in one run under the same load.
BASELINE_PEERS="basequorvel baseperreq baseevents baseevperreq"
start_baseline() {
  local host=$BASELINE_BUILD/bench/quorvel_bench_host
  [ -x "$host" ] || fail "no bench host in $BASELINE_BUILD/bench"
  start_baseline_peer basequorvel plain "$PORT_BASE" "" ""
  start_baseline_peer baseperreq plain "$PORT_QUORVEL_BASE_PR" "" ' "per_request": true, "backend_idle_max": 512,'
  start_baseline_peer baseevents plain "$PORT_QUORVEL_BASE_EV" "" " \"workers\": $PROXY_CPUS,"
  start_baseline_peer baseevents-ec ec "$PORT_QUORVEL_BASE_EV_EC" ec " \"workers\": $PROXY_CPUS,"
  start_baseline_peer baseevperreq plain "$PORT_QUORVEL_BASE_EVPR" "" \
    " \"workers\": $PROXY_CPUS, \"per_request\": true, \"backend_idle_max\": 512,"
}

start_baseline_peer() {
  local name=$1 channel=$2 port=$3 tls=$4 extra=$5
  write_quorvel_config "$work/quorvel-$name.json" "$port" "$tls" "$extra"
  track_start "$name" "${PIN_PROXY[@]}" "$BASELINE_BUILD/bench/quorvel_bench_host" "$work/quorvel-$name.json"
  wait_listening "$port" "$name" || not_started "${name%-ec}" "$channel"
}

# The settings a careful nginx user would pick for a fair comparison: upstream keep-alive with
# HTTP/1.1, no request-count limits, uploads streamed instead of spooled to disk, and TLS
# resumption off (see README.md).
nginx_proxy_locations() {
  cat <<NGINX
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header Host \$http_host;
    proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    proxy_max_temp_file_size 0;
    location / { proxy_pass http://backend; }
    location /upload {
      proxy_pass http://sink;
      proxy_request_buffering off;
      client_max_body_size 0;
    }
NGINX
}

# resume: "on" gives the server a session cache and tickets, as a user who wants resumption sets.
nginx_proxy_server() {
  local port=$1 tls=$2 resume=${3:-off}
  local cache=off
  [ "$resume" = on ] && cache=shared:SSL:10m
  echo "  server {"
  if [ -n "$tls" ]; then
    cat <<NGINX
    listen 127.0.0.1:$port ssl backlog=4096;
    ssl_certificate $work/$tls.crt;
    ssl_certificate_key $work/$tls.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache $cache;
    ssl_session_tickets $resume;
NGINX
  else
    echo "    listen 127.0.0.1:$port backlog=4096;"
  fi
  nginx_proxy_locations
  echo "  }"
}

start_nginx_proxy() {
  local dir=$work/nginx
  mkdir -p "$dir"
  {
    nginx_common_head "$dir" "$PROXY_CPUS"
    echo "http {"
    nginx_temp_paths "$dir"
    cat <<NGINX
  access_log off;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  upstream backend { server 127.0.0.1:$PORT_BACKEND; keepalive 512; keepalive_requests 100000000; }
  upstream sink { server 127.0.0.1:$PORT_SINK; keepalive 16; }
NGINX
    nginx_proxy_server "$PORT_NGINX" ""
    nginx_proxy_server "$PORT_NGINX_RSA" rsa
    nginx_proxy_server "$PORT_NGINX_EC" ec
    nginx_proxy_server "$PORT_NGINX_RES" ec on
    echo "}"
  } > "$dir/nginx.conf"
  track_start nginx "${PIN_PROXY[@]}" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
  wait_listening "$PORT_NGINX" nginx || not_started nginx plain rsa ec res
}

# HAProxy: one process with a thread per proxy core; no session cache and no tickets, so every
# TLS connection is a full handshake as with the other peers, except on the resumption port,
# which keeps tickets (the session cache is one setting for the whole process).
start_haproxy() {
  local dir=$work/haproxy
  mkdir -p "$dir"
  cat > "$dir/haproxy.cfg" <<HAPROXY
global
  nbthread $PROXY_CPUS
  maxconn $((IDLE_COUNT + 1000))
  tune.ssl.cachesize 0
  ssl-default-bind-options ssl-min-ver TLSv1.2

defaults
  mode http
  option http-keep-alive
  option forwardfor
  http-reuse always
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  timeout http-keep-alive 120s

frontend bench
  bind 127.0.0.1:$PORT_HAPROXY
  bind 127.0.0.1:$PORT_HAPROXY_RSA ssl crt $work/rsa.pem no-tls-tickets
  bind 127.0.0.1:$PORT_HAPROXY_EC ssl crt $work/ec.pem no-tls-tickets
  bind 127.0.0.1:$PORT_HAPROXY_RES ssl crt $work/ec.pem
  acl upload path_beg /upload
  use_backend sink if upload
  default_backend web

backend web
  server backend 127.0.0.1:$PORT_BACKEND

backend sink
  server sink 127.0.0.1:$PORT_SINK
HAPROXY
  haproxy -c -q -f "$dir/haproxy.cfg" >&2 || progress "haproxy rejects its configuration"
  track_start haproxy "${PIN_PROXY[@]}" haproxy -db -f "$dir/haproxy.cfg"
  wait_listening "$PORT_HAPROXY" haproxy || not_started haproxy plain rsa ec res
}

# A peer that does not come up is reported as FAILED on those channels (and its uploads), not
# as a broken run: the other peers are still measured.
declare -A NOT_STARTED=()
not_started() {
  local peer=$1 channel; shift
  for channel in "$@"; do NOT_STARTED[$peer:$channel]=1; done
  [ "${NOT_STARTED[$peer:plain]:-}" ] && NOT_STARTED[$peer:upload]=1
  return 0
}

# Base URL of a peer on a channel (plain, rsa or ec); direct has no TLS channel.
peer_url() {
  local peer=$1 channel=$2
  case $peer:$channel in
    direct:plain) echo "http://127.0.0.1:$PORT_BACKEND" ;;
    quorvel:plain) echo "http://127.0.0.1:$PORT_QUORVEL" ;;
    quorvel:rsa) echo "https://127.0.0.1:$PORT_QUORVEL_RSA" ;;
    quorvel:ec) echo "https://127.0.0.1:$PORT_QUORVEL_EC" ;;
    perreq:plain) echo "http://127.0.0.1:$PORT_QUORVEL_PR" ;;
    perreq4:plain) echo "http://127.0.0.1:$PORT_QUORVEL_PR4" ;;
    events:plain) echo "http://127.0.0.1:$PORT_QUORVEL_EV" ;;
    evperreq:plain) echo "http://127.0.0.1:$PORT_QUORVEL_EVPR" ;;
    perreqlog:plain) echo "http://127.0.0.1:$PORT_QUORVEL_PRLOG" ;;
    evperreqlog:plain) echo "http://127.0.0.1:$PORT_QUORVEL_EVPRLOG" ;;
    events:ec) echo "https://127.0.0.1:$PORT_QUORVEL_EV_EC" ;;
    events:rsa) echo "https://127.0.0.1:$PORT_QUORVEL_EV_RSA" ;;
    evperreq:ec) echo "https://127.0.0.1:$PORT_QUORVEL_EVPR_EC" ;;
    evperreq:rsa) echo "https://127.0.0.1:$PORT_QUORVEL_EVPR_RSA" ;;
    basequorvel:plain) echo "http://127.0.0.1:$PORT_BASE" ;;
    baseperreq:plain) echo "http://127.0.0.1:$PORT_QUORVEL_BASE_PR" ;;
    baseevents:plain) echo "http://127.0.0.1:$PORT_QUORVEL_BASE_EV" ;;
    baseevents:ec) echo "https://127.0.0.1:$PORT_QUORVEL_BASE_EV_EC" ;;
    baseevperreq:plain) echo "http://127.0.0.1:$PORT_QUORVEL_BASE_EVPR" ;;
    quorvel:res) echo "https://127.0.0.1:$PORT_QUORVEL_RES" ;;
    nginx:plain) echo "http://127.0.0.1:$PORT_NGINX" ;;
    nginx:rsa) echo "https://127.0.0.1:$PORT_NGINX_RSA" ;;
    nginx:ec) echo "https://127.0.0.1:$PORT_NGINX_EC" ;;
    nginx:res) echo "https://127.0.0.1:$PORT_NGINX_RES" ;;
    haproxy:plain) echo "http://127.0.0.1:$PORT_HAPROXY" ;;
    haproxy:rsa) echo "https://127.0.0.1:$PORT_HAPROXY_RSA" ;;
    haproxy:ec) echo "https://127.0.0.1:$PORT_HAPROXY_EC" ;;
    haproxy:res) echo "https://127.0.0.1:$PORT_HAPROXY_RES" ;;
    *) return 1 ;;
  esac
}

# Where uploads go: the sink itself for direct, the /upload route of each proxy otherwise.
upload_url() {
  if [ "$1" = direct ]; then echo "http://127.0.0.1:$PORT_SINK/upload"; else echo "$(peer_url "$1" plain)/upload"; fi
}

# The processes whose memory counts as the peer's: nginx's master and workers, the others' one.
peer_pids() {
  local pid=${TRACKED_BY_NAME[$1]} child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null || true); do echo "$child"; done
}
