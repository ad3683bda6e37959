#!/usr/bin/env python3
# A hand-made TLS 1.2 ClientHello for the tests of several sites on one port
# (tests/transport/tls_sites_test.cpp): it offers a session ticket with its extension before or
# after the server name, which no library client lets one choose, and says how the server
# answered. Connects to 127.0.0.1 only.
#
# Usage: sites_hello.py PORT NAME TICKET_HEX before|after
# Prints "refused" (an alert), "full" (a Certificate follows the ServerHello), "resumed" (a
# ChangeCipherSpec follows it) or "closed".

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

def main(port, name, ticket_hex, order):
    with socket.create_connection(('127.0.0.1', int(port)), timeout=10) as s:
        s.sendall(client_hello(name.encode(), bytes.fromhex(ticket_hex), order == 'before'))
        try:
            print(verdict(s))
        except (EOFError, ConnectionError):
            print('closed')

if __name__ == '__main__':
    main(*sys.argv[1:])
