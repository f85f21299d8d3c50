"""A small HTTP/2 server over TLS for the transfer tests (hypercorn).

Serves `/doc/<n>` as the text "document <n>" after DELAY_MS, and appends one
JSON line per request to the log file: path, HTTP version and the client's
port, which tells connections apart.

Usage: python h2_index.py CERT KEY LOG_FILE DELAY_MS
Prints "PORT <n>" on standard output once it listens.
"""

import asyncio
import json
import socket
import sys

from hypercorn.asyncio import serve
from hypercorn.config import Config


def make_app(log_file, delay_ms):
    async def app(scope, receive, send):
        if scope["type"] != "http":
            return
        with open(log_file, "a") as log:
            log.write(json.dumps({"path": scope["path"], "http_version": scope["http_version"],
                                  "client_port": scope["client"][1]}) + "\n")
        await asyncio.sleep(delay_ms / 1000)
        body = f"document {scope['path'].rsplit('/', 1)[-1]}".encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/plain"), (b"content-length", str(len(body)).encode())]})
        await send({"type": "http.response.body", "body": body})
    return app


def main(argv):
    cert, key, log_file, delay_ms = argv[1], argv[2], argv[3], float(argv[4])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.set_inheritable(True)
    config = Config()
    config.bind = [f"fd://{listener.fileno()}"]
    config.certfile, config.keyfile = cert, key
    config.alpn_protocols = ["h2", "http/1.1"]
    config.accesslog = None
    config.errorlog = None
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    asyncio.run(serve(make_app(log_file, delay_ms), config))


if __name__ == "__main__":
    main(sys.argv)
