#!/usr/bin/env python3
# A hand-made TLS 1.2 ClientHello for the tests of several sites on one port
# (tests/transport/tls_sites_test.cpp): it offers a session ticket with its extension before or
# after the server name, which no library client lets one choose, and says how the server
# answered. Connects to 127.0.0.1 only.
#
# Usage: sites_hello.py PORT NAME TICKET_HEX before|after
#   Prints "refused" (an alert), "full" (a Certificate follows the ServerHello), "resumed" (a
#   ChangeCipherSpec follows it) or "closed".
# Usage: sites_hello.py PORT retry FIRST SECOND
#   A TLS 1.3 ClientHello with the name FIRST and no key share, which makes the server ask for
#   one (HelloRetryRequest), then the second ClientHello with the name SECOND. Prints "retry" or
#   what came instead, then "continued" (a ServerHello), "refused" or "closed".

import os, socket, struct, sys

def extension(kind, body):
    return struct.pack('!HH', kind, len(body)) + body

def client_hello(name, ticket, ticket_first):
    server_name = extension(0x0000, struct.pack('!HBH', len(name) + 3, 0, len(name)) + name)
    session_ticket = extension(0x0023, ticket)
    others = (extension(0x000a, struct.pack('!HHH', 4, 0x001d, 0x0017)) +         # x25519, secp256r1
              extension(0x000b, b'\x01\x00') +                                    # uncompressed points
              extension(0x000d, struct.pack('!HHHH', 6, 0x0403, 0x0804, 0x0401)) +
              extension(0x0017, b'') +                                            # extended master secret
              extension(0xff01, b'\x00'))                                         # renegotiation info
    extensions = (session_ticket + server_name if ticket_first else server_name + session_ticket) + others
    suites = struct.pack('!HHH', 4, 0xc02b, 0xc02f)                               # ECDHE-ECDSA/RSA-AES128-GCM
    body = (b'\x03\x03' + os.urandom(32) + b'\x20' + os.urandom(32) + suites + b'\x01\x00' +
            struct.pack('!H', len(extensions)) + extensions)
    handshake = b'\x01' + struct.pack('!I', len(body))[1:] + body
    return b'\x16\x03\x01' + struct.pack('!H', len(handshake)) + handshake

def read_exact(s, n):
    data = b''
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data

def verdict(s):
    """What follows the ServerHello, from the records the server sends."""
    handshake = b''
    while True:
        kind, _, length = struct.unpack('!BHH', read_exact(s, 5))
        body = read_exact(s, length)
        if kind == 0x15:
            return 'refused'
        if kind == 0x14:
            return 'resumed'
        handshake += body
        # Handshake messages: type, 3-byte length, body; the first is the ServerHello.
        at = 0
        while at + 4 <= len(handshake):
            message, size = handshake[at], int.from_bytes(handshake[at + 1:at + 4], 'big')
            if message == 11:
                return 'full'
            at += 4 + size

HRR_RANDOM = bytes.fromhex('cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c')

def tls13_hello(name, session_id, key_share):
    shares = struct.pack('!HH', 0x001d, len(key_share)) + key_share if key_share else b''
    extensions = (extension(0x0000, struct.pack('!HBH', len(name) + 3, 0, len(name)) + name) +
                  extension(0x002b, b'\x02\x03\x04') +                                # TLS 1.3 only
                  extension(0x000a, struct.pack('!HH', 2, 0x001d)) +                   # x25519
                  extension(0x000d, struct.pack('!HHHH', 6, 0x0403, 0x0804, 0x0401)) +
                  extension(0x0033, struct.pack('!H', len(shares)) + shares))
    body = (b'\x03\x03' + os.urandom(32) + b'\x20' + session_id + struct.pack('!HH', 2, 0x1301) + b'\x01\x00' +
            struct.pack('!H', len(extensions)) + extensions)
    handshake = b'\x01' + struct.pack('!I', len(body))[1:] + body
    return b'\x16\x03\x01' + struct.pack('!H', len(handshake)) + handshake

def next_message(s):
    """The first handshake record's first message type, or 'alert', skipping ChangeCipherSpec."""
    while True:
        kind, _, length = struct.unpack('!BHH', read_exact(s, 5))
        body = read_exact(s, length)
        if kind == 0x15:
            return 'alert', b''
        if kind == 0x16:
            return body[0], body

def retry(port, first, second):
    session_id = os.urandom(32)
    with socket.create_connection(('127.0.0.1', int(port)), timeout=10) as s:
        s.sendall(tls13_hello(first.encode(), session_id, b''))
        try:
            kind, body = next_message(s)
            print('retry' if kind == 2 and body[6:38] == HRR_RANDOM else 'no retry: %s' % kind)
            # Any 32 bytes are an X25519 public key.
            s.sendall(tls13_hello(second.encode(), session_id, os.urandom(32)))
            kind, _ = next_message(s)
            print('continued' if kind == 2 else 'refused' if kind == 'alert' else 'other %s' % kind)
        except (EOFError, ConnectionError):
            print('closed')

def main(port, name, ticket_hex, order):
    if name == 'retry':
        return retry(port, ticket_hex, order)
    with socket.create_connection(('127.0.0.1', int(port)), timeout=10) as s:
        s.sendall(client_hello(name.encode(), bytes.fromhex(ticket_hex), order == 'before'))
        try:
            print(verdict(s))
        except (EOFError, ConnectionError):
            print('closed')

if __name__ == '__main__':
    main(*sys.argv[1:])
