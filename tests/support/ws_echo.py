#!/usr/bin/env python3
# WebSocket backend for the browser tests: on 127.0.0.1 at the port given (0: the system picks
# one, printed as "listening on 127.0.0.1:PORT"), each connection first gets a text message with
# the forwarding lines of its handshake as JSON, then every text message back in capitals.
# A plain GET of /ws/hold is answered only once a WebSocket session has ended (or after
# HOLD_SECONDS): a page that fetches it keeps headless Chromium's virtual time from running out
# while its WebSocket, which virtual time does not wait for, is still busy.
# Needs Debian's python3-websockets (its system interpreter).
import asyncio
import http
import json
import sys

import websockets

HOLD_PATH = "/ws/hold"
HOLD_SECONDS = 30


def handshake_headers(ws):
    # The request's fields: request_headers before websockets 11, request.headers after.
    request = getattr(ws, "request", None)
    return request.headers if request is not None else ws.request_headers


async def serve(ws, *unused_path, ended):
    headers = handshake_headers(ws)
    await ws.send(json.dumps({name: headers.get(name, "") for name in
                              ("X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host")}))
    try:
        async for message in ws:
            await ws.send(message.upper())
    except websockets.ConnectionClosed:
        pass
    finally:
        ended.set()


async def hold(path, unused_headers, ended):
    if path != HOLD_PATH:
        return None
    try:
        await asyncio.wait_for(ended.wait(), HOLD_SECONDS)
    except asyncio.TimeoutError:
        pass
    return http.HTTPStatus.OK, [("Content-Type", "text/plain"), ("Cache-Control", "no-store")], b"held\n"


async def main(port):
    ended = asyncio.Event()
    async with websockets.serve(lambda ws, *path: serve(ws, *path, ended=ended), "127.0.0.1", port,
                                process_request=lambda path, headers: hold(path, headers, ended)) as server:
        print("listening on 127.0.0.1:%d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
