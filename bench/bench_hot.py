"""The extension's hot paths against the plain-Python reference (bench/reference.py), side by side.

Run from the repository root, one benchmark or all:

    .venv/bin/python bench/bench_hot.py [listener|bot|growth|reaction|save|prune|all] [--quick]

Every benchmark runs its cases in interleaved batches (the order rotates from batch to batch),
on the same discord.py objects, and prints per case the median time per operation with the
spread of the batches (lowest to highest), then the ratios that its target names:

  listener  the message listener per message, listener and every task it starts (the snapshot
            task) until they end: plain text with backups off and on, a growing stream of
            messages with two user mentions each from one author, and a stream of 1,500 such
            messages from 50 authors taking turns, each batch starting from no stored mentions
            and from 250 over the last day. Extension vs reference.
            Targets: plain <= 0.5x the reference; mentions >= 10x faster.
  bot       the whole bot: raw gateway JSON through discord.py's parse and dispatch to the end
            of every task started, a plain message in a guild with protection on and default
            settings, with no cog listener (discord.py alone), an empty cog listener, the
            extension's listener and the reference's. Target: what the extension adds beyond
            the empty listener <= 0.5x what the reference adds beyond it.
  growth    a mention message and record_action after 50,000 stored entries of the author
            against the same with none. Targets: mention <= 1.5x, record_action <= 1.2x.
  reaction  the system's own time from the third channel-deletion event to the ban request
            (audit-log reads and the ban answered at once, without the network).
            Target: <= 0.5x the reference.
  save      save_configs of 10,000 guilds with nothing changed against a run after every
            guild changed. Target: unchanged <= 1/20 of all-written, and no file written.
  prune     one pruning pass over 1,000,000 stored actions across 10,000 guilds, half of them
            old and all of them old: the longest single hold of the event loop against the
            whole pass. Targets: half old <= 1/50 of the pass; all old <= 10 ms.
"""

from __future__ import annotations

import argparse
import asyncio
import copy
import gc
import json
import logging
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / 'bench'))

import discord  # noqa: E402
from discord.ext import commands  # noqa: E402

from emulator import Emulator  # noqa: E402
from reference import Config, ReferenceAntiNuke  # noqa: E402
from tests.integration.harness import make_bot, start_bot, stop_bot  # noqa: E402

QUICK = False
DESC = {
    'owner': 'owner',
    'members': ['alice', 'bob', 'carol', 'mod'],
    'roles': [
        {'name': 'Moderator', 'members': ['mod'], 'permissions': ['manage_channels', 'view_audit_log', 'ban_members']},
        {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
    ],
    'channels': ['general', 'memes', 'spare'],
}
# Limits no stream here reaches: the benchmarks measure counting, not punishing.
QUIET = {'mass_mentions': 10 ** 9, 'everyone_ping': 10 ** 9, 'multiple_actions': 10 ** 9,
         'channel_create': 10 ** 9}
# The many-author stream: its authors, and the mentions each has stored (spread over the last
# day) when a batch begins: none, and a busy member's day, not a flood's.
AUTHORS, SEEDED = 50, (0, 250)

Batch = Callable[[], Awaitable[Tuple[float, int]]]


# ---- measuring ----------------------------------------------------------------------------------

def settings_file(data_dir: Path, guild_id: int, **keys: Any) -> None:
    path = data_dir / 'config' / f'{guild_id}_config.json'
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(keys, indent=4))


async def drain(before: set) -> None:
    """Waits for every task started since `before` was taken (and for those they start)."""
    while True:
        new = [t for t in asyncio.all_tasks() if t not in before and not t.done() and t is not asyncio.current_task()]
        if not new:
            return
        await asyncio.gather(*new, return_exceptions=True)


async def interleaved(cases: Dict[str, Batch], rounds: int) -> Dict[str, List[float]]:
    """Runs every case once per round, rotating the order; answers seconds per operation."""
    names = list(cases)
    out: Dict[str, List[float]] = {n: [] for n in names}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            gc.collect()
            gc.disable()
            try:
                seconds, ops = await cases[name]()
            finally:
                gc.enable()
            out[name].append(seconds / ops)
    return out


