"""Starts the project's fake package index (tests/fake_index.py) for the
benchmarks, with Nagle's algorithm off on every accepted connection.

The fake index writes a reply's head and its body in two writes. With Nagle's
algorithm on, the body of a small reply on a kept-alive connection waits for
the client to acknowledge the head, and the client delays that by up to 40 ms:
a stall that a real index does not add and that would hit only the clients
that keep their connection. It also sends the caching headers the real index
sends with an ETag: project pages may be kept for ten minutes, files for good (a file's
address never changes its bytes). Clients that honour them (uv, pip) then
find a warm cache fresh, as they would against the real index. Everything
else is the fake index as the tests use it.

Usage: python index_server.py ROUTES_FILE LOG_FILE [--delay-ms N]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import fake_index  # noqa: E402

fake_index.IndexHandler.disable_nagle_algorithm = True

_validators = fake_index.IndexHandler._validators


def _validators_and_freshness(route):
    headers = _validators(route)
    # Only beside an ETag: the fake index answers 304 to any request that
    # matches a route's validators, and a route without any has none to match.
    if "etag" in route and "download" in route:
        headers.append(("Cache-Control", "max-age=365000000, immutable, public"))
    elif "etag" in route and "simple" in route:
        headers.append(("Cache-Control", "max-age=600, public"))
    return headers


fake_index.IndexHandler._validators = staticmethod(_validators_and_freshness)

if __name__ == "__main__":
    fake_index.main(sys.argv)
