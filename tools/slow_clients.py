#!/usr/bin/env python3
"""Measures what slow clients hold in a running proxy host: N clients connect and stall (half a
request head on the plain port; silent, or stalled after their ClientHello, on the TLS port),
and the host process's threads and resident memory are read from /proc before, while and after
they are held. Meanwhile ordinary requests go through, to see whether others are still served;
when they are not, fresh requests are tried every half second until one is served again.

Usage: tools/slow_clients.py [--clients N] [--hold SECONDS] [--build DIR] [--modes LIST]
                             [--host-fd-limit N] [--config JSON] [--max-wait SECONDS]
--host-fd-limit runs the host with that soft descriptor limit (1024 is a common default), to see
what happens when the stalled clients use up the host's descriptors.
--config adds members to the proxy's configuration, e.g. '{"header_timeout_ms": 10000}'.
The host is BUILD/quorvel-proxy run CONFIG.
Everything runs on 127.0.0.1; every process it starts is ended by its PID.
"""
import argparse
import json
import os
import resource
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def wait_threads(pid, want, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc_status(pid)[1] == want:
            return True
        time.sleep(0.05)
    return False


def host_command(build, config_path):
    return [os.path.join(build, "quorvel-proxy"), "run", config_path]


def make_cert(work):
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def client_hello():
    """The bytes of a real TLS ClientHello, produced by Python's ssl module without a socket."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def normal_request(port, tls, timeout=10, refused=None):
    """One complete request through the proxy; its latency in ms, or None when it failed.
    A 503 answer (the connection limit) is counted in refused[0]."""
    started = time.time()
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        # Without it the handshake's small writes wait for delayed acknowledgements (40 ms each).
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            raw = context.wrap_socket(raw, server_hostname="localhost")
        with raw:
            raw.sendall(b"GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = raw.recv(65536)
                if not chunk:
                    break
                data += chunk
        if data.startswith(b"HTTP/1.1 503") and refused is not None:
            refused[0] += 1
        return (time.time() - started) * 1000 if data.startswith(b"HTTP/1.1 200") else None
    except (OSError, ssl.SSLError):
        return None


def still_connected(held):
    """How many of the stalled clients the proxy has not closed. What the proxy sent (its TLS
    handshake messages) is read and dropped first, so that only the end of the stream counts."""
    count = 0
    for s in held:
        s.setblocking(False)
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count


def measure(mode, clients, hold, build, work, backend_port, cert, host_fd_limit, extra, max_wait):
    tls = mode != "plain"
    port = free_port()
    config = dict(extra, listen_port=port, routes=[{"target_port": backend_port}])
    if tls:
        config["tls_cert"], config["tls_key"] = cert
    config_path = os.path.join(work, f"{mode}.json")
    with open(config_path, "w") as f:
        json.dump(config, f)
    log = open(os.path.join(work, f"{mode}-host.log"), "w")
    def limit_descriptors():
        if host_fd_limit:
            resource.setrlimit(resource.RLIMIT_NOFILE, (host_fd_limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    host = subprocess.Popen(host_command(build, config_path), stdout=log, stderr=subprocess.STDOUT,
                            preexec_fn=limit_descriptors)
    try:
        if not wait_port(port):
            raise RuntimeError(f"{mode}: the host did not open port {port}")
        idle = [x for x in (normal_request(port, tls) for _ in range(20)) if x is not None]
        time.sleep(0.3)
        rss_before, threads_before = proc_status(host.pid)

        stall = {"plain": b"GET /slow HTTP/1.1\r\nHost: sl", "tls-silent": b"",
                 "tls-after-hello": client_hello()}[mode]
        held = []
        failed_connects = 0
        stall_started = time.time()
        for _ in range(clients):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=3)
            except OSError:
                # Out of descriptors, the host stops accepting: its queue fills, connects time out.
                failed_connects += 1
                if failed_connects == 3:
                    break
                continue
            if stall:
                s.sendall(stall)
            held.append(s)
        stall_set_up_s = round(time.time() - stall_started, 1)
        arrived = wait_threads(host.pid, threads_before + clients, timeout=10.0)
        time.sleep(hold)
        rss_held, threads_held = proc_status(host.pid)
        refused = [0]
        latencies = [normal_request(port, tls, timeout=3, refused=refused) for _ in range(10)]
        served = [x for x in latencies if x is not None]
        still_open = still_connected(held)
        # Until the proxy has dropped every stalled client (or max_wait): when a fresh client is
        # served again, and what the host holds meanwhile.
        served_again_s = None
        all_dropped_s = None
        threads_late, rss_late = threads_held, rss_held
        while time.time() - stall_started < max_wait:
            if served_again_s is None and normal_request(port, tls, timeout=2, refused=refused) is not None:
                served_again_s = round(time.time() - stall_started, 1)
            if still_connected(held) == 0:
                all_dropped_s = round(time.time() - stall_started, 1)
                break
            rss_now, threads_now = proc_status(host.pid)
            threads_late, rss_late = max(threads_late, threads_now), max(rss_late, rss_now)
            time.sleep(0.5)
        still_open_late = still_connected(held)
        for s in held:
            s.close()
        released = wait_threads(host.pid, threads_before)
        rss_after, threads_after = proc_status(host.pid)
        stop_started = time.time()
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=30)
        return {
            "mode": mode, "clients": clients, "connected": len(held), "failed_connects": failed_connects,
            "arrived": arrived, "threads_before": threads_before,
            "threads_held": threads_held, "threads_per_client": (threads_held - threads_before) / max(1, len(held)),
            "rss_before_kib": rss_before, "rss_held_kib": rss_held,
            # Per session that holds a thread; clients beyond the host's descriptors hold none.
            "kib_per_session": (rss_held - rss_before) / max(1, threads_held - threads_before),
            "rss_after_kib": rss_after,
            "threads_after": threads_after, "released": released, "still_open": still_open,
            "served": f"{len(served)}/{len(latencies)}", "refused_503": refused[0],
            "stall_set_up_s": stall_set_up_s, "served_again_after_s": served_again_s,
            "all_dropped_after_s": all_dropped_s, "threads_most": threads_late, "rss_most_kib": rss_late,
            "still_open_late": still_open_late,
            "latency_ms": f"median {statistics.median(served):.1f}, max {max(served):.1f}" if served else "-",
            "latency_unloaded_ms": f"median {statistics.median(idle):.1f}" if idle else "-",
            "host_stop_s": round(time.time() - stop_started, 1),
        }
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--clients", type=int, default=500)
    parser.add_argument("--hold", type=float, default=5.0, help="seconds the clients stay stalled")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--modes", default="plain,tls-silent,tls-after-hello")
    parser.add_argument("--host-fd-limit", type=int, default=0)
    parser.add_argument("--config", default="{}", help="JSON members added to the proxy's configuration")
    parser.add_argument("--max-wait", type=float, default=120.0,
                        help="seconds after the stall to wait for a fresh client to be served again")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.clients + 100:
        sys.exit(f"slow_clients: {args.clients} clients need more descriptors than the limit {hard}")

    work = tempfile.mkdtemp(prefix="quorvel-slow-")
    backend_port = free_port()
    backend = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/support/backend.py"), str(backend_port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(backend_port):
            sys.exit("slow_clients: the backend did not start")
        cert = make_cert(work)
        for mode in args.modes.split(","):
            result = measure(mode, args.clients, args.hold, args.build, work, backend_port, cert, args.host_fd_limit,
                             json.loads(args.config), args.max_wait)
            print(" ".join(f"{key}={value:.1f}" if isinstance(value, float) else f"{key}={value}"
                           for key, value in result.items()), flush=True)
    finally:
        backend.terminate()
        backend.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
