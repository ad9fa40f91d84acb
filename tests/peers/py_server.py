# WebSocket echo server on Python's `websockets` (Debian's python3-websockets), a peer for the
# client's interop tests. Run with Debian's /usr/bin/python3.
# Usage: py_server.py [cert.pem key.pem]. Prints "PORT <n>" once listening. Same text commands as
# node_server.js ("cmd:ping:<p>", "cmd:pongs", "cmd:frag", "cmd:close"); anything else is echoed.
import asyncio
import ssl
import sys

import websockets


async def handler(ws, path=None):
    last_ping = None
    try:
        async for msg in ws:
            if isinstance(msg, str) and msg.startswith("cmd:ping:"):
                payload = msg[len("cmd:ping:"):]
                last_ping = (payload, await ws.ping(payload))
                await ws.send("ping sent")
            elif msg == "cmd:pongs":
                done = last_ping is not None and last_ping[1].done()
                await ws.send("pong:" + (last_ping[0] if done else ""))
            elif msg == "cmd:frag":
                await ws.send(["Hel", "lo ", "world"])
            elif msg == "cmd:close":
                await ws.close(1000, "bye")
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def main():
    ctx = None
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=64 << 20, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
