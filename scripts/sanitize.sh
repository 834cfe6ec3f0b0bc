#!/usr/bin/env bash
# Builds the extension and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan (scripts/asan_env.sh), then runs the unit tests, the
# bridge and frame tests (tests/frame) and one integration test of the message listener against
# that build. Any report fails the run. JOBS=n limits the build's parallel jobs (default: all
# cores); arguments go to pytest. QM_BUILD_ONLY=1 builds and stages, and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/asan_env.sh
[ "${QM_BUILD_ONLY:-0}" = 1 ] && exit 0

ctest --test-dir build/asan --output-on-failure
# With the frame tests, the one integration test that removes a guild's record while the
# message listener reads it: a record freed under the listener is reported here.
asan_pytest -n 4 "$@" tests/frame \
    tests/integration/test_messages.py::test_a_record_removed_by_a_log_handler_leaves_the_listener_sound
