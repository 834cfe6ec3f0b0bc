#!/usr/bin/env bash
# Runs the host bot with the extension loaded. With DISCORD_TOKEN set it connects to
# Discord; without it, it plays a scripted attack against the local Discord emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m hostbot "$@"
