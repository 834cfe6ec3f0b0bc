#!/usr/bin/env bash
# Checks the co_await statements (scripts/check_co_await.py), then installs, builds and runs
# every test: the C++ unit tests under ctest, the frame, emulator and integration tests with
# pytest, then the install check (an sdist installed into a fresh virtual environment and
# loaded into a bot), the sanitizer run and a short run of every fuzz target.
# QM_QUICK=1 leaves those three out while working on the code; arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
# First, in a second: no statement holding co_await has a form g++ 12 destroys twice.
"${PYTHON:-python3}" scripts/check_co_await.py
bash scripts/setup.sh

PYBIND_DIR=$(.venv/bin/python -m pybind11 --cmakedir)
cmake -S . -B build/unit -G Ninja -DQM_BUILD_TESTS=ON -DQM_BUILD_MODULE=OFF -DQM_WERROR=ON \
      -DCMAKE_BUILD_TYPE=Release -Dpybind11_DIR="$PYBIND_DIR" \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/unit -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir build/unit --output-on-failure

# Most integration tests wait on real timers (audit-log delays, retries): run them four at a
# time. Each test has its own emulator, bot and data directory, each worker its own redis-server.
.venv/bin/python -m pytest -q -n 4 "$@"

if [ "${QM_QUICK:-0}" != 1 ]; then
    bash scripts/test_install.sh
    bash scripts/sanitize.sh
    # Each fuzz target for a short, seeded run on its committed corpus: a regression in a
    # parser of outside data shows here.
    FUZZ_TIME=20 bash scripts/fuzz.sh -seed=1
fi
