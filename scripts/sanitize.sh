#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/asan and runs the test suite against it, with the ASan runtime
# preloaded into every Python process (the interpreter itself is not built
# with ASan). Expects scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
pybind11_dir=$(.venv/bin/python -c "import pybind11; print(pybind11.get_cmake_dir())")
.venv/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_SANITIZE=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$pybind11_dir" >/dev/null
.venv/bin/cmake --build build/asan
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# Python keeps objects alive until exit by design, so leak reports are off;
# every other finding ends the process with a non-zero status.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$PWD/build/asan:$PWD/python"
export TARNWICK_SANITIZED=1
.venv/bin/python -m pytest -q -p no:cacheprovider "$@"
