"""A raw WebSocket client that declares one huge frame.

usage: lan_raw_frame.py HOST PORT LENGTH

Upgrades on /wendl/v1 and prints the answer's status line. After a line on standard input it
sends the header of one masked binary frame declaring LENGTH payload bytes, then payload bytes
until the host closes the connection or LENGTH is sent, and prints "sent N" with the payload
bytes the connection took.
"""

import base64
import os
import socket
import struct
import sys


def main(host, port, length):
    connection = socket.create_connection((host, port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    connection.sendall(
        f"GET /wendl/v1 HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(4096)
        if not chunk:
            break
        head += chunk
    print(head.split(b"\r\n", 1)[0].decode(), flush=True)
    sys.stdin.readline()
    sent = 0
    try:
        connection.sendall(bytes([0x82, 0x80 | 127]) + struct.pack(">Q", length) + b"\x01\x02\x03\x04")
        block = bytes(65536)
        while sent < length:
            sent += connection.send(block[:min(len(block), length - sent)])
    except OSError:
        pass
    print(f"sent {sent}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
