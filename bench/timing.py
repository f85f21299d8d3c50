"""Timing a whole command as the benchmarks that compare tools do: one child
process, its wall time, and the end of the run when it fails."""

import subprocess
import sys
import time


def timed(argv, **kwargs):
    began = time.perf_counter()
    completed = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    elapsed = time.perf_counter() - began
    if completed.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, argv[:3]))} failed:\n{completed.stderr[-3000:]}")
    return elapsed
