#!/usr/bin/env python3
# A small backend for the demo: serves the files of one folder on 127.0.0.1, and answers
# MOUNT + "whoami" with the forwarding headers it received, to show what the proxy sent.
#
# Usage: examples/backend.py PORT FOLDER [MOUNT]
#   PORT 0 lets the system pick a free port; the line "listening on 127.0.0.1:PORT" names it.
#   MOUNT (default "/"): the path prefix under which the proxy routes requests here; it is taken
#   off the path before the file is looked up in FOLDER.
import functools
import http.server
import os
import sys

FORWARDING_HEADERS = ("X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host")


class Handler(http.server.SimpleHTTPRequestHandler):
    # Keeps connections open between requests, as browsers and client libraries expect.
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, mount, name, **kwargs):
        self.mount = mount
        self.name = name
        super().__init__(*args, **kwargs)

    def log_message(self, *args):
        pass

    def translate_path(self, path):
        if path.startswith(self.mount):
            path = "/" + path[len(self.mount):]
        return super().translate_path(path)

    def do_GET(self):
        if self.path.split("?")[0] != self.mount + "whoami":
            return super().do_GET()
        port = self.server.server_address[1]
        lines = [f"backend '{self.name}' on port {port} saw:"]
        lines += [f"  {name}: {self.headers.get(name, '(none)')}" for name in FORWARDING_HEADERS]
        body = ("\n".join(lines) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: backend.py PORT FOLDER [MOUNT]")
    port, folder = int(sys.argv[1]), os.path.abspath(sys.argv[2])
    mount = sys.argv[3] if len(sys.argv) == 4 else "/"
    handler = functools.partial(Handler, directory=folder, mount=mount, name=os.path.basename(folder))
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    except OSError as error:
        sys.exit(f"backend.py: cannot listen on 127.0.0.1:{port}: {error.strerror}")
    server.daemon_threads = True
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
