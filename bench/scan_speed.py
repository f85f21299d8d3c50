"""Times the quick pass over one metadata document in this process.

Usage: python scan_speed.py DOCUMENT ROUNDS
Prints one JSON line: the document's size, the CPU seconds of this thread per
pass (the fastest of ROUNDS passes after one warm-up pass) and the speed in
GB/s (10^9 bytes per CPU second, so per core). The pass reads the bytes in
place; it must find the document valid.
"""

import json
import sys
import time

from tarnwick_core import _index


def main(argv):
    path, rounds = argv[1], int(argv[2])
    with open(path, "rb") as source:
        document = source.read()
    if _index.scan_metadata(document) is None:
        print(f"scan_speed: the quick pass found {path} invalid", file=sys.stderr)
        return 1
    times = []
    for _ in range(rounds):
        start = time.thread_time()
        _index.scan_metadata(document)
        times.append(time.thread_time() - start)
    best = min(times)
    print(json.dumps({"bytes": len(document), "seconds": best, "gb_per_s": len(document) / best / 1e9}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
