"""A neighbour on the LAN: opens WebSocket sockets to a LAN host and reports what happens to them.

usage: lan_neighbour.py URI SOURCE[:SIZE] ...

Each SOURCE[:SIZE] is one socket from that local address, opened one after the other; once open
it sends one binary message of SIZE bytes when SIZE is given. Lines on standard output:
"open I", "closed I CODE REASON" and "refused I STATUS". A line on standard input (or its end)
closes what is still open and ends the run.
"""

import asyncio
import sys

import websockets


async def watch(index, socket):
    await socket.wait_closed()
    print(f"closed {index} {socket.close_code} {socket.close_reason}", flush=True)


async def main(uri, specs):
    sockets = []
    watchers = []
    for index, spec in enumerate(specs):
        source, _, size = spec.partition(":")
        try:
            socket = await websockets.connect(uri, local_addr=(source, 0), max_size=None,
                                              ping_interval=None, open_timeout=20, close_timeout=1)
        except websockets.exceptions.InvalidStatusCode as error:
            print(f"refused {index} {error.status_code}", flush=True)
            continue
        print(f"open {index}", flush=True)
        sockets.append(socket)
        watchers.append(asyncio.create_task(watch(index, socket)))
        if size:
            try:
                await socket.send(bytes(int(size)))
            except websockets.exceptions.ConnectionClosed:
                pass
        # Let the host take the socket in before the next one arrives.
        await asyncio.sleep(0.2)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for socket in sockets:
        await socket.close()
    await asyncio.gather(*watchers)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2:]))
