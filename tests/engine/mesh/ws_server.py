"""python3-websockets as the foreign server of the mesh's WebSocket client tests.

Prints its port, then answers each connection: "frag" with a message in three fragments,
"ping-me" with a ping (then "pong ok" once the client's pong came), "big" with a message of
65,537 bytes, "close" by closing, the keep-alive text with "pinged", anything else by
echoing it. Each connection is announced on standard output as "open N".
"""
import asyncio
import sys

import websockets

KEEPALIVE = '{"data":"ping"}'
opened = 0


async def handler(ws, *_):
    global opened
    opened += 1
    print(f"open {opened}", flush=True)
    async for message in ws:
        if message == "frag":
            await ws.send(["frag", "men", "ted"])
        elif message == "ping-me":
            pong = await ws.ping(b"abc")
            await asyncio.wait_for(pong, 10)
            await ws.send("pong ok")
        elif message == "big":
            await ws.send("x" * 65537)
        elif message == "close":
            await ws.close()
        elif message == KEEPALIVE:
            await ws.send("pinged")
        else:
            await ws.send(message)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None,
                                ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.sleep(120)


if __name__ == "__main__":
    asyncio.run(main())
