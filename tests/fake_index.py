"""A fake package index for the tests and benchmarks.

Runs as its own process on 127.0.0.1 and speaks HTTP/1.1 with keep-alive.
Replies come from a routes file (JSON, re-read on every request) that maps a
request path to a reply:

    {"json": <document>, "status": 200}      a JSON document (status optional)
    {"html": "<html>...</html>"}             an HTML page
    {"body": "raw text", "status": 200}      raw bytes (latin-1 text)
    {"body_hex": "c3 28"}                    raw bytes given in hex
    {"file": "/path/to/document.json"}       a file's bytes, streamed
    {"redirect": "/other/path", "status": 302}
    {"stall": true}                          accept, read the request, send nothing
    {"truncate": "partial text", "length": 1000}  promise length, send less, close
    {"zeros": 52428800}                      that many bytes of "0" (a huge body)
    {"trickle": "text", "interval_ms": 900}  announce the whole length, then send
                                             one byte per interval
    {"write_file": {"path": ..., "text": ...}, ...}  write a file before replying
                                             (in place; with "replace": true a new
                                             file is renamed over it)
    {"sequence": [<reply>, <reply>, ...]}    the n-th request to the path gets the
                                             n-th reply; the last one repeats
    {"exit": true}                           close the connection without a reply
                                             and end the server (index goes down)
    {"simple": <document>}                   a simple-API project page in its JSON
                                             form (application/vnd.pypi.simple.v1+json)
    {"download": "/path/to/file.whl"}        a file's bytes with Range support:
                                             "bytes=a-b", "bytes=a-" and "bytes=-n" get
                                             206 with Content-Range, an unsatisfiable
                                             range 416; with "ranges": false the Range
                                             header is ignored and the whole file
                                             comes with 200

Any reply may carry "delay_ms", and "etag" and/or "last_modified": those are
sent as ETag / Last-Modified, and a request whose If-None-Match equals the
etag (or, without an etag, whose If-Modified-Since equals last_modified) gets
304 with no body. A path without a route gets 404 with a small
JSON body, as a real index does. Every request is appended to the log file as
one JSON line: path, method, user agent, accept-encoding, connection number,
HTTP version, and the Accept, Range, If-None-Match and If-Modified-Since
headers.

Usage: python fake_index.py ROUTES_FILE LOG_FILE [--delay-ms N]
Prints "PORT <n>" on standard output once it listens.
"""

import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOT_FOUND = b'{"message": "Not Found"}'


class IndexHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    connection_counter = 0
    counter_lock = threading.Lock()

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this, Nagle's
        # algorithm holds the body back until the client's delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with IndexHandler.counter_lock:
            IndexHandler.connection_counter += 1
            self.connection_number = IndexHandler.connection_counter

    def log_message(self, format, *args):  # quiet
        pass

    def _log(self):
        entry = {
            "path": self.path,
            "method": self.command,
            "user_agent": self.headers.get("User-Agent"),
            "accept_encoding": self.headers.get("Accept-Encoding"),
            "connection": self.connection_number,
            "http_version": self.request_version,
            "accept": self.headers.get("Accept"),
            "range": self.headers.get("Range"),
            "if_none_match": self.headers.get("If-None-Match"),
            "if_modified_since": self.headers.get("If-Modified-Since"),
            "time": time.monotonic(),
        }
        with self.server.log_lock, open(self.server.log_file, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def _routes(self):
        try:
            with open(self.server.routes_file) as routes:
                return json.load(routes)
        except FileNotFoundError:
            return {}

    def _send(self, status, body, content_type="application/json", headers=(), with_body=True):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if with_body:
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def do_GET(self):
        self._log()
        route = self._routes().get(self.path)
        if route is not None and "sequence" in route:
            with self.server.log_lock:
                served = self.server.sequence_counts.get(self.path, 0)
                self.server.sequence_counts[self.path] = served + 1
            route = route["sequence"][min(served, len(route["sequence"]) - 1)]
        delay = (route or {}).get("delay_ms", self.server.delay_ms)
        if delay:
            time.sleep(delay / 1000.0)
        if route is None:
            self._send(404, NOT_FOUND)
            return
        if "write_file" in route:
            target = route["write_file"]
            path = target["path"] + ".fake-index-tmp" if target.get("replace") else target["path"]
            with open(path, "w") as out:
                out.write(target["text"])
            if target.get("replace"):
                os.replace(path, target["path"])
        if route.get("exit"):
            self.wfile.flush()
            self.connection.close()
            os._exit(0)
        status = route.get("status", 200)
        validators = self._validators(route)
        if validators and self._not_modified(route):
            self._send(304, b"", "text/plain", validators, with_body=False)
            return
        if route.get("stall"):
            time.sleep(route.get("stall_seconds", 30))
            self.close_connection = True
            return
        if "redirect" in route:
            self._send(route.get("status", 302), b"", "text/plain", [("Location", route["redirect"])])
        elif "json" in route:
            self._send(status, json.dumps(route["json"]).encode())
        elif "html" in route:
            self._send(status, route["html"].encode(), "text/html")
        elif "body" in route:
            self._send(status, route["body"].encode("latin-1"), "text/plain")
        elif "body_hex" in route:
            self._send(status, bytes.fromhex(route["body_hex"]), "text/plain")
        elif "file" in route:
            self._send_file(status, route["file"])
        elif "truncate" in route:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(route["length"]))
            self.end_headers()
            self.wfile.write(route["truncate"].encode())
            self.wfile.flush()
            self.close_connection = True
        elif "zeros" in route:
            self._send_zeros(status, route["zeros"])
        elif "trickle" in route:
            self._send_trickle(status, route["trickle"].encode(), route.get("interval_ms", 900))
        elif "simple" in route:
            self._send(status, json.dumps(route["simple"]).encode(),
                       "application/vnd.pypi.simple.v1+json", validators)
        elif "download" in route:
            self._send_download(route, validators)

    @staticmethod
    def _validators(route):
        headers = []
        if "etag" in route:
            headers.append(("ETag", route["etag"]))
        if "last_modified" in route:
            headers.append(("Last-Modified", route["last_modified"]))
        return headers

    def _not_modified(self, route):
        if "etag" in route:
            return self.headers.get("If-None-Match") == route["etag"]
        return self.headers.get("If-Modified-Since") == route.get("last_modified")

    def _requested_range(self, size):
        """(first, last) of a single-range header, None without one, or
        "unsatisfiable"."""
        header = self.headers.get("Range")
        if not header or not header.startswith("bytes=") or "," in header:
            return None
        first_text, _, last_text = header[len("bytes="):].partition("-")
        if first_text == "":
            length = int(last_text)
            if length == 0:
                return "unsatisfiable"
            return max(size - length, 0), size - 1
        first = int(first_text)
        last = min(int(last_text), size - 1) if last_text else size - 1
        if first >= size or last < first:
            return "unsatisfiable"
        return first, last

    def _send_download(self, route, validators):
        with open(route["download"], "rb") as source:
            data = source.read()
        wanted = self._requested_range(len(data)) if route.get("ranges", True) else None
        if wanted == "unsatisfiable":
            self._send(416, b"", "text/plain", [("Content-Range", f"bytes */{len(data)}")])
        elif wanted is None:
            self._send(200, data, "application/octet-stream", [("Accept-Ranges", "bytes")] + validators)
        else:
            first, last = wanted
            self._send(206, data[first:last + 1], "application/octet-stream",
                       [("Content-Range", f"bytes {first}-{last}/{len(data)}")] + validators)

    def _send_file(self, status, path):
        size = os.path.getsize(path)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as source:
            while chunk := source.read(1 << 20):
                self.wfile.write(chunk)

    def _send_trickle(self, status, body, interval_ms):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        try:
            for position in range(len(body)):
                time.sleep(interval_ms / 1000.0)
                self.wfile.write(body[position:position + 1])
                self.wfile.flush()
        except OSError:  # the client gave up
            self.close_connection = True

    def _send_zeros(self, status, size):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b"0" * (1 << 20)
        left = size
        while left > 0:
            part = chunk[: min(left, len(chunk))]
            self.wfile.write(part)
            left -= len(part)

    def do_HEAD(self):
        self._log()
        self._send(405, b"")

    do_POST = do_PUT = do_DELETE = do_HEAD


class IndexServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Clients open a dozen connections at once; with the default backlog of
    # 5 the kernel drops the surplus connection attempts, and each waits a
    # second for its retry.
    request_queue_size = 128


def main(argv):
    routes_file, log_file = argv[1], argv[2]
    delay_ms = 0
    if "--delay-ms" in argv:
        delay_ms = float(argv[argv.index("--delay-ms") + 1])
    server = IndexServer(("127.0.0.1", 0), IndexHandler)
    server.routes_file = routes_file
    server.log_file = log_file
    server.log_lock = threading.Lock()
    server.delay_ms = delay_ms
    server.sequence_counts = {}
    open(log_file, "a").close()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
