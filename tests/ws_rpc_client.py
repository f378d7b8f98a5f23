#!/usr/bin/python3
"""An independent WebSocket client of the daemon's /ws: prints each answer it gets."""
import asyncio
import sys

import websockets


async def main(url, token):
    try:
        async with websockets.connect(url, extra_headers={"Authorization": "Bearer wrong"}):
            print("bad token: accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        print(f"bad token: {e.status_code}")
    async with websockets.connect(url + "?token=" + token, max_size=None) as ws:
        for req in ['{"jsonrpc":"2.0","id":1,"method":"rpc.ping"}',
                    '{"jsonrpc":"2.0","id":2,"method":"rpc.ping","params":[]}',
                    '{"jsonrpc":"2.0","id":"b","method":"x.y"}']:
            await ws.send(req)
            print(await asyncio.wait_for(ws.recv(), 10))


asyncio.run(main(sys.argv[1], sys.argv[2]))
