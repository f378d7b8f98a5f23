#!/usr/bin/python3
"""An independent client of a daemon's /ws: connects with the token, pings once, prints the answer."""
import asyncio
import sys

import websockets


async def main(url, token):
    async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + token}) as ws:
        await ws.send('{"jsonrpc":"2.0","id":1,"method":"rpc.ping"}')
        print(await asyncio.wait_for(ws.recv(), 30))


asyncio.run(main(sys.argv[1], sys.argv[2]))
