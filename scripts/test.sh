#!/usr/bin/env bash
# Checks the co_await statements (scripts/check_co_await.py), then installs, builds and runs
# every test. Each configuration is built once, and every build comes before the first test, so
# that no compiler slows the integration tests' timers:
#   1. scripts/setup.sh: the extension and the C++ unit tests, in one build.
#   2. Side by side: the two parts of the install check (scripts/test_install.sh: an sdist
#      installed into a fresh virtual environment, loaded into a bot and its unit tests run; an
#      install from a read-only checkout), and the sanitizer build followed by the fuzz targets'
#      build.
#   3. The C++ unit tests under ctest; the frame, emulator and integration tests with pytest;
#      the sanitizer run (scripts/sanitize.sh); a short run of every fuzz target.
# QM_QUICK=1 leaves out the install check, the sanitizer run and the fuzz targets while working
# on the code; arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
# First, in a second: no statement holding co_await has a form g++ 12 destroys twice.
"${PYTHON:-python3}" scripts/check_co_await.py
export QM_UNIT_TESTS=1
bash scripts/setup.sh
export QM_SETUP_DONE=1

if [ "${QM_QUICK:-0}" != 1 ]; then
    # The lanes share the cores, so one's serial steps (a fresh environment's installs, a
    # configure, a link) overlap the others' compiling. Each lane's output goes to its own log,
    # shown whole when the lane ends. Each lane is its own process group, so that a run stopped
    # early stops the lanes' compilers with it. Each lane compiles on half the cores (at least
    # two), which fills them without running three times as many compilers, and their memory,
    # as there are cores.
    jobs=$(( ($(nproc) + 1) / 2 ))
    export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(( jobs > 2 ? jobs : 2 ))}
    logs=build/test-logs
    mkdir -p "$logs"
    echo "building: the install check, the sanitizer build and the fuzz targets (logs in $logs)"
    set -m
    bash scripts/test_install.sh sdist >"$logs/sdist.log" 2>&1 &
    sdist_pid=$!
    bash scripts/test_install.sh checkout >"$logs/checkout.log" 2>&1 &
    checkout_pid=$!
    { QM_BUILD_ONLY=1 bash scripts/sanitize.sh && QM_BUILD_ONLY=1 bash scripts/fuzz.sh; } \
        >"$logs/builds.log" 2>&1 &
    builds_pid=$!
    set +m
    trap 'kill -- -$sdist_pid -$checkout_pid -$builds_pid 2>/dev/null || true' EXIT
    lanes_failed=0
    for lane in "sdist:$sdist_pid" "checkout:$checkout_pid" "builds:$builds_pid"; do
        status=0
        wait "${lane#*:}" || status=$?
        echo "==== ${lane%%:*} lane"
        cat "$logs/${lane%%:*}.log"
        if [ "$status" != 0 ]; then
            echo "the ${lane%%:*} lane failed" >&2
            lanes_failed=1
        fi
    done
    trap - EXIT
    [ "$lanes_failed" = 0 ] || exit 1
fi

# The unit tests were built with the module, in its build directory.
module_build=build/$(.venv/bin/python -c 'import packaging.tags as t; print(next(
    x for x in t.sys_tags() if "manylinux" not in x.platform and "musllinux" not in x.platform))')
ctest --test-dir "$module_build" --output-on-failure --no-tests=error

# Most integration tests wait on real timers (audit-log delays, retries): run them four at a
# time. Each test has its own emulator, bot and data directory, each worker its own redis-server.
.venv/bin/python -m pytest -q -n 4 "$@"

if [ "${QM_QUICK:-0}" != 1 ]; then
    bash scripts/sanitize.sh
    # Each fuzz target for a short, seeded run on its committed corpus: a regression in a
    # parser of outside data shows here.
    FUZZ_TIME=20 bash scripts/fuzz.sh -seed=1
fi
