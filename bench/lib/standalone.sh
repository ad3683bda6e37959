# shellcheck shell=bash disable=SC2034  # $program, $work, $duration, $rounds are the caller's
# What the benchmarks that run on their own beside run.sh (h2.sh, proxy-protocol.sh) share: the
# build to measure and the tools they need, a work folder whose processes are stopped by PID when
# the script ends, free loopback ports, and a stand-alone nginx configuration (which
# scripts/cluster-check.sh writes its backend's with too).

# bench_begin NAME BUILD_DIR TOOL...: checks the tools and the build, then sets $program, the
# work folder $work (removed at the exit, after every PID in $pids is stopped), $duration and
# $rounds. Exits 2 with the reason when something is missing.
bench_begin() {
    bench_name=$1
    local build=$2 tool
    shift 2
    program=$build/quorvel-proxy
    duration=${DURATION:-5}
    rounds=${ROUNDS:-3}
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$bench_name bench: $tool is missing" >&2; exit 2; }
    done
    [ -x "$program" ] || { echo "$bench_name bench: no $program: build first" >&2; exit 2; }
    work=$(mktemp -d "/tmp/$bench_name-bench.XXXXXX")
    # nginx workers run as nobody and read their files from here.
    chmod 755 "$work"
    pids=()
    trap cleanup EXIT
}

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for 127.0.0.1:PORT to take a connection; exits 2 otherwise.
wait_port() {
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$bench_name bench: nothing listens on $1" >&2
    exit 2
}

# nginx_conf DIR WORKERS HTTP [MAIN]: writes DIR/nginx.conf for an nginx in the foreground that
# keeps everything below DIR; HTTP is the rest of its http block (access log, upstreams,
# servers), MAIN more lines of the main context.
nginx_conf() {
    local dir=$1 workers=$2 http=$3 main=${4:-}
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<NGINX
daemon off;
$main
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  $http
}
NGINX
}
