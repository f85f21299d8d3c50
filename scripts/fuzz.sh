#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build/fuzz and
# runs each for SECONDS (default 30), starting from the seeds in
# fuzz/corpus/<target>. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_metadata fuzz_lock_file fuzz_specifier fuzz_requirements fuzz_resolver fuzz_zip_reader)

clang=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$clang" ] || [ ! -d /usr/lib/llvm-14/lib/clang ]; then
    echo "fuzz: clang with libFuzzer is missing (apt-get install clang-14 libclang-rt-14-dev)" >&2
    exit 1
fi
.venv/bin/cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$clang" -DTARNWICK_BUILD_MODULE=OFF -DTARNWICK_FUZZ=ON \
    -DTARNWICK_SANITIZE=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
.venv/bin/cmake --build build/fuzz

for target in "${targets[@]}"; do
    work="$PWD/build/fuzz/corpus-$target"
    mkdir -p "$work"
    echo "fuzz: $target for ${seconds}s"
    log="$PWD/build/fuzz/$target.log"
    status=0
    ASAN_OPTIONS=detect_leaks=1 "build/fuzz/fuzz/$target" -max_total_time="$seconds" \
        -max_len=65536 -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$PWD/build/fuzz/$target-" "$work" "$PWD/fuzz/corpus/$target" \
        >"$log" 2>&1 || status=$?
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)" "$log" || true
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$log" >&2
        echo "fuzz: $target failed (status $status); see $log" >&2
        exit 1
    fi
done
