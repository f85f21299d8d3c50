#!/usr/bin/env bash
# Installs whatever is missing, then shows TarnWick at work in demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python scripts/demo.py "$@"
