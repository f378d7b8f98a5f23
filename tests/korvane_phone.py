#!/usr/bin/python3
"""An independent phone on the gateway: sends each message given and prints the answer to it
exactly as received (events that arrive meanwhile are skipped)."""
import asyncio
import json
import sys

import websockets


async def main(url, token, messages):
    async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + token}, max_size=None) as ws:
        for msg in messages:
            await ws.send(msg)
            while True:
                reply = await asyncio.wait_for(ws.recv(), 120)
                if "method" not in json.loads(reply):
                    break
            sys.stdout.write(reply)
            sys.stdout.flush()


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
