#!/usr/bin/env python3
# TLS client for the proxy's TLS session tests (tests/session/tls_session_test.cpp): real
# handshakes and transfers through Python's ssl module, one mode per run.
#
# Usage: tls_client.py MODE PORT CA_FILE [ARGUMENTS...]   (connects to 127.0.0.1 only)
#   get VERSION HOST             one GET with that SNI host; prints the version and the answer
#   duplex VERSION UP DOWN       uploads UP bytes while downloading DOWN; prints both digests
#   one_record VERSION TOTAL     a request of TOTAL bytes in one TLS record
#   two_records VERSION          two requests in two records, sent in one write
#   handshake_close VERSION HOW  closes after the handshake: HOW is nothing, notify or any other
#                                word (a half head, then a close without close_notify)
#   expect_close_notify VERSION  whether the proxy ends the session with close_notify
#   many COUNT                   COUNT sessions at once; prints how many succeeded
#   vanish COUNT                 COUNT sessions that disappear mid-download, half with a reset
#   idle_then_send READY GO      one request, creates READY, waits for GO, sends another
#   stuck READY GO               one request, reads a little, creates READY, reads no more until GO
#   hello                        prints a ClientHello made without a socket, as hex
# VERSION is 1.2, 1.3 or any.

import hashlib, os, random, selectors, socket, ssl, struct, sys, threading, time

def context(ca, version):
    ctx = ssl.create_default_context(cafile=ca)
    if version == '1.2':
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == '1.3':
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx

def connect(port, ca, version, host='localhost', timeout=60):
    raw = socket.create_connection(('127.0.0.1', port), timeout=timeout)
    return context(ca, version).wrap_socket(raw, server_hostname=host)

def request(path, extra=''):
    return ('GET %s HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-Proto: http\r\n%s\r\n' % (path, extra)).encode()

def read_to_eof(s):
    out = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk

def read_response(s):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError('closed inside the response head')
        data += chunk
    head, body = data.split(b'\r\n\r\n', 1)
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError('closed inside the body')
        body += chunk
    return head, body

def mode_get(port, ca, version, host):
    s = connect(port, ca, version, host)
    s.sendall(request('/python', 'Connection: close\r\n'))
    data = read_to_eof(s)
    print('version', s.version())
    sys.stdout.write(data.decode('latin-1'))

def mode_duplex(port, ca, version, up, down):
    up, down = int(up), int(down)
    s = connect(port, ca, version)
    payload = memoryview(random.Random(7).randbytes(up))
    s.sendall(('POST /duplex HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\nX-Download: %d\r\n\r\n'
               % (up, down)).encode())
    s.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if up else 0))
    sent, head, body_len, expected = 0, b'', 0, None
    down_hash, up_hash = hashlib.sha256(), hashlib.sha256()
    up_hash.update(payload)
    chunk = 65536
    while sent < up or expected is None or body_len < expected:
        if not selector.select(timeout=60):
            raise TimeoutError('no progress for 60 s: sent %d, received %d' % (sent, body_len))
        while True:
            try:
                data = s.recv(1 << 20)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                break
            if not data:
                raise EOFError('closed after %d body bytes' % body_len)
            if expected is None:
                head += data
                if b'\r\n\r\n' not in head:
                    continue
                head, data = head.split(b'\r\n\r\n', 1)
                expected = int(head.split(b'Content-Length: ')[1].split(b'\r\n')[0])
            body_len += len(data)
            down_hash.update(data)
        if sent < up:
            try:
                sent += s.send(payload[sent:sent + chunk])
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            if sent == up:
                selector.modify(s, selectors.EVENT_READ)
    print('version', s.version())
    print('up_sha', up_hash.hexdigest())
    print('down_sha', down_hash.hexdigest())
    print('down_len', body_len)

def mode_one_record(port, ca, version, total):
    # A head and a body in one record of total bytes, which a read of total - 1 bytes takes only
    # in part; the backend answers once the whole body has arrived.
    s = connect(port, ca, version, timeout=20)
    head = 'POST /one HTTP/1.1\r\nHost: localhost\r\nX-Download: 0\r\nContent-Length: %08d\r\n\r\n'
    body_length = int(total) - len(head % 0)
    s.sendall((head % body_length).encode() + b'b' * body_length)
    head, _ = read_response(s)
    print('answered', head.split(b'\r\n')[0].decode())

