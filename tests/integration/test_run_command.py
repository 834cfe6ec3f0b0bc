"""The README's run command without a token: the scripted nuke ends with the attacker punished."""

import os
import subprocess
import sys
from pathlib import Path


def test_scripted_nuke_ends_with_the_attacker_banned():
    root = Path(__file__).resolve().parents[2]
    env = {k: v for k, v in os.environ.items() if k not in ("DISCORD_TOKEN", "QM_ANTINUKE_DIR")}
    proc = subprocess.run(
        [sys.executable, "-m", "hostbot"], cwd=root, env=env, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "ban @mallory  [reason: AntiNuke: Suspicious administrative actions detected]" in out, out
    assert "exceeded channel_delete threshold (3/3)" in out
    assert "@mallory: banned" in out
    # Stopped before the bans: no member was lost.
    assert "Banned:   @mallory\n" in out
    # The sweep's first backup and the one taken before the incident take turns.
    runs = [line for line in out.splitlines() if "Creating backup for guild" in line or "completed and saved" in line]
    assert len(runs) >= 2 and all(("Creating" in line) == (i % 2 == 0) for i, line in enumerate(runs)), runs
