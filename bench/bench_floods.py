"""One attacker's flood against the bot with the extension, end to end through the emulator.

Run from the repository root, one flood or all:

    .venv/bin/python bench/bench_floods.py [deletions|bans|kicks|all] [--runs N]

A protected guild with default settings, punishment ban and automatic recovery on, one
attacker with a moderator's role, and a backup taken before the attack. The attacker acts back
to back, as fast as the emulator lets them (as an attack script would: no pause between
actions), on a fresh emulator and bot for every run:

  deletions  200 (voice) channels deleted; the bot's own 200 re-creations of its recovery come
             in the same run, and their events are read like any other
  bans       200 members banned
  kicks      150 members kicked

Each run gives:
  - audit-log reads: the GET /guilds/{id}/audit-logs requests the emulator saw from the bot,
    from the first action of the attack until the bot is idle, in all and per action type
    (the reads with no action type are the recovery's reads of the attacker's entries);
  - reaction: from the action that brings the attacker's count to the guild's threshold (read
    from its settings) to the bot's request banning the attacker, both on the wall clock;
  - repaired: every deleted channel made again once / every banned member unbanned (a kick
    cannot be undone, so there is nothing to repair);
  - run time: from the first action of the attack to the bot's last request.
Reads are counts, not times, and so compare across machines; the reads that follow the bot's
own re-creations depend on how those and their events interleave, and vary a little from run
to run. Every figure is printed as the median and the spread (lowest to highest) of the runs.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import logging
import os
import shutil
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, List, Optional

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import discord  # noqa: E402

from emulator import BuiltGuild, Emulator  # noqa: E402
from tests.integration.harness import make_bot, start_bot, stop_bot  # noqa: E402

AUDIT_ROUTE = ('GET', '/guilds/{guild_id}/audit-logs')
BAN_ROUTE = ('PUT', '/guilds/{guild_id}/bans/{user_id}')
ATTACKER = 'nuker'


@dataclass
class Flood:
    title: str
    key: str        # the threshold and the action counted
    size: int


FLOODS = {
    'deletions': Flood('channel deletions', 'channel_delete', 200),
    'bans': Flood('bans', 'ban', 200),
    'kicks': Flood('kicks', 'kick', 150),
}


@dataclass
class Outcome:
    reads: int
    by_action: Dict[str, int]
    reaction: Optional[float]   # seconds; None when the attacker was never banned
    repaired: Optional[bool]    # None: nothing can be repaired
    run_time: float
    threshold: int
    errors: List[str] = field(default_factory=list)


def guild_desc(flood: Flood) -> Dict[str, Any]:
    victims = [f'member{i:03d}' for i in range(1, flood.size + 1)] if flood.key != 'channel_delete' else []
    # Voice rooms: the backup taken before the attack pauses half a second after reading each
    # text channel's messages, which would add 100 s to every run and nothing to what is
    # measured; a voice channel is deleted, counted and made again as a text channel is.
    rooms = [{'name': f'room-{i:03d}', 'type': 'voice'} for i in range(1, flood.size + 1)] \
        if flood.key == 'channel_delete' else []
    return {
        'name': f'Flooded by {flood.title}',
        'owner': 'owner',
        'members': [ATTACKER, *victims],
        'roles': [
            {'name': 'Moderator', 'members': [ATTACKER],
             'permissions': ['kick_members', 'ban_members', 'manage_channels', 'view_audit_log']},
            {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
        ],
        'channels': ['general', *rooms],
    }


def targets(flood: Flood, g: BuiltGuild) -> List[int]:
    if flood.key == 'channel_delete':
        return [g.channels[f'room-{i:03d}'] for i in range(1, flood.size + 1)]
    return [g.users[f'member{i:03d}'] for i in range(1, flood.size + 1)]


def action_of(flood: Flood, emu: Emulator, g: BuiltGuild) -> Callable[[int], Awaitable[Any]]:
    actor = emu.as_user(g.users[ATTACKER])
    if flood.key == 'channel_delete':
        return actor.delete_channel
    if flood.key == 'ban':
        return lambda uid: actor.ban(uid, delete_message_seconds=0)
    return actor.kick


def action_name(value: Optional[str]) -> str:
    if value is None:
        return 'any (the attacker\'s entries)'
    try:
        return f'{discord.AuditLogAction(int(value)).name} ({value})'
    except ValueError:
        return value


def repaired(flood: Flood, g: BuiltGuild, attacker: int) -> Optional[bool]:
    if flood.key == 'channel_delete':
        names = collections.Counter(c['name'] for c in g.state.channels.values())
        return all(names[f'room-{i:03d}'] == 1 for i in range(1, flood.size + 1))
    if flood.key == 'ban':
        return set(g.state.bans) == {attacker}
    return None


class Problems(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.lines: List[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append(record.getMessage())


async def one_run(flood: Flood) -> Outcome:
    data_dir = Path(tempfile.mkdtemp(prefix='qm_bench_flood_'))
    os.environ['QM_ANTINUKE_DIR'] = str(data_dir)
    config = data_dir / 'config'
    emu = Emulator()
    await emu.start()
    emu.patch_discord()
    g = emu.build_guild(guild_desc(flood))
    config.mkdir(parents=True)
    # Default settings but for what the floods are run under.
    (config / f'{g.id}_config.json').write_text('{"enabled": true, "punishment": "ban", "auto_recover": true}')
    log = logging.getLogger('qm_antinuke')
    problems = Problems()
    log.addHandler(problems)
    bot = make_bot(strict=True)
    runner = None
    try:
        runner = await start_bot(emu, bot)
        cog = bot.get_cog('AntiNuke')
        # The recovery makes the channels again from the newest backup: one taken now, whether
        # or not the sweep on start found one due.
        ok, _ = await cog.create_backup(bot.get_guild(g.id))
        assert ok, 'the backup before the attack failed'
        await emu.settle()
        threshold = int(cog.guild_configs[g.id].thresholds[flood.key])
        attacker = g.users[ATTACKER]
        act = action_of(flood, emu, g)
        first = len(emu.requests)
        crossed = 0.0
        start = time.time()
        for n, target in enumerate(targets(flood, g), 1):
            await act(target)
            if n == threshold:
                crossed = time.time()
        await emu.settle(timeout=600, quiet=0.2)
        requests = emu.requests[first:]
        reads = [r for r in requests if (r.method, r.route) == AUDIT_ROUTE and r.path == f'/guilds/{g.id}/audit-logs']
        bans = [r for r in requests if (r.method, r.route) == BAN_ROUTE
                and r.path == f'/guilds/{g.id}/bans/{attacker}' and r.status < 300]
        return Outcome(
            reads=len(reads),
            by_action=dict(collections.Counter(action_name(r.params.get('action_type')) for r in reads)),
            reaction=bans[0].at - crossed if bans else None,
            repaired=repaired(flood, g, attacker),
            run_time=max(r.at for r in requests) - start,
            threshold=threshold,
            errors=list(problems.lines))
    finally:
        if runner is not None:
            await stop_bot(bot, runner)
        await emu.stop()
        log.removeHandler(problems)
        shutil.rmtree(data_dir, ignore_errors=True)


def spread(xs: List[float], fmt: str) -> str:
    return f'{format(statistics.median(xs), fmt)}  ({format(min(xs), fmt)} .. {format(max(xs), fmt)})'


async def bench(name: str, runs: int) -> bool:
    flood = FLOODS[name]
    outcomes = []
    for i in range(runs):
        o = await one_run(flood)
        outcomes.append(o)
        reaction = f'{o.reaction * 1e3:.1f} ms' if o.reaction is not None else 'NOT BANNED'
        print(f'  run {i + 1}: {o.reads} reads, reaction {reaction}, run time {o.run_time:.2f} s, '
              f'repaired {"n/a" if o.repaired is None else "yes" if o.repaired else "NO"}, '
              f'errors logged {len(o.errors)}', flush=True)
    print(f'\n== {flood.size} {flood.title} by one attacker (threshold {outcomes[0].threshold}: '
          f'the crossing is action {outcomes[0].threshold}), {runs} runs: median (lowest .. highest)')
    print(f'  {"audit-log reads, total":<44}{spread([o.reads for o in outcomes], "d")}')
    for action in sorted({a for o in outcomes for a in o.by_action}):
        print(f'    {action:<42}{spread([o.by_action.get(action, 0) for o in outcomes], "d")}')
    punished = [o.reaction for o in outcomes if o.reaction is not None]
    if punished:
        print(f'  {"crossing action to the ban request, ms":<44}{spread([r * 1e3 for r in punished], ".1f")}'
              + ('' if len(punished) == runs else f'   (banned in {len(punished)} of {runs} runs)'))
    else:
        print(f'  {"crossing action to the ban request":<44}the attacker was never banned')
    print(f'  {"run time (first action to last request), s":<44}{spread([o.run_time for o in outcomes], ".2f")}')
    if flood.key == 'kick':
        rep = 'n/a (a kick cannot be undone)'
    else:
        good = sum(1 for o in outcomes if o.repaired)
        what = 'every channel made again' if flood.key == 'channel_delete' else 'every member unbanned'
        rep = f'{"yes" if good == runs else "NO"} ({what} in {good} of {runs} runs)'
    print(f'  {"repaired":<44}{rep}')
    errors = [e for o in outcomes for e in o.errors]
    if errors:
        print(f'  errors logged: {len(errors)}, first: {errors[0]}')
    return bool(punished) and len(punished) == runs and all(o.repaired is not False for o in outcomes) and not errors


async def main(which: str, runs: int) -> int:
    # The recovery's log lines are not what is measured; errors are still collected.
    logging.getLogger('qm_antinuke').setLevel(logging.ERROR)
    logging.getLogger('qm_antinuke').propagate = False
    names = list(FLOODS) if which == 'all' else [which]
    ok = True
    t0 = time.perf_counter()
    for name in names:
        print(f'\n-- {name}', flush=True)
        ok &= await bench(name, runs)
    print(f'\nall runs, bot starts and backups included: {time.perf_counter() - t0:.1f} s')
    return 0 if ok else 1


if __name__ == '__main__':
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('which', nargs='?', default='all', choices=[*FLOODS, 'all'])
    parser.add_argument('--runs', type=int, default=5, help='runs of each flood (default 5)')
    args = parser.parse_args()
    sys.exit(asyncio.run(main(args.which, max(1, args.runs))))
