"""Reading and writing a large quarantine file, per member, against a small one.

Run from the repository root:

    .venv/bin/python bench/bench_files.py [--quick]

A quarantine file holding SMALL members in one guild and one holding LARGE members are each
read (the cog's load of the file) and written (save_quarantined_users) in interleaved
batches. Printed per case: the median time per member with the spread of the batches
(lowest to highest), then the ratio of the large file's per-member cost to the small one's,
batch by batch. Target: reading and writing both <= 2x, i.e. no worse than O(n log n).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

SMALL, LARGE = 1_000, 100_000


def quarantine_document(members: int) -> dict:
    base = 700_000_000_000_000_000
    return {
        "1000": {
            str(base + i): {"roles": [base + 7 * i, base + 7 * i + 1], "timestamp": "2026-12-14T10:00:00.123456"}
            for i in range(members)
        }
    }


def make_cog(directory: Path):
    import discord
    from discord.ext import commands

    os.environ["QM_ANTINUKE_DIR"] = str(directory)
    from qm_antinuke.antinuke import AntiNuke

    return AntiNuke(commands.Bot(command_prefix=".", intents=discord.Intents.all()))


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer batches")
    args = parser.parse_args()
    batches = 3 if args.quick else 9
    logging.getLogger("qm_antinuke").setLevel(logging.CRITICAL)

    root = Path(tempfile.mkdtemp(prefix="qm_bench_files_"))
    cogs = {}
    for n in (SMALL, LARGE):
        d = root / str(n)
        (d / "config").mkdir(parents=True)
        (d / "config" / "quarantined_users.json").write_text(json.dumps(quarantine_document(n), indent=4))
        cogs[n] = make_cog(d)
        assert len(cogs[n].quarantined_users[1000]) == n
    # About as many members per batch for either size, so both batches take comparable time.
    reps = {SMALL: LARGE // SMALL // 4, LARGE: 1}

    per_member = {(op, n): [] for op in ("read", "write") for n in (SMALL, LARGE)}
    for b in range(batches):
        order = [SMALL, LARGE] if b % 2 == 0 else [LARGE, SMALL]
        for n in order:
            cog = cogs[n]
            start = time.perf_counter()
            for _ in range(reps[n]):
                cog.load_quarantined_users()
            per_member[("read", n)].append((time.perf_counter() - start) / (reps[n] * n))
            start = time.perf_counter()
            for _ in range(reps[n]):
                await cog.save_quarantined_users()
            per_member[("write", n)].append((time.perf_counter() - start) / (reps[n] * n))

    print(f"quarantine file, one guild; {batches} batches; {SMALL:,} and {LARGE:,} members")
    for (op, n), values in per_member.items():
        print(f"  {op:5} {n:>7,} members: {statistics.median(values) * 1e6:8.3f} us/member "
              f"(spread {min(values) * 1e6:.3f} .. {max(values) * 1e6:.3f})")
    for op in ("read", "write"):
        ratios = [lg / sm for lg, sm in zip(per_member[(op, LARGE)], per_member[(op, SMALL)])]
        print(f"  {op:5} per-member cost, {LARGE:,} vs {SMALL:,}: {statistics.median(ratios):.2f}x "
              f"(spread {min(ratios):.2f} .. {max(ratios):.2f}; target <= 2x)")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
