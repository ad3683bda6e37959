#!/usr/bin/env python3
# WebSocket backend for the browser tests: on 127.0.0.1 at the port given (0: the system picks
# one, printed as "listening on 127.0.0.1:PORT"), each connection first gets a text message with
# the forwarding lines of its handshake as JSON, then every text message back in capitals.
# Needs Debian's python3-websockets (its system interpreter).
import asyncio
import json
import sys

import websockets


def handshake_headers(ws):
    # The request's fields: request_headers before websockets 11, request.headers after.
    request = getattr(ws, "request", None)
    return request.headers if request is not None else ws.request_headers


async def serve(ws, *unused_path):
    headers = handshake_headers(ws)
    await ws.send(json.dumps({name: headers.get(name, "") for name in
                              ("X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host")}))
    async for message in ws:
        await ws.send(message.upper())


async def main(port):
    async with websockets.serve(serve, "127.0.0.1", port) as server:
        print("listening on 127.0.0.1:%d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