def median(xs: List[float]) -> float:
    return statistics.median(xs)


def report(title: str, results: Dict[str, List[float]], unit: float = 1e6, unit_name: str = 'us') -> None:
    print(f'\n== {title}')
    print(f'  {"case":<40}{"median":>12}{"spread (low..high)":>28}')
    for name, xs in results.items():
        print(f'  {name:<40}{median(xs) * unit:>9.2f} {unit_name}   {min(xs) * unit:>9.2f} .. {max(xs) * unit:<9.2f}')


def ratio_line(label: str, value: float, target: str, ok: bool) -> None:
    print(f'  {label:<58}{value:>8.3f}   target {target:<8} {"met" if ok else "NOT MET"}')


def timed_calls(listener: Callable, messages: List[Any], n: int) -> Batch:
    async def batch() -> Tuple[float, int]:
        before = asyncio.all_tasks()
        count = len(messages)
        t0 = time.perf_counter()
        for i in range(n):
            await listener(messages[i % count])
        await drain(before)
        return time.perf_counter() - t0, n
    return batch


# ---- a connected bot with the extension and the reference -----------------------------------------

class Env:
    def __init__(self) -> None:
        self.data_dir = Path(tempfile.mkdtemp(prefix='qm_bench_'))
        os.environ['QM_ANTINUKE_DIR'] = str(self.data_dir)
        self.emu = Emulator()
        self.guilds: Dict[str, Any] = {}
        self.ref_configs: Dict[int, Config] = {}

    def guild(self, name: str, members: Optional[List[str]] = None, **settings: Any) -> Any:
        g = self.emu.build_guild(dict(DESC, name=name, members=members or DESC['members']))
        settings_file(self.data_dir, g.id, **settings)
        self.ref_configs[g.id] = Config(**copy.deepcopy(settings))
        self.guilds[name] = g
        return g

    async def start(self) -> None:
        await self.emu.start()
        self.emu.patch_discord()

    async def connect(self) -> None:
        self.bot = make_bot(strict=True)
        self.runner = await start_bot(self.emu, self.bot)
        self.cog = self.bot.get_cog('AntiNuke')
        self.ref = ReferenceAntiNuke(self.bot, self.ref_configs)
        await self.emu.settle()

    async def stop(self) -> None:
        await stop_bot(self.bot, self.runner)
        await self.emu.stop()

    def payload(self, g: Any, author: str, content: str, channel: str = 'general') -> Dict[str, Any]:
        world = self.emu.world
        data = world.create_message(g.channels[channel], g.users[author], {'content': content}, store=False)
        data['member'] = {k: v for k, v in g.state.member_payload(g.users[author], world.users).items() if k != 'user'}
        return data

    def message(self, g: Any, author: str, content: str, channel: str = 'general') -> discord.Message:
        data = self.payload(g, author, content, channel)
        return discord.Message(state=self.bot._connection, channel=self.bot.get_channel(g.channels[channel]), data=data)


