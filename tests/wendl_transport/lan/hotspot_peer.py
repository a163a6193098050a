"""An independent WebSocket peer for the hotspot link tests (python3-websockets).

usage: hotspot_peer.py server HOST PATH
       hotspot_peer.py client URI SIZE...

server: listens on HOST (a free port) for PATH and prints "port N" and, per socket, "remote ADDRESS".
Each binary message it receives is a command: b"send N" sends N bytes of b"s", b"text" sends a text
message; anything else is echoed back.
client: connects to URI, sends one binary message of each SIZE (bytes of b"c"; "text" sends a text
message instead) and prints "open";
then echoes what it receives until the socket closes, and prints "closed CODE".
"""

import asyncio
import sys

import websockets


async def serve(host, path):
    async def handler(socket, requested=None):
        requested = requested or socket.path
        if requested != path:
            await socket.close(4404)
            return
        print(f"remote {socket.remote_address[0]}", flush=True)
        async for message in socket:
            if isinstance(message, bytes) and message.startswith(b"send "):
                await socket.send(b"s" * int(message[5:]))
            elif message == b"text":
                await socket.send("text")
            else:
                await socket.send(message)

    async with websockets.serve(handler, host, 0, max_size=None, compression=None,
                                ping_interval=None) as server:
        print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


async def client(uri, sizes):
    async with websockets.connect(uri, max_size=None, compression=None, ping_interval=None,
                                  open_timeout=60) as socket:
        print("open", flush=True)
        for size in sizes:
            await socket.send("text" if size == "text" else b"c" * int(size))
        try:
            async for message in socket:
                await socket.send(message)
        except websockets.exceptions.ConnectionClosed:
            pass
        print(f"closed {socket.close_code}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        asyncio.run(serve(sys.argv[2], sys.argv[3]))
    else:
        asyncio.run(client(sys.argv[2], sys.argv[3:]))
