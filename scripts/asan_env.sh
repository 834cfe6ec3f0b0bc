# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: builds the extension and the C++ unit tests
# with AddressSanitizer and UndefinedBehaviorSanitizer in build/asan, stages the instrumented
# module in build/asan/pkg, and defines asan_pytest, which runs pytest against it. Any report
# fails the calling script when it exits. JOBS=n limits the build's parallel jobs.
# The project's .venv and its build stay untouched: the instrumented module is found ahead of
# the installed one.
PY=.venv/bin/python
PYBIND_DIR=$($PY -m pybind11 --cmakedir)
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Link-time optimisation: without it every source generates the instrumented code of each
# pybind11 and standard template it uses again, and the build costs twice as much; with it that
# code is generated once, at the link. -g1 (line tables and function names) gives the same
# reports as full debug information, inlined frames included, at two thirds of the compile time.
cmake -S . -B build/asan -G Ninja -DQM_BUILD_TESTS=ON -DQM_BUILD_MODULE=ON -DQM_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
      -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN" \
      -DCMAKE_MODULE_LINKER_FLAGS="$SAN" \
      -Dpybind11_DIR="$PYBIND_DIR" -DPython_EXECUTABLE="$PWD/$PY" >/dev/null
cmake --build build/asan -j"${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"

# halt_on_error: the first report ends the process with a failure instead of scrolling past.
# Reports go to files, since pytest's workers do not pass a crashed worker's output on; they
# are shown when the run ends.
reports=$PWD/build/asan/reports
rm -rf "$reports" && mkdir -p "$reports"
show_reports() {
    if compgen -G "$reports/*" >/dev/null; then
        echo "sanitizer reports:" >&2
        cat "$reports"/* >&2
        exit 1
    fi
}
trap show_reports EXIT
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=0:log_path=$reports/asan
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan

# The package as Python sees it: its Python files and the instrumented module.
stage=build/asan/pkg/qm_antinuke
rm -rf build/asan/pkg && mkdir -p "$stage"
for f in qm_antinuke/*.py; do ln -s "$PWD/$f" "$stage/"; done
ln -s "$PWD"/build/asan/antinuke*.so "$stage/"

# The interpreter is not instrumented, so the sanitizer runtime must be loaded before
# anything else (and libstdc++ with it, whose exceptions it intercepts). PYTHONMALLOC=malloc
# sends every Python object through the sanitizer's allocator, so a use after free of a Python
# object is caught too. Leak detection is off for Python: the interpreter deliberately never
# frees much of what lives until exit (interned strings, type caches, module state), which
# would bury any real report under thousands of false ones.
# The venv's own interpreter would install the editable finder of the normal build (its .pth
# file) ahead of everything; its base interpreter with the venv's packages on PYTHONPATH does
# not, since .pth files are read only in site directories; -S leaves out the base
# interpreter's own site-packages too. PYTHONSAFEPATH keeps the working directory, whose
# qm_antinuke has no compiled module, from coming first.
asan_base=$($PY -c 'import sys; print(sys._base_executable)')
asan_site=$($PY -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
asan_python() {
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    PYTHONMALLOC=malloc PYTHONSAFEPATH=1 PYTHONPATH="$PWD/build/asan/pkg:$asan_site" \
        "$asan_base" -S "$@"
}
loaded=$(asan_python -c 'import qm_antinuke.antinuke as m; print(m.__file__)')
case "$loaded" in
    "$PWD"/build/asan/pkg/*) ;;
    *) echo "the sanitizer run would load $loaded, not the instrumented module" >&2; exit 1 ;;
esac
asan_pytest() {
    asan_python -m pytest -q -o pythonpath="build/asan/pkg ." "$@"
}
