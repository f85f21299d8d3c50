#!/usr/bin/env bash
# Prints the component graph that the build enforces, one "from -> to" link
# a line, from CMake's own graph of the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/graph
cmake -S . -B "$build" -DTARNWICK_BUILD_MODULE=OFF --graphviz="$build/tarnwick.dot" >/dev/null
python3 - "$build/tarnwick.dot" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
names = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', text))
links = sorted({(names[a], names[b]) for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text)})
for source, target in links:
    if source.startswith("tarnwick_") and target.startswith("tarnwick_"):
        print(f"{source} -> {target}")
PY
