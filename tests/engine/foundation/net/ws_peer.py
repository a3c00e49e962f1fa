"""python3-websockets as a foreign WebSocket peer of the web layer's tests.

The server under test echoes text, answers "L..." with "len N", subscribes on "sub:T",
publishes on "pub:T:X" and closes with the code of "close:N". Each scenario prints one line.
"""
import asyncio
import sys

import websockets


async def basic(uri):
    async with websockets.connect(uri) as ws:
        await ws.send("hello")
        assert await ws.recv() == "hello"
        pong = await ws.ping(b"p1")
        await asyncio.wait_for(pong, 5)
        await ws.send(["frag", "men", "ted"])  # three frames of one message
        assert await ws.recv() == "fragmented"
        await ws.send(b"binary is ignored")
        await ws.send("after binary")
        assert await ws.recv() == "after binary"
        await ws.close(code=4001, reason="bye")
        print(f"basic ok {ws.close_code}")


async def cap(uri):
    async with websockets.connect(uri, max_size=None) as ws:
        await ws.send("L" + "x" * 65535)
        print(await ws.recv())
        await ws.send("L" + "x" * 65536)
        try:
            await asyncio.wait_for(ws.recv(), 10)
            print("no close")
        except websockets.ConnectionClosed as closed:
            print(f"closed {closed.rcvd.code if closed.rcvd else None}")


async def publish(uri, count):
    sockets = [await websockets.connect(uri) for _ in range(count)]
    for ws in sockets:
        await ws.send("sub:room")
        assert await ws.recv() == "subscribed"
    await sockets[0].send("pub:room:hello all")
    got = await asyncio.wait_for(asyncio.gather(*(ws.recv() for ws in sockets)), 20)
    print(f"published {sum(1 for g in got if g == 'hello all')}")
    for ws in sockets:
        await ws.close()


async def server_close(uri):
    async with websockets.connect(uri) as ws:
        await ws.send("close:4002")
        try:
            await asyncio.wait_for(ws.recv(), 10)
            print("no close")
        except websockets.ConnectionClosed as closed:
            print(f"closed {closed.rcvd.code if closed.rcvd else None}")


if __name__ == "__main__":
    scenario, port = sys.argv[1], sys.argv[2]
    uri = f"ws://127.0.0.1:{port}/any/path"
    if scenario == "basic":
        asyncio.run(basic(uri))
    elif scenario == "cap":
        asyncio.run(cap(uri))
    elif scenario == "publish":
        asyncio.run(publish(uri, int(sys.argv[3])))
    elif scenario == "close":
        asyncio.run(server_close(uri))
