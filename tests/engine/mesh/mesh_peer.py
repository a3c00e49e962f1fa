"""python3-websockets as a foreign mesh node linking into the mesh server under test.

Each scenario prints what it received, one line per step, and exits with 0 when the server
behaved as a peer expects.
"""
import asyncio
import json
import sys

import websockets


def env(source, method, data):
    return json.dumps({"source": source, "method": method, "data": data, "sentAt": 1.0})


async def recv_method(ws, method=None):
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if method is None or message["method"] == method:
            return message


async def greet(uri):
    async with websockets.connect(uri) as ws:
        await ws.send(env("peer-1", "Hello", {"version": "9.9", "capabilities": {"sinkOnly": True}}))
        first = await recv_method(ws)
        second = await recv_method(ws)
        print(first["method"], first["source"], json.dumps(first["data"], sort_keys=True))
        print(second["method"], json.dumps(second["data"], sort_keys=True))
        await ws.send(env("evil", "SetSinkVolume", {"volume": 10}))       # spoofed source
        await ws.send(env("peer-1", "SetSinkVolume", {"volume": 101}))    # out of range
        await ws.send(env("peer-1", "SetSinkVolume", {"volume": "loud"}))  # type error
        await ws.send(env("peer-1", "SetSinkVolume", {"volume": 70}))
        await ws.send(env("peer-1", "SetSinksForSource", {"source": "peer-1", "sinks": ["a", 3, "b"]}))
        await ws.send(env("peer-1", "SetSinkEqualizerBands", {"bands": {"x": 1}}))
        await ws.send(env("peer-1", "SetNodeState", "text data is ignored"))
        await ws.send('{"data":"ping"}')
        await ws.send(env("peer-1", "SetNodeState", {"volume": 33}))
        periodic = await recv_method(ws, "MeshUpdate")
        print("periodic", json.dumps(periodic["data"], sort_keys=True))


async def probe(uri):
    async with websockets.connect(uri) as ws:
        for source in ("probe-1", "", "probe-1"):
            await ws.send(env(source, "Hello", {}))
            reply = await recv_method(ws)
            print(reply["method"])
            await ws.send(env(source, "SetNodeState", {"volume": 5}))


async def impersonate(uri):
    first = await websockets.connect(uri, local_addr=("127.0.0.1", 0))
    await first.send(env("peer-1", "Hello", {}))
    await recv_method(first, "MeshUpdate")
    other = await websockets.connect(uri, local_addr=("127.0.0.2", 0))
    await other.send(env("peer-1", "Hello", {}))
    try:
        await asyncio.wait_for(other.recv(), 20)
        print("accepted")
    except websockets.ConnectionClosed:
        print("refused")
    again = await websockets.connect(uri, local_addr=("127.0.0.1", 0))
    await again.send(env("peer-1", "Hello", {}))
    print((await recv_method(again))["method"])
    await recv_method(again, "MeshUpdate")
    await first.close()  # the replaced link going says nothing
    await again.send(env("peer-1", "SetNodeState", {"volume": 44}))
    # The server's direct send to peer-1 reaches the link that replaced the first.
    print((await recv_method(again, "Custom"))["method"])
    await again.close()
    await other.close()


async def publish(uri):
    sockets = []
    for name in ("peer-a", "peer-b", "peer-c"):
        ws = await websockets.connect(uri)
        await ws.send(env(name, "Hello", {}))
        await recv_method(ws, "MeshUpdate")
        sockets.append(ws)
    await sockets[2].send(env("peer-c", "SetNodeState", {"volume": 1}))
    got = await asyncio.gather(*(recv_method(ws, "Custom") for ws in sockets))
    print("published", len(got))
    for ws in sockets:
        await ws.close()


if __name__ == "__main__":
    scenario, port = sys.argv[1], sys.argv[2]
    uri = f"ws://127.0.0.1:{port}/"
    asyncio.run({"greet": greet, "probe": probe, "impersonate": impersonate,
                 "publish": publish}[scenario](uri))
