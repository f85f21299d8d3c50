#!/usr/bin/env bash
# Installs whatever is missing, then runs every test: the pytest suite, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# short run of each fuzzer. Extra arguments go to the first pytest run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --with-test-tools
.venv/bin/python -m pytest -q "$@"
if [ "${TARNWICK_SKIP_SANITIZE:-0}" != 1 ]; then
    echo "== test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
    bash scripts/sanitize.sh "$@"
fi
if [ "${TARNWICK_SKIP_FUZZ:-0}" != 1 ]; then
    echo "== fuzzers"
    bash scripts/fuzz.sh 30
fi
