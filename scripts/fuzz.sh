#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, then runs each on its committed corpus
# (tests/fuzz/corpus/<name>) for FUZZ_TIME seconds (default 60). What a run finds new goes to
# build/fuzz/corpus/<name>, never into the committed corpus; a crash leaves its input in
# build/fuzz/crashes and fails the script. Arguments go to every target, e.g. -seed=1 or
# -runs=1000000 (which then ends each run instead of the time). FUZZ_TARGETS="json pickle"
# runs only those; "views" names the randomized test of the state views, run last. The targets
# run side by side, as many at a time as there are cores (FUZZ_JOBS=n to change): each is one
# process on one core, so each still gets its FUZZ_TIME of a whole core. QM_BUILD_ONLY=1 builds
# the targets and runs nothing.
#
# clang and its libFuzzer runtime are installed here rather than by scripts/setup.sh: the run
# command calls that, and a bot needs neither.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(clang libclang-rt-14-dev cmake ninja-build zlib1g-dev nlohmann-json3-dev)
missing=()
for p in "${debs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQM_BUILD_FUZZ=ON \
      -DQM_BUILD_MODULE=OFF -DQM_BUILD_TESTS=OFF -DQM_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF >/dev/null
cmake --build build/fuzz -j"${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
[ "${QM_BUILD_ONLY:-0}" = 1 ] && exit 0

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1
crashes=build/fuzz/crashes
mkdir -p "$crashes"
# One target's run; its output goes to build/fuzz/<name>.log, its exit status to <name>.status.
fuzz_one() {
    local name=$1; shift
    local work=build/fuzz/corpus/$name status=0
    mkdir -p "$work" "tests/fuzz/corpus/$name"
    # -timeout: libFuzzer's own default per input is 20 minutes, far beyond anything sound.
    build/fuzz/fuzz_"$name" -max_total_time="${FUZZ_TIME:-60}" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$crashes/$name-" "$@" \
        "$work" "tests/fuzz/corpus/$name" 2>build/fuzz/"$name".log || status=$?
    echo "$status" >build/fuzz/"$name".status
}
names=()
for source in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    name=${name#fuzz_}
    if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
    names+=("$name")
    rm -f build/fuzz/"$name".status
    while [ "$(jobs -rp | wc -l)" -ge "${FUZZ_JOBS:-$(nproc)}" ]; do wait -n || true; done
    fuzz_one "$name" "$@" &
done
wait
failed=()
for name in "${names[@]}"; do
    echo "== fuzz $name"
    if [ "$(cat build/fuzz/"$name".status 2>/dev/null)" != 0 ]; then
        failed+=("$name")
        tail -n 60 build/fuzz/"$name".log >&2
    else
        grep -E "stat::number_of_executed_units|stat::peak_rss_mb" build/fuzz/"$name".log || true
    fi
done
# Beside the parsers, the views of the cog's state: random operation sequences whose arguments
# change the store while a view works, against the views' plain twin, under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/asan_env.sh builds the instrumented module): 400
# sequences for every second of FUZZ_TIME, from another seed than the test command's.
if [ -z "${FUZZ_TARGETS:-}" ] || [[ " $FUZZ_TARGETS " == *" views "* ]]; then
    echo "== fuzz views"
    [ -x .venv/bin/python ] || bash scripts/setup.sh
    export QM_VIEW_SEED=${QM_VIEW_SEED:-2} QM_VIEW_SEQUENCES=$(( ${FUZZ_TIME:-60} * 400 ))
    if ! bash -euo pipefail -c 'source scripts/asan_env.sh; asan_pytest -n 2 tests/frame/test_views.py -k random_sequences'; then
        failed+=("views")
    fi
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz.sh: failed: ${failed[*]} (inputs in $crashes)" >&2
    exit 1
fi