def mode_two_records(port, ca, version):
    # Two requests in two records leave in one write, so one read of the proxy can take both.
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context(ca, version).wrap_bio(incoming, outgoing, server_hostname='localhost')
    sock = socket.create_connection(('127.0.0.1', port), timeout=20)
    def feed():
        data = sock.recv(65536)
        if not data:
            raise EOFError('closed')
        incoming.write(data)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            feed()
    tls.write(request('/first'))
    tls.write(request('/second'))
    sock.sendall(outgoing.read())
    received = b''
    try:
        while received.count(b'HTTP/1.1 200 OK') < 2:
            try:
                received += tls.read(65536)
            except ssl.SSLWantReadError:
                feed()
    except (OSError, EOFError) as error:
        print('error', type(error).__name__)
    print('answers', received.count(b'HTTP/1.1 200 OK'))

def mode_handshake_close(port, ca, version, how):
    s = connect(port, ca, version)
    if how != 'nothing':
        s.sendall(b'GET / HT')
    if how == 'notify':
        s.unwrap().close()
    else:
        s.close()  # no close_notify: the TCP connection just ends
    print('closed')

def mode_expect_close_notify(port, ca, version):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context(ca, version).wrap_bio(incoming, outgoing, server_hostname='localhost')
    sock = socket.create_connection(('127.0.0.1', port), timeout=30)
    def flush():
        data = outgoing.read()
        if data:
            sock.sendall(data)
    def feed():
        data = sock.recv(65536)
        if not data:
            incoming.write_eof()
            return False
        incoming.write(data)
        return True
    while True:
        try:
            tls.do_handshake()
            flush()
            break
        except ssl.SSLWantReadError:
            flush()
            if not feed():
                raise EOFError('closed in the handshake')
    tls.write(request('/'))
    flush()
    response, verdict = b'', 'no_close_notify'
    while True:
        try:
            data = tls.read(65536)
        except ssl.SSLWantReadError:
            if not feed():
                break
            continue
        except ssl.SSLError as error:
            verdict = 'tls_error ' + type(error).__name__
            break
        if not data:
            verdict = 'close_notify'
            break
        response += data
    sys.stdout.write(response.decode('latin-1'))
    print('\n' + verdict)
    print('eof' if incoming.pending == 0 and sock.recv(65536) == b'' else 'more')

def mode_many(port, ca, count):
    count = int(count)
    barrier = threading.Barrier(count)
    results = [None] * count
    def one(i):
        try:
            raw = socket.create_connection(('127.0.0.1', port), timeout=60)
            barrier.wait(timeout=60)
            s = context(ca, '1.2' if i % 2 else '1.3').wrap_socket(raw, server_hostname='localhost')
            s.sendall(request('/many/%d' % i, 'Connection: close\r\n'))
            results[i] = read_to_eof(s).endswith(b'hello over tls\n')
            s.close()
        except Exception as error:
            results[i] = repr(error)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print('ok', sum(1 for r in results if r is True))
    for r in results:
        if r is not True:
            print('failure', r)

def mode_vanish(port, ca, count):
    for i in range(int(count)):
        s = connect(port, ca, '1.2' if i % 2 else '1.3')
        s.sendall(request('/large'))
        received = 0
        while received < 65536:
            received += len(s.recv(65536))
        if i % 2 == 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        s.close()
    print('vanished', count)

def mode_idle_then_send(port, ca, ready, go):
    s = connect(port, ca, '1.3')
    s.sendall(request('/first'))
    read_response(s)
    open(ready, 'w').close()
    deadline = time.time() + 60
    while not os.path.exists(go) and time.time() < deadline:
        time.sleep(0.02)
    try:
        s.sendall(request('/second'))
        print('answered' if s.recv(65536) else 'closed')
    except (OSError, ssl.SSLError) as error:
        print('closed', type(error).__name__)

def mode_stuck(port, ca, ready, go):
    s = connect(port, ca, '1.3')
    s.sendall(request('/stuck'))
    s.recv(1024)
    open(ready, 'w').close()  # from here on nothing is read
    deadline = time.time() + 60
    while not os.path.exists(go) and time.time() < deadline:
        time.sleep(0.02)
    s.close()
    print('done')

def mode_hello(port, ca):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context(ca, 'any').wrap_bio(incoming, outgoing, server_hostname='localhost')
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    print(outgoing.read().hex())

modes = {'get': mode_get, 'duplex': mode_duplex, 'one_record': mode_one_record, 'two_records': mode_two_records,
         'handshake_close': mode_handshake_close,
         'expect_close_notify': mode_expect_close_notify, 'many': mode_many, 'vanish': mode_vanish,
         'idle_then_send': mode_idle_then_send, 'stuck': mode_stuck, 'hello': mode_hello}
modes[sys.argv[1]](int(sys.argv[2]), *sys.argv[3:])
