"""The TarnWick side of the benchmark: one call of the extension module.

Usage: python client_tarnwick.py JOB_FILE
The job names the operation (get_info, install, sync, or noop) and its argument;
the index address comes from TARNWICK_INDEX_URL. The module prints its own
progress lines on standard output and standard error.
"""

import json
import sys

from client_common import finish

import tarnwick_core


def main(job):
    wrapper = tarnwick_core.TW_Wrapper()
    op = job["op"]
    if op == "get_info":
        package = wrapper.get_info(job["names"][0])
        result = {"name": package.name, "version": package.version, "source": package.source,
                  "dependencies": list(package.dependencies), "ok": bool(package.version)}
    elif op == "install":
        result = {"ok": wrapper.install_packages(job["names"])}
    elif op == "sync":
        result = {"ok": wrapper.sync_packages("")}
    elif op == "noop":  # the interpreter with the module loaded: the baseline
        result = {"ok": True}
    else:
        raise SystemExit(f"unknown operation {op}")
    result["module"] = tarnwick_core.__file__
    finish(job, result)
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    with open(sys.argv[1]) as source:
        sys.exit(main(json.load(source)))
