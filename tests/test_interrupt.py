"""Ctrl-C during installation: the run stops between names or in the middle
of a transfer, keeps every entry recorded so far, and Python sees
KeyboardInterrupt; the command exits 130 without a traceback."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
NAMES = [f"pkg{n:02d}" for n in range(30)]

MODULE_RUN = """
import tarnwick_core
try:
    tarnwick_core.TW_Wrapper().install_packages({names!r})
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


def recorded(workdir):
    try:
        return [e["name"] for e in json.loads((workdir / "tarn.wick").read_text())["packages"]]
    except (OSError, ValueError):
        return []


def interrupt_after(child, ready, timeout=60):
    """Sends SIGINT once `ready()` holds; returns the seconds the child took
    to end after it."""
    deadline = time.time() + timeout
    while not ready():
        assert child.poll() is None and time.time() < deadline, child.communicate()
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    sent = time.time()
    child.wait(timeout=30)
    return time.time() - sent


@pytest.fixture
def start(workdir, base_env, index):
    def starter(args):
        env = {**base_env, "TARNWICK_INDEX_URL": index.url, "TARNWICK_HTTP_TIMEOUT": "60",
               "PYTHONPATH": str(REPO / "python")}
        return subprocess.Popen(args, cwd=workdir, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    return starter


@pytest.mark.parametrize("where", ["between-names", "stalled-transfer"])
def test_interrupt_stops_the_module_call_and_keeps_what_was_recorded(start, index, workdir, where):
    for name in NAMES:
        index.document(name, {"info": {"version": "1.0", "requires_dist": None}}, delay_ms=50)
    if where == "stalled-transfer":
        index.route(f"/pypi/{NAMES[3]}/json", {"stall": True, "stall_seconds": 60})
    child = start([sys.executable, "-c", MODULE_RUN.format(names=NAMES)])
    if where == "stalled-transfer":
        # The fourth name's first request is under way and will not end by itself.
        ready = lambda: f"/pypi/{NAMES[3]}/json" in index.paths()
    else:
        ready = lambda: len(recorded(workdir)) >= 2
    waited = interrupt_after(child, ready)
    out, err = child.communicate()
    assert out.splitlines()[-1] == "interrupted", (out, err)
    assert "Traceback" not in err
    # The rest would take many seconds; the run ended at once.
    assert waited < 5
    names = recorded(workdir)
    assert names == NAMES[:len(names)] and len(names) >= (3 if where == "stalled-transfer" else 2)
    assert f"Successfully installed {names[-1]}" in out


def test_interrupted_command_exits_130_without_a_traceback(start, index, workdir):
    for name in NAMES:
        index.document(name, {"info": {"version": "1.0", "requires_dist": None}}, delay_ms=50)
    child = start([sys.executable, "-m", "tarnwick", "add", *NAMES])
    interrupt_after(child, lambda: len(recorded(workdir)) >= 1)
    out, err = child.communicate()
    assert child.returncode == 130, (out, err)
    assert "Traceback" not in err and "KeyboardInterrupt" not in err
    assert recorded(workdir) == NAMES[:len(recorded(workdir))]
