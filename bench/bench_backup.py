"""Backup of a large emulated guild: Discord calls, time, and the 45-per-second pacing.

Run from the repository root:  .venv/bin/python bench/bench_backup.py

The guild has 500 channels (20 categories, 400 text, 60 voice, 20 forum), 250 roles and 100
emojis. Ten text channels are readable by the bot; the other 390 deny it the message history,
so they cost a rate-limiter slot each but no read and no pause. That puts ~400 limiter slots
into a few seconds, which is where the pacing must hold. An observer samples the limiter's
queue every few milliseconds and checks that no one-second window ever admits more than 45.
"""

from __future__ import annotations

import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from emulator import Emulator  # noqa: E402
from tests.integration.harness import make_bot, start_bot, stop_bot  # noqa: E402

READABLE = 10


def desc():
    bot_perms = ['view_channel', 'read_message_history', 'send_messages', 'manage_webhooks', 'ban_members',
                 'manage_roles', 'manage_channels']
    roles = [{'name': f'role-{i}', 'permissions': ['send_messages'] if i % 2 else 0} for i in range(249)]
    roles.append({'name': 'Guardian', 'members': ['@bot'], 'permissions': bot_perms, 'managed': True})
    channels = [f'open-{i}' for i in range(READABLE)]
    per_cat = (400 - READABLE) // 20 + 1
    text_left = 400 - READABLE
    for c in range(20):
        n = min(per_cat, text_left)
        text_left -= n
        hidden = {'Guardian': (0, ['read_message_history'])}
        kids = [{'name': f'text-{c}-{i}', 'overwrites': hidden} for i in range(n)]
        kids += [{'name': f'voice-{c}-{i}', 'type': 'voice'} for i in range(3)]
        channels.append({'name': f'cat-{c}', 'type': 'category', 'channels': kids, 'overwrites': hidden})
    channels += [{'name': f'forum-{i}', 'type': 'forum'} for i in range(20)]
    return {'name': 'Bench Guild', 'owner': 'owner', 'members': ['alice'], 'roles': roles, 'channels': channels,
            'emojis': [f'emoji{i}' for i in range(100)],
            'messages': [{'channel': f'open-{i}', 'author': 'alice', 'content': f'hi {i}'} for i in range(READABLE)],
            'icon': True}


async def main() -> int:
    os.environ['QM_ANTINUKE_DIR'] = tempfile.mkdtemp(prefix='qm_bench_')
    emu = Emulator()
    await emu.start()
    emu.patch_discord()
    g = emu.build_guild(desc())
    bot = make_bot(strict=True)
    runner = await start_bot(emu, bot)
    try:
        cog = bot.get_cog('AntiNuke')
        dg = bot.get_guild(g.id)
        counts = (len(dg.channels), len(dg.roles) - 1, len(dg.emojis))
        limiter = cog.rate_limiter
        seen: set = set()
        done = asyncio.Event()

        async def observe():
            while not done.is_set():
                seen.update(limiter.requests)
                await asyncio.sleep(0.005)
            seen.update(limiter.requests)

        watcher = asyncio.create_task(observe())
        first_request = len(emu.requests)
        t0 = time.perf_counter()
        ok, path = await cog.create_backup(dg)
        elapsed = time.perf_counter() - t0
        done.set()
        await watcher
        calls = emu.requests[first_request:]

        stamps = sorted(seen)
        worst = 0
        j = 0
        for i, t in enumerate(stamps):  # admissions in the window (t - 1, t]
            while stamps[j] <= t - 1.0:
                j += 1
            worst = max(worst, i - j + 1)
        span = stamps[-1] - stamps[0] if len(stamps) > 1 else 0.0
        rate = (len(stamps) - 1) / span if span else float('nan')
        print(f'guild: {counts[0]} channels, {counts[1]} roles, {counts[2]} emojis; backup ok={ok}, '
              f'file {Path(path).stat().st_size / 1024:.0f} KiB')
        print(f'time: {elapsed:.2f} s   Discord REST calls: {len(calls)} '
              f'({sum(1 for r in calls if r.route == "/channels/{channel_id}/messages")} history reads) + 1 icon download')
        print(f'rate-limiter admissions: {len(stamps)}; busiest 1-second window: {worst} (limit 45); '
              f'average {rate:.1f}/s = {rate / 45:.2f} x the limit')
        if not ok or worst > 45:
            print('FAIL: pacing exceeded or backup failed')
            return 1
        return 0
    finally:
        await stop_bot(bot, runner)
        await emu.stop()


if __name__ == '__main__':
    sys.exit(asyncio.run(main()))
