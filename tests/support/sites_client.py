#!/usr/bin/env python3
# TLS client for the tests of several sites on one port (tests/transport/tls_sites_test.cpp):
# connects to 127.0.0.1 only, checks the server's certificate against the CA and the name sent.
#
# Usage: sites_client.py resume PORT CA VERSION FIRST SECOND [CERT KEY]
#   one GET with the name FIRST, then one with the name SECOND that offers the first session's
#   ticket; the client certificate, when given, goes to a site that asks for one. Prints
#   "first STATUS" and "second STATUS reused=True|False", or "second refused ERROR".
# VERSION is 1.2 or 1.3.

import socket, ssl, sys

def context(ca, version, cert=None, key=None):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion, 'TLSv' + version.replace('.', '_'))
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx

def get(ctx, port, name, session=None):
    with socket.create_connection(('127.0.0.1', port), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname=name, session=session) as s:
            s.sendall(('GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' % name).encode())
            data = b''
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            status = data.split(b'\r\n', 1)[0].decode('latin-1')
            return status, s.session, s.session_reused

def mode_resume(port, ca, version, first, second, cert=None, key=None):
    # A session can only be offered through the context that made it.
    ctx = context(ca, version, cert, key)
    try:
        status, session, _ = get(ctx, int(port), first)
    except (OSError, ssl.SSLError) as error:
        print('first refused', type(error).__name__)
        return
    print('first', status)
    try:
        status, _, reused = get(ctx, int(port), second, session)
        print('second', status, 'reused=%s' % reused)
    except (OSError, ssl.SSLError) as error:
        print('second refused', type(error).__name__)

if __name__ == '__main__':
    {'resume': mode_resume}[sys.argv[1]](*sys.argv[2:])
