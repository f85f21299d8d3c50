"""Starts the project's fake package index (tests/fake_index.py) for the
benchmarks, with Nagle's algorithm off on every accepted connection.

The fake index writes a reply's head and its body in two writes. With Nagle's
algorithm on, the body of a small reply on a kept-alive connection waits for
the client to acknowledge the head, and the client delays that by up to 40 ms:
a stall that a real index does not add and that would hit only the clients
that keep their connection. Everything else is the fake index as the tests
use it.

Usage: python index_server.py ROUTES_FILE LOG_FILE [--delay-ms N]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import fake_index  # noqa: E402

fake_index.IndexHandler.disable_nagle_algorithm = True

if __name__ == "__main__":
    fake_index.main(sys.argv)
