#!/usr/bin/python3
"""The gateway's phone endpoint as the tunnel tests need it: /ws?token=<token>, an echo.

A text message "binary please" is answered with the binary message b"\\x00bin". Events go to
standard output as JSON lines: listening (with the port), connected, message, closed.
"""
import asyncio
import http
import json
import sys

import websockets


def emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


async def main(token):
    def check(path, headers):
        if path != "/ws?token=" + token:
            return http.HTTPStatus.UNAUTHORIZED, [], b"unauthorized\n"
        return None

    async def handle(ws, path):
        emit(event="connected")
        try:
            async for m in ws:
                emit(event="message", len=len(m), binary=isinstance(m, bytes))
                if m == "binary please":
                    await ws.send(b"\x00bin")
                else:
                    await ws.send(m)
        except websockets.ConnectionClosed:
            pass
        emit(event="closed")

    async with websockets.serve(handle, "127.0.0.1", 0, process_request=check, max_size=None,
                                ping_interval=None) as server:
        emit(event="listening", port=server.sockets[0].getsockname()[1])
        await asyncio.Future()


asyncio.run(main(sys.argv[1]))
