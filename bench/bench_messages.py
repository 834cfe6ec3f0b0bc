"""Per-message cost of the message listener, side by side in one run.

Run from the repository root:  .venv/bin/python bench/bench_messages.py

A bot connected to the local emulator holds two guilds, one protected and one not. Ready
discord.py Message objects are handed straight to the cog's real `on_message` listener (no
gateway, no JSON), N times each, and the time per call is set against an empty Python
coroutine listener awaited the same way, the floor of any listener:

  unprotected     a guild with protection off: the listener stops at its settings test
  ordinary        a protected guild, plain text: the content record only
  with snapshot   the same with backups on: the detached snapshot task is started too
                  (the listener's own time; the tasks' time is given separately)
  mentions        a protected guild, two user mentions per message: content record, the
                  action store's message keys, windows, similarity and raid scoring
                  (varied texts in one channel, so no signal fires)
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import discord  # noqa: E402

from emulator import Emulator  # noqa: E402
from tests.integration.harness import make_bot, start_bot, stop_bot  # noqa: E402

N = 20000
N_MENTIONS = 5000
DESC = {'owner': 'owner', 'members': ['alice', 'bob', 'carol'], 'channels': ['general']}


def write_settings(data_dir: Path, guild_id: int, **keys) -> None:
    path = data_dir / 'config' / f'{guild_id}_config.json'
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(keys, indent=4))


def message(bot, emu, g, author: str, content: str) -> discord.Message:
    """A discord.py Message as the gateway would deliver it, built once and reused."""
    channel_id = g.channels['general']
    payload = emu.world.create_message(channel_id, g.users[author], {'content': content}, store=False)
    payload['member'] = {k: v for k, v in g.state.member_payload(g.users[author], emu.world.users).items() if k != 'user'}
    channel = bot.get_channel(channel_id)
    return discord.Message(state=bot._connection, channel=channel, data=payload)


async def per_call(listener, messages, n: int) -> float:
    count = len(messages)
    t0 = time.perf_counter()
    for i in range(n):
        await listener(messages[i % count])
    return (time.perf_counter() - t0) / n


async def main() -> int:
    data_dir = Path(tempfile.mkdtemp(prefix='qm_bench_'))
    os.environ['QM_ANTINUKE_DIR'] = str(data_dir)
    emu = Emulator()
    await emu.start()
    emu.patch_discord()
    plain = emu.build_guild(dict(DESC, name='Unprotected'))
    guarded = emu.build_guild(dict(DESC, name='Protected'))
    snap = emu.build_guild(dict(DESC, name='Protected with backups'))
    common = dict(enabled=True, thresholds={'mass_mentions': 1000, 'everyone_ping': 1000, 'multiple_actions': 10 ** 9})
    write_settings(data_dir, guarded.id, backups_enabled=False, **common)
    write_settings(data_dir, snap.id, backups_enabled=True, **common)
    bot = make_bot(strict=True)
    runner = await start_bot(emu, bot)
    try:
        cog = bot.get_cog('AntiNuke')
        await emu.settle()

        async def empty(message):
            return None

        ordinary = [message(bot, emu, guarded, 'alice', f'just chatting {i}') for i in range(8)]
        rows = [
            ('empty Python listener', empty, ordinary, N),
            ('unprotected', cog.on_message, [message(bot, emu, plain, 'alice', 'hello there')], N),
            ('ordinary', cog.on_message, ordinary, N),
        ]
        results = []
        for name, fn, msgs, n in rows:
            await per_call(fn, msgs, 500)  # warm-up
            results.append((name, await per_call(fn, msgs, n)))

        snaps = [message(bot, emu, snap, 'alice', f'keep {i}') for i in range(8)]
        await per_call(cog.on_message, snaps, 200)
        await emu.settle()
        t_listener = await per_call(cog.on_message, snaps, N)
        t0 = time.perf_counter()
        while any(not t.done() for t in asyncio.all_tasks() if 'cache_message' in repr(t.get_coro())):
            await asyncio.sleep(0)
        drain = (time.perf_counter() - t0) / N
        results.append(('with snapshot', t_listener))

        pings = [message(bot, emu, guarded, 'bob', f'<@{guarded.users["alice"]}> <@{guarded.users["carol"]}> topic {i}')
                 for i in range(50)]
        t_mentions = await per_call(cog.on_message, pings, N_MENTIONS)
        results.append(('mentions', t_mentions))
        entry = cog.recent_actions[guarded.id][guarded.users['bob']]

        base = results[0][1]
        print(f'{"case":<24}{"per message":>14}{"vs empty":>11}')
        for name, t in results:
            print(f'{name:<24}{t * 1e6:>11.2f} us{t / base:>10.1f}x')
        print(f'snapshot tasks, drained after the listener calls: {drain * 1e6:.2f} us per message')
        print(f'mentions: {N_MENTIONS} messages of one author; its "mentions" list ends with {len(entry["mentions"])} '
              'times, scanned in full per counted message')
        problems = [r for r in cog.recent_actions.get(guarded.id, {}) if r != guarded.users['bob']]
        if problems:
            print('FAIL: plain messages reached the action store')
            return 1
        return 0
    finally:
        await stop_bot(bot, runner)
        await emu.stop()


if __name__ == '__main__':
    sys.exit(asyncio.run(main()))
