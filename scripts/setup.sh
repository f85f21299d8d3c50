#!/usr/bin/env bash
# Installs what TarnWick needs on a Debian machine and builds it into .venv:
# (usage: scripts/setup.sh [--with-test-tools])
# the system libraries (apt), a virtual environment with the build and test
# tools (pip), and the package itself (pip install .).
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ nlohmann-json3-dev libcurl4-openssl-dev libsimdjson-dev libssl-dev zlib1g-dev
              libzip-dev libdeflate-dev libtomlplusplus-dev python3-venv ca-certificates)
# The test command also builds the sanitizer and fuzzing targets.
if [ "${1:-}" = "--with-test-tools" ]; then
    apt_packages+=(clang-14 libclang-rt-14-dev util-linux openssl)
fi
missing=()
for package in "${apt_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
    echo "setup: creating .venv"
    python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "pybind11>=3,<4" pip cmake ninja pytest mypy
# The reference implementation the requirement-language tests compare with,
# and an HTTP/2 server for the transfer tests.
if [ "${1:-}" = "--with-test-tools" ]; then
    .venv/bin/python -m pip install -q --disable-pip-version-check "packaging>=26" hypercorn
fi
echo "setup: building and installing tarnwick"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
