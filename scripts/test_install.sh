#!/usr/bin/env bash
# Installs the project as a bot owner does, from a clean copy of the sources (what a git URL
# checks out), in two parts:
#   checkout: installs from the clean copy, made read-only, into a fresh virtual environment,
#     and checks that nothing was written into it.
#   sdist: an sdist made from the clean copy, `pip install`ed into a fresh virtual environment,
#     with the system's nlohmann-json hidden from CMake so the headers come from the PyPI
#     package, and with the C++ unit tests built beside the module in the same build. Then it
#     checks that the build used that copy, loads the extension into a discord.py bot, runs the
#     file tests against the installed module, and runs the unit tests built against the same
#     headers.
# `test_install.sh checkout` or `test_install.sh sdist` runs one part (the test command runs
# them side by side); without an argument, both.
# Needs the project's .venv (scripts/setup.sh) for making the sdist, and GoogleTest for the
# unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PART=${1:-all}
case "$PART" in all|checkout|sdist) ;; *) echo "usage: $0 [checkout|sdist]" >&2; exit 2 ;; esac
ROOT=$PWD
PY=${PYTHON:-python3}
NINJA=$(command -v ninja || echo "$ROOT/.venv/bin/ninja")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qm_install.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT
step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "clean copy of the sources (what a git URL checks out)"
mkdir "$WORK/src"
git ls-files -z --cached --others --exclude-standard \
    | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
    | tar --null -T - -cf - | tar -xf - -C "$WORK/src"

if [ "$PART" != sdist ]; then
    step "pip install from a checkout writes nothing into it"
    # A bot owner may install from a read-only checkout: the build must happen elsewhere. As
    # root the write bits stop nothing, so the tree's listing is compared before and after.
    listing() { (cd "$WORK/src" && find . -printf '%p %s %T@\n' | sort); }
    "$PY" -m venv "$WORK/venv-checkout"
    chmod -R a-w "$WORK/src"
    before=$(listing)
    if ! "$WORK/venv-checkout/bin/python" -m pip install --no-cache-dir --no-deps "$WORK/src" \
            >"$WORK/pip-checkout.log" 2>&1; then
        tail -n 60 "$WORK/pip-checkout.log"
        fail "pip install from a read-only checkout"
    fi
    chmod -R u+w "$WORK/src"
    diff <(echo "$before") <(listing) || fail "pip install wrote into the checkout"
    echo "installed from the checkout; nothing written into it"
fi
[ "$PART" = checkout ] && exit 0

step "sdist"
(cd "$WORK/src" && "$ROOT/.venv/bin/python" -c \
    'import sys, scikit_build_core.build as b; print(b.build_sdist(sys.argv[1]))' "$WORK/dist")
SDIST=$(ls "$WORK"/dist/*.tar.gz)

step "fresh virtual environment; pip install of the sdist without the system's nlohmann-json"
"$PY" -m venv "$WORK/venv"
VPY="$WORK/venv/bin/python"
# The build directory is kept outside pip's temporary folder so its header dependencies can
# be read afterwards. The unit tests are built in it too: they need the same core, compiled
# against the same headers, which a second build would only compile again.
if ! "$VPY" -m pip install -v --no-cache-dir \
        -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
        -C cmake.define.QM_BUILD_TESTS=ON \
        -C build-dir="$WORK/wheel-build" \
        "$SDIST" >"$WORK/pip.log" 2>&1; then
    tail -n 60 "$WORK/pip.log"
    fail "pip install of the sdist"
fi
grep -F "nlohmann_json" "$WORK/pip.log" | grep -F -- "-- " || true
grep -q "nlohmann_json [0-9.]*: the PyPI package's copy" "$WORK/pip.log" \
    || fail "the wheel build did not take the PyPI package's nlohmann-json"

# Every object that includes nlohmann/json.hpp must have read it from the PyPI copy.
check_headers() {
    local deps
    deps=$("$NINJA" -C "$1" -t deps | grep -F "nlohmann/json.hpp" | sort -u)
    [ -n "$deps" ] || fail "no object in $1 includes nlohmann/json.hpp"
    if grep -v -F "nlohmann_json/include/nlohmann/json.hpp" <<<"$deps"; then
        fail "objects in $1 read the headers above instead of the PyPI copy"
    fi
    echo "headers of $1: $(sed 's/^ *//' <<<"$deps" | head -n 1)"
}
check_headers "$WORK/wheel-build"

step "load the installed extension into a bot"
(cd "$WORK" && "$VPY" - <<'EOF'
import asyncio
import sys

import discord
from discord.ext import commands

import qm_antinuke.antinuke as module

assert module.__file__.startswith(sys.prefix), f"loaded {module.__file__}, not the installed module"


async def main():
    bot = commands.Bot(command_prefix=".", intents=discord.Intents.all())
    await bot.load_extension("qm_antinuke.antinuke")
    cog = bot.get_cog("AntiNuke")
    assert cog is not None, "no AntiNuke cog after load_extension"
    assert bot.get_command("antinuke") is not None, "no antinuke command group"
    print(f"loaded {module.__file__}: cog {cog.qualified_name}, "
          f"{len(list(cog.walk_commands()))} commands, {len(cog.get_listeners())} listeners")
    await bot.unload_extension("qm_antinuke.antinuke")
    await bot.close()


asyncio.run(main())
EOF
) || fail "loading the extension into a bot"

step "file tests against the installed module"
"$VPY" -m pip install -q pytest
# The frame tests' fixtures come from the integration harness, which brings the emulator
# and the host bot; the package's own sources stay out, so the installed module is the one
# loaded.
mkdir -p "$WORK/files/tests/frame" "$WORK/files/tests/integration"
cp tests/frame/conftest.py tests/frame/frame_support.py tests/frame/test_files.py "$WORK/files/tests/frame/"
cp tests/integration/harness.py "$WORK/files/tests/integration/"
cp -r emulator hostbot "$WORK/files/"
printf '[pytest]\npythonpath = .\n' >"$WORK/files/pytest.ini"
(cd "$WORK/files" && "$VPY" -m pytest -q -p no:cacheprovider tests/frame/test_files.py)

step "C++ unit tests from the sdist against the PyPI copy"
ctest --test-dir "$WORK/wheel-build" --output-on-failure --no-tests=error >"$WORK/ctest.log" 2>&1 \
    || { cat "$WORK/ctest.log"; fail "unit tests against the PyPI copy"; }
tail -n 3 "$WORK/ctest.log"