def sizes(full: int) -> int:
    return max(1, full // 5) if QUICK else full


def seeded_guild(target: Any, g: Any, authors: List[str], seeded: int, inner: Batch) -> Batch:
    """Runs `inner` after giving each author the same history: `seeded` mentions over the last day."""
    async def batch() -> Tuple[float, int]:
        now = time.time()
        target.recent_message_contents.pop(g.id, None)
        target.recent_actions[g.id] = {g.users[a]: {
            'mentions': history(seeded, now), 'everyone_pings': [], 'channels_pinged': history(seeded, now),
            'reply_mentions': [], 'bot_status': {'is_bot': False, 'is_webhook': False},
            'channel_ids': {g.channels['general']}} for a in authors}
        return await inner()
    return batch


# ---- 1. message listener ----------------------------------------------------------------------------

async def bench_listener(env: Env) -> bool:
    off, on, pings = env.guilds['backups off'], env.guilds['backups on'], env.guilds['mentions']
    plain_off = [env.message(off, 'alice', f'just chatting {i}') for i in range(8)]
    plain_on = [env.message(on, 'alice', f'just chatting {i}') for i in range(8)]
    a, c = pings.users['alice'], pings.users['carol']
    mention = [env.message(pings, 'bob', f'<@{a}> <@{c}> topic {i}') for i in range(50)]
    crowd = env.guilds['authors']
    ca, cc = crowd.users['alice'], crowd.users['carol']
    # One message of each author in turn, so that every history grows alike.
    authors = [f'author{i}' for i in range(AUTHORS)]
    many = [env.message(crowd, authors[i % AUTHORS], f'<@{ca}> <@{cc}> chat {i}') for i in range(AUTHORS * 6)]
    n, rounds = sizes(2000), 15
    stream = sizes(1500)
    cases = {
        'plain, backups off: extension': timed_calls(env.cog.on_message, plain_off, n),
        'plain, backups off: reference': timed_calls(env.ref.on_message, plain_off, n),
        'plain, backups on: extension': timed_calls(env.cog.on_message, plain_on, n),
        'plain, backups on: reference': timed_calls(env.ref.on_message, plain_on, n),
        'mentions (stream): extension': timed_calls(env.cog.on_message, mention, n // 4),
        'mentions (stream): reference': timed_calls(env.ref.on_message, mention, n // 4),
    }
    for seeded in SEEDED:
        for side, target in (('extension', env.cog), ('reference', env.ref)):
            cases[f'{AUTHORS} authors, {seeded} stored: {side}'] = seeded_guild(
                target, crowd, authors, seeded, timed_calls(target.on_message, many, stream))
    for batch in cases.values():  # warm-up
        await batch()
    res = await interleaved(cases, rounds)
    report(f'message listener, per message ({n} plain / {n // 4} mention / {stream} {AUTHORS}-author messages a '
           f'batch, {rounds} batches; the mention stream of one author grows to {(rounds + 1) * n // 4} messages, '
           f'each of the {AUTHORS} authors starts every batch from the mentions stored and adds {stream // AUTHORS})', res)
    ok = True
    for label, ext, ref in (('plain, backups off', 'plain, backups off: extension', 'plain, backups off: reference'),
                            ('plain, backups on', 'plain, backups on: extension', 'plain, backups on: reference')):
        r = median(res[ext]) / median(res[ref])
        ok &= r <= 0.5
        ratio_line(f'{label}: extension / reference', r, '<= 0.5', r <= 0.5)
    speed = median(res['mentions (stream): reference']) / median(res['mentions (stream): extension'])
    ok &= speed >= 10
    ratio_line('mentions: reference / extension (times faster)', speed, '>= 10', speed >= 10)
    for seeded in SEEDED:
        speed = median(res[f'{AUTHORS} authors, {seeded} stored: reference']) / \
            median(res[f'{AUTHORS} authors, {seeded} stored: extension'])
        ok &= speed >= 10
        ratio_line(f'{AUTHORS} authors, {seeded} stored: reference / extension (faster)', speed, '>= 10', speed >= 10)
    # Same streams, same stores: both sides counted the same messages.
    same = True
    for g, name in ((pings, 'bob'), (crowd, 'author0'), (crowd, f'author{AUTHORS - 1}')):
        uid = g.users[name]
        ext_entry, ref_entry = env.cog.recent_actions[g.id][uid], env.ref.recent_actions[g.id][uid]
        alike = all(len(ext_entry[k]) == len(ref_entry[k]) for k in ('mentions', 'channels_pinged', 'reply_mentions'))
        same &= alike
        print(f'  action stores of {name} alike after the run: {"yes" if alike else "NO"} '
              f'({len(ext_entry["mentions"])} mention times each)')
    return ok and same


# ---- 2. whole bot -------------------------------------------------------------------------------------

class EmptyCog(commands.Cog):
    @commands.Cog.listener()
    async def on_message(self, message: discord.Message) -> None:
        return None


async def bench_bot(env: Env) -> bool:
    bot, g = env.bot, env.guilds['defaults']
    raws = []
    for i in range(16):
        env.emu_seq = getattr(env, 'emu_seq', 1000) + 1
        d = env.payload(g, 'alice', f'an ordinary message {i}')
        raws.append(json.dumps({'op': 0, 't': 'MESSAGE_CREATE', 's': env.emu_seq, 'd': d}))
    ws = bot.ws
    original = list(bot.extra_events.get('on_message', []))
    ext_listener = [f for f in original if getattr(f, '__self__', None) is env.cog]
    assert ext_listener, 'the extension listener is not registered'
    empty = EmptyCog().on_message
    setups = {
        'discord.py alone (no cog listener)': [],
        'empty cog listener': [empty],
        'extension listener': ext_listener,
        'reference listener': [env.ref.on_message],
    }
    n, rounds = sizes(1000), 15

    def case(listeners: List[Any]) -> Batch:
        async def batch() -> Tuple[float, int]:
            bot.extra_events['on_message'] = listeners
            before = asyncio.all_tasks()
            t0 = time.perf_counter()
            for i in range(n):
                await ws.received_message(raws[i % len(raws)])
            await drain(before)
            return time.perf_counter() - t0, n
        return batch

    cases = {name: case(ls) for name, ls in setups.items()}
    try:
        for batch in cases.values():
            await batch()
        res = await interleaved(cases, rounds)
    finally:
        bot.extra_events['on_message'] = original
    report(f'whole bot, raw gateway JSON to the end of every task, per message ({n} a batch, {rounds} batches)', res)
    base = median(res['empty cog listener'])
    ext_add = median(res['extension listener']) - base
    ref_add = median(res['reference listener']) - base
    print(f'  added beyond the empty listener: extension {ext_add * 1e6:.2f} us, reference {ref_add * 1e6:.2f} us')
    r = ext_add / ref_add
    ratio_line('extension addition / reference addition', r, '<= 0.5', r <= 0.5)
    return r <= 0.5


# ---- 3. growth ------------------------------------------------------------------------------------------

def history(n: int, now: float, span: float = 23 * 3600.0) -> List[float]:
    """n times spread evenly over the last `span` seconds, oldest first."""
    return [now - span + span * (i + 0.5) / n for i in range(n)] if n else []


async def bench_growth(env: Env) -> bool:
    g = env.guilds['growth']
    bob, alice = g.users['bob'], g.users['alice']
    a, c = g.users['alice'], g.users['carol']
    mention = [env.message(g, 'bob', f'<@{a}> <@{c}> growth {i}') for i in range(50)]
    stored = 50_000
    n, rounds = sizes(500), 15

    def store(entries: int) -> Dict[int, Any]:
        now = time.time()
        return {g.id: {
            bob: {'mentions': history(entries, now), 'everyone_pings': [], 'channels_pinged': history(entries, now),
                  'reply_mentions': [], 'bot_status': {'is_bot': False, 'is_webhook': False},
                  'channel_ids': {g.channels['general']}},
            alice: {'channel_create': history(entries, now)},
        }}

    def reset(target: Any, entries: int) -> None:
        target.recent_actions = store(entries)

    def mentions_case(target: Any, entries: int) -> Batch:
        inner = timed_calls(target.on_message, mention, n)

        async def batch() -> Tuple[float, int]:
            reset(target, entries)
            return await inner()
        return batch

    def record_case(target: Any, entries: int) -> Batch:
        async def batch() -> Tuple[float, int]:
            reset(target, entries)
            record = target.record_action
            t0 = time.perf_counter()
            for _ in range(n):
                await record(g.id, alice, 'channel_create')
            return time.perf_counter() - t0, n
        return batch

    cases = {
        'mention message, empty history: extension': mentions_case(env.cog, 0),
        f'mention message, {stored} stored: extension': mentions_case(env.cog, stored),
        'record_action, empty history: extension': record_case(env.cog, 0),
        f'record_action, {stored} stored: extension': record_case(env.cog, stored),
        'mention message, empty history: reference': mentions_case(env.ref, 0),
        f'mention message, {stored} stored: reference': mentions_case(env.ref, stored),
        'record_action, empty history: reference': record_case(env.ref, 0),
        f'record_action, {stored} stored: reference': record_case(env.ref, stored),
    }
    for batch in cases.values():
        await batch()
    res = await interleaved(cases, rounds)
    report(f'growth: cost per call with {stored} stored entries of the author against none '
           f'({n} calls a batch, {rounds} batches)', res)
    ok = True
    for what in ('mention message', 'record_action'):
        for side in ('extension', 'reference'):
            r = median(res[f'{what}, {stored} stored: {side}']) / median(res[f'{what}, empty history: {side}'])
            if side == 'extension':
                target = 1.2 if what == 'record_action' else 1.5
                ok &= r <= target
                ratio_line(f'{what}: {stored} stored / none, extension', r, f'<= {target}', r <= target)
            else:
                print(f'  {what}: {stored} stored / none, reference (for comparison){r:>18.3f}')
    env.cog.recent_actions = {}
    env.ref.recent_actions = {}
    return ok


# ---- 4. reaction ------------------------------------------------------------------------------------------

async def bench_reaction(env: Env) -> bool:
    bot, g = env.bot, env.guilds['reaction']
    mod = g.users['mod']
    channel = bot.get_channel(g.channels['spare'])  # the deleted channel, as the event hands it over
    await env.emu.as_user(mod).delete_channel(g.channels['spare'])
    await env.emu.settle()
    http = bot.http
    canned = await http.get_audit_logs(g.id, limit=1, action_type=discord.AuditLogAction.channel_delete.value)
    assert canned['audit_log_entries'], 'the emulator wrote no audit-log entry'
    assert int(canned['audit_log_entries'][0]['target_id']) == channel.id
    guild = bot.get_guild(g.id)
    assert guild.get_member(mod) is not None, 'the attacker is not a cached member'
    marks: List[float] = []

    async def answered(value: Any) -> Any:
        return value

    entry = canned['audit_log_entries'][0]
    first_id = int(entry['id'])
    serial = [0]

    def fake_audit_logs(*args: Any, **kwargs: Any) -> Any:
        # Each deletion has an entry of its own: an entry already counted is not counted again.
        serial[0] += 1
        entry['id'] = str(first_id + serial[0])
        return answered(canned)

    def fake_ban(*args: Any, **kwargs: Any) -> Any:
        marks.append(time.perf_counter())
        return answered(None)

    n, rounds = sizes(200), 15

    def case(target: Any) -> Batch:
        async def batch() -> Tuple[float, int]:
            total = 0.0
            for _ in range(n):
                now = time.time()
                target.recent_actions = {g.id: {mod: {'channel_delete': [now - 20.0, now - 10.0]}}}
                marks.clear()
                t0 = time.perf_counter()
                await target.on_guild_channel_delete(channel)
                assert len(marks) == 1, 'no ban request was made'
                total += marks[0] - t0
            return total, n
        return batch

    saved = (http.get_audit_logs, http.ban)
    http.get_audit_logs, http.ban = fake_audit_logs, fake_ban
    root = logging.getLogger('qm_antinuke')
    level = root.level
    root.setLevel(logging.CRITICAL)  # the crossing warnings are not what is measured
    try:
        cases = {'third channel deletion to ban request: extension': case(env.cog),
                 'third channel deletion to ban request: reference': case(env.ref)}
        for batch in cases.values():
            await batch()
        res = await interleaved(cases, rounds)
    finally:
        http.get_audit_logs, http.ban = saved
        root.setLevel(level)
    report(f'reaction: crossing event to the punishment request ({n} events a batch, {rounds} batches)', res)
    r = median(res['third channel deletion to ban request: extension']) / \
        median(res['third channel deletion to ban request: reference'])
    ratio_line('extension / reference', r, '<= 0.5', r <= 0.5)
    env.cog.recent_actions = {}
    return r <= 0.5


# ---- 5 and 6: a cog of its own, not connected ------------------------------------------------------------

async def loaded_cog(data_dir: Path) -> Tuple[Any, Any]:
    os.environ['QM_ANTINUKE_DIR'] = str(data_dir)
    bot = make_bot(strict=True)
    await bot.load_extension('qm_antinuke.antinuke')
    return bot, bot.get_cog('AntiNuke')


def fast_dir(prefix: str) -> Path:
    base = '/dev/shm' if os.path.isdir('/dev/shm') and os.access('/dev/shm', os.W_OK) else None
    return Path(tempfile.mkdtemp(prefix=prefix, dir=base))


async def bench_save() -> bool:
    guilds = sizes(10_000)
    data_dir = fast_dir('qm_bench_save_')
    cfg_dir = data_dir / 'config'
    cfg_dir.mkdir(parents=True)
    base_id = 900_000_000_000_000_000
    for i in range(guilds):
        settings_file(data_dir, base_id + i, enabled=True, log_channel_id=None, backup_interval=24)
    bot, cog = await loaded_cog(data_dir)
    await cog.save_configs()  # the first pass writes every file in the writer's own form

    def inodes() -> Dict[str, int]:
        return {e.name: e.inode() for e in os.scandir(cfg_dir)}

    written: Dict[str, List[int]] = {'unchanged': [], 'all changed': []}
    flip = [0]

    def case(change: bool) -> Batch:
        async def batch() -> Tuple[float, int]:
            if change:
                flip[0] += 1
                for cfg in cog.guild_configs.values():
                    cfg.backup_interval = 24 + flip[0] % 2
            before = inodes()
            t0 = time.perf_counter()
            await cog.save_configs()
            seconds = time.perf_counter() - t0
            after = inodes()
            written['all changed' if change else 'unchanged'].append(
                sum(1 for name, ino in after.items() if before.get(name) != ino))
            return seconds, 1
        return batch

    rounds = 7
    res = await interleaved({'unchanged': case(False), 'all changed': case(True)}, rounds)
    report(f'save_configs of {guilds} guilds, per pass ({rounds} passes each; data directory {data_dir.parent})',
           res, unit=1e3, unit_name='ms')
    print(f'  files written per pass: unchanged {sorted(set(written["unchanged"]))}, '
          f'all changed {sorted(set(written["all changed"]))}')
    r = median(res['unchanged']) / median(res['all changed'])
    none_written = all(w == 0 for w in written['unchanged'])
    ratio_line('unchanged / all changed', r, '<= 0.05', r <= 0.05)
    print(f'  unchanged pass writes no file (the quarantine file included): {"yes" if none_written else "NO"}')
    await bot.close()
    return r <= 0.05 and none_written


async def bench_prune() -> bool:
    guilds = sizes(10_000)
    users, keys, per_key = 5, 2, 10  # 100 times a guild: 1,000,000 at 10,000 guilds
    bot, cog = await loaded_cog(fast_dir('qm_bench_prune_'))
    ref = ReferenceAntiNuke(bot, {})

    def store(all_old: bool) -> Dict[int, Any]:
        now = time.time()
        # Half of every list is older than the horizon, or all of it.
        old = per_key if all_old else per_key // 2
        times = [now - 90_000 - per_key * 10 + i * 10 for i in range(old)] + \
                [now - 3_600 + i * 10 for i in range(per_key - old)]
        return {900_000_000_000_000_000 + gi: {
            100 + u: {k: list(times) for k in ('channel_create', 'role_delete')[:keys]} for u in range(users)}
            for gi in range(guilds)}

    holds: Dict[str, List[float]] = {}
    left: Dict[str, List[int]] = {}

    def case(name: str, target: Any, all_old: bool) -> Batch:
        async def batch() -> Tuple[float, int]:
            target.recent_actions = store(all_old)
            gaps: List[float] = []
            done = False

            async def ticker() -> None:
                last = time.perf_counter()
                while not done:
                    await asyncio.sleep(0)
                    now = time.perf_counter()
                    gaps.append(now - last)
                    last = now

            tick = asyncio.create_task(ticker())
            await asyncio.sleep(0)
            t0 = time.perf_counter()
            await target.clear_old_actions()
            seconds = time.perf_counter() - t0
            done = True
            await tick
            holds.setdefault(name, []).append(max(gaps) if gaps else seconds)
            left.setdefault(name, []).append(
                sum(len(t) for u in target.recent_actions.values() for e in u.values() for t in e.values()))
            return seconds, 1
        return batch

    rounds = 5
    res = await interleaved({'half old: extension': case('half old: extension', cog, False),
                             'half old: reference': case('half old: reference', ref, False),
                             'all old: extension': case('all old: extension', cog, True),
                             'all old: reference': case('all old: reference', ref, True)}, rounds)
    actions = guilds * users * keys * per_key
    report(f'pruning pass over {actions} actions in {guilds} guilds, whole pass ({rounds} passes each)',
           res, unit=1e3, unit_name='ms')
    report('longest single hold of the event loop during the pass', holds, unit=1e3, unit_name='ms')
    expected = {'half old: extension': actions // 2, 'all old: extension': 0}
    for name, want in expected.items():
        print(f'  times left after the pass, {name}: {sorted(set(left[name]))} (expected {want})')
    all_left = all(set(left[name]) == {want} for name, want in expected.items())
    r = median(holds['half old: extension']) / median(res['half old: extension'])
    ratio_line('half old, extension: longest hold / whole pass', r, '<= 0.02', r <= 0.02)
    hold = median(holds['all old: extension'])
    ratio_line('all old, extension: longest hold (ms)', hold * 1e3, '<= 10', hold <= 0.010)
    print(f'  all old, extension: longest hold / whole pass{median(holds["all old: extension"]) / median(res["all old: extension"]):>21.3f}')
    print(f'  all old / half old, extension: longest hold{hold / median(holds["half old: extension"]):>23.3f}')
    for kind in ('half old', 'all old'):
        w = median(res[f'{kind}: extension']) / median(res[f'{kind}: reference'])
        print(f'  {kind}, whole pass, extension / reference (for comparison){w:>10.3f}')
    await bot.close()
    return r <= 0.02 and hold <= 0.010 and all_left


# ---- main ----------------------------------------------------------------------------------------------------

async def connected(names: List[str]) -> Dict[str, bool]:
    env = Env()
    await env.start()
    common = dict(enabled=True, thresholds=QUIET)
    env.guild('backups off', backups_enabled=False, **common)
    env.guild('backups on', backups_enabled=True, **common)
    env.guild('mentions', backups_enabled=False, **common)
    env.guild('authors', backups_enabled=False, members=DESC['members'] + [f'author{i}' for i in range(AUTHORS)],
              **common)
    env.guild('growth', backups_enabled=False, **common)
    env.guild('defaults', enabled=True)
    env.guild('reaction', enabled=True, punishment='ban', auto_recover=False,
              thresholds={'channel_delete': 3, 'multiple_actions': 10 ** 9})
    await env.connect()
    out = {}
    try:
        for name in names:
            out[name] = await {'listener': bench_listener, 'bot': bench_bot, 'growth': bench_growth,
                               'reaction': bench_reaction}[name](env)
    finally:
        await env.stop()
    return out


async def main(which: str) -> int:
    logging.getLogger('qm_antinuke').setLevel(logging.WARNING)
    online = [n for n in ('listener', 'bot', 'growth', 'reaction') if which in (n, 'all')]
    results: Dict[str, bool] = {}
    if online:
        results.update(await connected(online))
    if which in ('save', 'all'):
        results['save'] = await bench_save()
    if which in ('prune', 'all'):
        results['prune'] = await bench_prune()
    print('\n' + ', '.join(f'{k}: {"met" if v else "NOT MET"}' for k, v in results.items()))
    return 0


if __name__ == '__main__':
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('which', nargs='?', default='all',
                        choices=['listener', 'bot', 'growth', 'reaction', 'save', 'prune', 'all'])
    parser.add_argument('--quick', action='store_true', help='a fifth of the sizes, for a smoke run')
    args = parser.parse_args()
    QUICK = args.quick
    sys.exit(asyncio.run(main(args.which)))
