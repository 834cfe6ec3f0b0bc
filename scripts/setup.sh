#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine and builds the extension
# into .venv. Safe to run again: each step skips what is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test command runs this once, first, and sets QM_SETUP_DONE for the scripts it calls next,
# which would otherwise run it again.
[ "${QM_SETUP_DONE:-0}" = 1 ] && exit 0

debs=(redis-server libgtest-dev googletest nlohmann-json3-dev zlib1g-dev cmake g++ make)
missing=()
for p in "${debs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null 2>&1 || true
# Build requirements are installed into the venv so the build can run without isolation and
# reuse its CMake build directory between runs.
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.12" "nlohmann-json>=3.9" cmake ninja
# Warnings are errors in our own builds (a plain `pip install .` leaves them warnings). The
# build directory is kept under build/ so a rebuild is incremental; a bot owner's install
# builds in a temporary directory and writes nothing into the checkout.
# QM_UNIT_TESTS=1 (set by the test command) builds the C++ unit tests in the same build: they
# share its objects of the Python-free core, compiled once with the same flags.
.venv/bin/python -m pip install -q --no-build-isolation -C cmake.define.QM_WERROR=ON \
    -C cmake.define.QM_BUILD_TESTS="$([ "${QM_UNIT_TESTS:-0}" = 1 ] && echo ON || echo OFF)" \
    -C build-dir="build/{wheel_tag}" -e ".[test]"
