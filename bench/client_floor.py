"""The floor of the benchmark: the same requests as TarnWick makes, over one
kept-alive connection, each body read into one reused buffer and thrown
away. No parsing, no lock file, and no HTTP library to import: what is left
is the server's and the transport's time.

The fake index answers every request with a Content-Length, so a reply ends
after the head and that many bytes.

Usage: python client_floor.py JOB_FILE   (the job lists the request paths)
"""

import json
import socket
import sys

from client_common import finish


def main(job):
    host, port = job["url"].split("//", 1)[1].rsplit(":", 1)
    connection = socket.create_connection((host, int(port)))
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    pending = b""  # bytes received past the end of the previous reply
    received = 0
    for path in job["paths"]:
        connection.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                           f"User-Agent: floor/1.0\r\nAccept: */*\r\n\r\n".encode())
        head = pending
        while b"\r\n\r\n" not in head:
            chunk = connection.recv(65536)
            if not chunk:
                raise SystemExit("the index closed the connection")
            head += chunk
        head, _, body = head.partition(b"\r\n\r\n")
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        pending = body[length:]
        left = length - min(len(body), length)
        while left:
            count = connection.recv_into(view, min(left, len(buffer)))
            if not count:
                raise SystemExit("the index closed the connection")
            left -= count
        received += length
    connection.close()
    finish(job, {"ok": True, "bytes": received})
    return 0


if __name__ == "__main__":
    with open(sys.argv[1]) as source:
        sys.exit(main(json.load(source)))
