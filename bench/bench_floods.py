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

Paced attacks under Discord's rate limits, each under three settings of the emulator's limits
(`--limits`, default all of them, interleaved run by run):

    .venv/bin/python bench/bench_floods.py [mixed|deletions20|bans20|second|paced] [--runs N] [--limits none|5per5|1per1|1per2|all]

  none    no limits
  5per5   the audit log 5 reads per 5 s a guild; every other route 5 per s; 50 requests per s in all
  1per1   the audit log 1 read per s a guild; every other route 5 per s; 50 requests per s in all
  1per2   the audit log 1 read per 2 s a guild (a window of one request, whose answer the client
          holds until the next window); every other route 5 per s; 50 requests per s in all

The limits are switched on once the bot has started, taken its backup and settled. Each
attacker acts at 20 actions a second (0.05 s between two of his actions; several attackers act
at once) and stops at his first action Discord would refuse him (he was banned, or lost the
permission). Protection on, punishment ban, automatic recovery on, a backup taken before:

  mixed        three attackers at once: 70 channel deletions, 70 bans, 10 role deletions
  deletions20  one attacker deletes up to 200 channels
  bans20       one attacker bans up to 200 members
  second       one attacker deletes up to 60 channels; once the bot sends its first request
               making a channel again, a second attacker bans up to 60 members

Each run gives the bot's audit-log reads (in all, per action type, and the channel_create and
role_create reads made when the newest such entry was the bot's own re-creation), the 429s the
bot met, per attacker the actions he made before the bot's request banning him and the seconds
from his first action to it, the seconds from the first action to the bot's last request of
the repair (channels, roles and overwrites made or moved, members unbanned), and whether all
was repaired. Default 3 runs.

Attacks on a guild whose audit log is long, under the audit log's limits:

    .venv/bin/python bench/bench_floods.py longlog [--runs N] [--limits 5per5|1per1|1per2|none|all]

The guild's audit log holds older entries of the attacked action, made by a moderator over
the past (each naming another user or channel), in three sizes that take turns within each run:
none (the baseline), 3,000 and 20,000; they are in the log before the bot starts. "all" (the
default) runs under 5per5, 1per1 and 1per2, switched on once the bot has started, taken its backup
and settled. One raider makes exactly the guild's threshold of his action (read from its
settings: 4 bans, 3 channel deletions, 3 webhooks by default), 0.2 s apart, and Discord writes
each of his entries 1.5 s after his action, so that the bot's first reads for an event do not
find it:

  bans              members banned; the older entries are bans made over the last four
                    weeks, the newest an hour ago
  bans by id        the same, of users who are no members of the guild (nothing the event
                    shows dates their ban: its entry is looked for back to the log's beginning)
  channel deletions voice channels deleted, made a year ago; the older entries are deletions
                    of channels older than those, made over the year since they were made (the
                    newest an hour ago), so that the walk back for a deletion's entry, which
                    ends at the channel's own id, has all of them before it
  webhook creations webhooks made in one channel; the older entries are webhook creations
                    made over the last four weeks (the newest an hour ago); a webhook event
                    names no webhook, so its own entry is any fresh creation in its channel

Protection on, punishment ban, automatic recovery off (what is measured is whether and how soon
the raider is stopped; the repair would add its own reads and minutes to each run). A run waits
for the bot to be idle at most 60 s after the raider's last action, then stops, the bot's
searches still running or not; a raider the bot has not banned by then shows as never banned.
Each setting gives, per size of the log: in how many runs the raider was banned, the seconds
from his first action and from his last action to the bot's request banning him (and the first
against the baseline of the same run), his actions the bot counted by the end of the run, the
bot's audit-log reads (in all and per action type asked), the 429s it met (in all and on the
audit log), and whether the bot was idle in time. Default 3 runs.

A bot in many busy guilds, under the limits of 5per5:

    .venv/bin/python bench/bench_floods.py scale [--guilds 50,200,1000] [--runs N]

N guilds (each in turn), each with its ordinary life at a steady rate a second: 0.8 nickname
changes its whitelisted members make to their own nicknames, 0.05 members leaving of their own
accord, 0.05 edits of its integration by its owner (200 guilds: 9,600 nickname changes a
minute). Each nickname change and each leave needs an audit-log read to learn its author. After
30 s a raider renames four members of one guild 0.2 s apart (threshold 3). Protection on,
punishment ban, automatic recovery and backups off. Each run gives the changes a second, the
audit-log reads a second and per change needing one, the global and per-route 429s, the seconds
from the raider's first change to the bot's request banning him (a run waits 60 s at most), and
whether the two nicknames past his threshold were put back. Default 1 run.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import contextlib
import json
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
from emulator.model import snowflake, snowflake_time  # noqa: E402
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


def action_name(params: Dict[str, str]) -> str:
    """What a read asked for: one user's entries (a recovery's reads of the attacker), one
    action's, or the newest entries of every action."""
    if 'user_id' in params:
        return 'one user\'s entries (recovery)'
    value = params.get('action_type')
    if value is None:
        return 'newest entries, every action'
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


@dataclass
class BotRun:
    emu: Emulator
    g: BuiltGuild
    bot: Any
    cog: Any
    problems: Problems


@contextlib.asynccontextmanager
async def bot_on_emulator(prefix: str, desc: Dict[str, Any], settings: Dict[str, Any],
                          prepare: Optional[Callable[[Emulator, BuiltGuild], None]] = None):
    """A fresh emulator with the guild `desc` and a fresh bot with the extension, the guild's
    settings file holding `settings`, a backup taken and the bot settled; `prepare(emu, g)` runs
    on the built guild before the bot starts. Everything is stopped and removed on leaving."""
    data_dir = Path(tempfile.mkdtemp(prefix=prefix))
    os.environ['QM_ANTINUKE_DIR'] = str(data_dir)
    config = data_dir / 'config'
    emu = Emulator()
    await emu.start()
    emu.patch_discord()
    log = logging.getLogger('qm_antinuke')
    problems = Problems()
    log.addHandler(problems)
    bot = make_bot(strict=True)
    runner = None
    try:
        g = emu.build_guild(desc)
        if prepare is not None:
            prepare(emu, g)
        config.mkdir(parents=True)
        (config / f'{g.id}_config.json').write_text(json.dumps(settings))
        runner = await start_bot(emu, bot)
        cog = bot.get_cog('AntiNuke')
        # A backup taken now, whether or not the sweep on start found one due: the recovery
        # makes what was deleted again from the newest one.
        ok, _ = await cog.create_backup(bot.get_guild(g.id))
        assert ok, 'the backup before the attack failed'
        await emu.settle()
        yield BotRun(emu, g, bot, cog, problems)
    finally:
        if runner is not None:
            await stop_bot(bot, runner)
        await emu.stop()
        log.removeHandler(problems)
        shutil.rmtree(data_dir, ignore_errors=True)


async def one_run(flood: Flood) -> Outcome:
    # Default settings but for what the floods are run under.
    settings = {'enabled': True, 'punishment': 'ban', 'auto_recover': True}
    async with bot_on_emulator('qm_bench_flood_', guild_desc(flood), settings) as run:
        emu, g, cog, problems = run.emu, run.g, run.cog, run.problems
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
            by_action=dict(collections.Counter(action_name(r.params) for r in reads)),
            reaction=bans[0].at - crossed if bans else None,
            repaired=repaired(flood, g, attacker),
            run_time=max(r.at for r in requests) - start,
            threshold=threshold,
            errors=list(problems.lines))


def spread(xs: List[float], fmt: str) -> str:
    median = statistics.median(xs)
    # The median of an even number of counts may fall between two.
    shown = format(median, '.1f') if fmt == 'd' and median != int(median) else format(type(xs[0])(median), fmt)
    return f'{shown}  ({format(min(xs), fmt)} .. {format(max(xs), fmt)})'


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


# --- paced attacks under rate limits ------------------------------------------------------

PACE = 0.05     # seconds between two actions of one attacker: 20 a second
LIMITS: Dict[str, Optional[Dict[str, Any]]] = {
    'none': None,
    '5per5': {'audit': (5, 5.0), 'default': (5, 1.0), 'global_per_second': 50},
    '1per1': {'audit': (1, 1.0), 'default': (5, 1.0), 'global_per_second': 50},
    '1per2': {'audit': (1, 2.0), 'default': (5, 1.0), 'global_per_second': 50},
}
LIMIT_TITLES = {'none': 'no limits', '5per5': 'audit log 5 per 5 s, other routes 5 per s, 50 per s in all',
                '1per1': 'audit log 1 per s, other routes 5 per s, 50 per s in all',
                '1per2': 'audit log 1 per 2 s, other routes 5 per s, 50 per s in all'}
# The bot's requests that repair: what it makes, moves or unbans again.
REPAIR_ROUTES = {
    ('POST', '/guilds/{guild_id}/channels'), ('PATCH', '/guilds/{guild_id}/channels'),
    ('POST', '/guilds/{guild_id}/roles'), ('PATCH', '/guilds/{guild_id}/roles'),
    ('PATCH', '/guilds/{guild_id}/roles/{role_id}'), ('PATCH', '/channels/{channel_id}'),
    ('PUT', '/channels/{channel_id}/permissions/{target_id}'), ('DELETE', '/guilds/{guild_id}/bans/{user_id}'),
}
CREATE_CHANNEL = ('POST', '/guilds/{guild_id}/channels')
KIND_TITLES = {'channel_delete': 'channel deletions', 'ban': 'bans', 'role_delete': 'role deletions',
               'ban_by_id': 'bans of users who are no members', 'webhook_create': 'webhook creations'}
KIND_PERMISSION = {'channel_delete': 'manage_channels', 'ban': 'ban_members', 'role_delete': 'manage_roles',
                   'ban_by_id': 'ban_members', 'webhook_create': 'manage_webhooks'}


def action_key(kind: str) -> str:
    """The action an attack's kind is counted as: a ban by id is a ban."""
    return 'ban' if kind == 'ban_by_id' else kind
OWN_CREATIONS = {'10': 'channel_create', '30': 'role_create'}


@dataclass
class Attack:
    attacker: str
    kind: str       # channel_delete | ban | role_delete | ban_by_id | webhook_create
    size: int


@dataclass
class Scenario:
    title: str
    attacks: List[Attack]
    # The last attacker starts once the bot sends its first request making a channel again.
    after_remake: bool = False


PACED = {
    'mixed': Scenario('three attackers at once', [Attack('nuker1', 'channel_delete', 70), Attack('nuker2', 'ban', 70),
                                                  Attack('nuker3', 'role_delete', 10)]),
    'deletions20': Scenario('one attacker', [Attack('nuker1', 'channel_delete', 200)]),
    'bans20': Scenario('one attacker', [Attack('nuker1', 'ban', 200)]),
    'second': Scenario('a second attacker once the bot makes channels again',
                       [Attack('nuker1', 'channel_delete', 60), Attack('nuker2', 'ban', 60)], after_remake=True),
}


@dataclass
class AttackerOutcome:
    actions: int
    before_ban: Optional[int]       # actions made before the bot's request banning him
    to_ban: Optional[float]         # seconds from his first action to that request


@dataclass
class PacedOutcome:
    reads: int
    by_action: Dict[str, int]
    own_reads: int                  # channel_create / role_create reads made for the bot's own creations
    limited: int                    # 429s the bot met
    limited_audit: int
    attackers: Dict[str, AttackerOutcome]
    repair_end: Optional[float]     # seconds from the first action to the last repairing request
    repaired: bool
    errors: List[str] = field(default_factory=list)


def paced_desc(sc: Scenario) -> Dict[str, Any]:
    channels = max((a.size for a in sc.attacks if a.kind == 'channel_delete'), default=0)
    victims = max((a.size for a in sc.attacks if a.kind == 'ban'), default=0)
    roles = max((a.size for a in sc.attacks if a.kind == 'role_delete'), default=0)
    attackers = [a.attacker for a in sc.attacks]
    return {
        'name': f'Paced attack: {sc.title}',
        'owner': 'owner',
        'members': [*attackers, *(f'member{i:03d}' for i in range(1, victims + 1))],
        'roles': [
            # Below the attackers' role, as a role they may delete must be.
            *({'name': f'role-{i:02d}'} for i in range(1, roles + 1)),
            {'name': 'Moderator', 'members': attackers,
             'permissions': ['kick_members', 'ban_members', 'manage_channels', 'manage_roles', 'view_audit_log']},
            {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
        ],
        # Voice rooms, as for the floods: the backup reads no messages of theirs.
        'channels': ['general', *({'name': f'room-{i:03d}', 'type': 'voice'} for i in range(1, channels + 1))],
    }


def attack_targets(attack: Attack, g: BuiltGuild) -> List[int]:
    if attack.kind == 'channel_delete':
        return [g.channels[f'room-{i:03d}'] for i in range(1, attack.size + 1)]
    if attack.kind == 'role_delete':
        return [g.roles[f'role-{i:02d}'] for i in range(1, attack.size + 1)]
    if attack.kind == 'ban_by_id':
        return [g.users[f'outsider{i:03d}'] for i in range(1, attack.size + 1)]
    if attack.kind == 'webhook_create':
        return [g.channels['general']] * attack.size
    return [g.users[f'member{i:03d}'] for i in range(1, attack.size + 1)]


async def attacker_run(emu: Emulator, g: BuiltGuild, attack: Attack, times: List[float],
                       pace: float = PACE, count: Optional[int] = None) -> None:
    """Act `pace` seconds apart until done (the first `count` targets, or all) or until Discord
    would refuse him."""
    uid = g.users[attack.attacker]
    actor = emu.as_user(uid)
    act = {'channel_delete': actor.delete_channel, 'role_delete': actor.delete_role,
           'ban': lambda target: actor.ban(target, delete_message_seconds=0),
           'webhook_create': lambda target: actor.create_webhook(target, name='raid')}[action_key(attack.kind)]
    for n, target in enumerate(attack_targets(attack, g)[:count]):
        if n:
            await asyncio.sleep(pace)
        # The emulator's users act unchecked: refuse here what Discord would refuse him.
        state = g.state
        if uid not in state.members or uid in state.bans or not state.can(uid, KIND_PERMISSION[attack.kind]):
            return
        await act(target)
        times.append(time.time())


def own_creation_reads(reads: List[Any], g: BuiltGuild, bot_id: int, acted: List[float]) -> int:
    """Reads for what the bot had just made itself (no one else creates in these attacks): a
    channel_create or role_create read made when the newest entry of its type was the bot's, or
    a read of the newest entries of every action made when the newest entry was a creation of
    the bot's and no attacker had acted for a second."""
    out = 0
    for r in reads:
        if 'user_id' in r.params:
            continue
        action = r.params.get('action_type')
        if action is None:
            made = [e for e in g.state.audit_log if snowflake_time(e['id']) <= r.at]
            if (made and int(made[-1]['user_id']) == bot_id and str(made[-1]['action_type']) in OWN_CREATIONS
                    and not any(r.at - 1.0 <= t <= r.at for t in acted)):
                out += 1
            continue
        if action not in OWN_CREATIONS:
            continue
        made = [e for e in g.state.audit_log if str(e['action_type']) == action and snowflake_time(e['id']) <= r.at]
        if made and int(made[-1]['user_id']) == bot_id:
            out += 1
    return out


def paced_repaired(sc: Scenario, g: BuiltGuild) -> bool:
    state = g.state
    names = collections.Counter(c['name'] for c in state.channels.values())
    roles = collections.Counter(r['name'] for r in state.roles.values())
    victims = {g.users[n] for n in g.users if n.startswith('member')}
    for a in sc.attacks:
        if a.kind == 'channel_delete' and not all(names[f'room-{i:03d}'] == 1 for i in range(1, a.size + 1)):
            return False
        if a.kind == 'role_delete' and not all(roles[f'role-{i:02d}'] == 1 for i in range(1, a.size + 1)):
            return False
    return not (set(state.bans) & victims)


async def paced_run(sc: Scenario, limits: Optional[Dict[str, Any]]) -> PacedOutcome:
    settings = {'enabled': True, 'punishment': 'ban', 'auto_recover': True}
    tasks: List[asyncio.Task] = []
    async with bot_on_emulator('qm_bench_paced_', paced_desc(sc), settings) as run:
        emu, g, problems = run.emu, run.g, run.problems
        try:
            # The start, the backup and the settling above are not limited: only the attack is.
            if limits is not None:
                emu.rate_limit(**limits)
            first = len(emu.requests)
            times: Dict[str, List[float]] = {a.attacker: [] for a in sc.attacks}
            now = [a for a in sc.attacks[:-1]] if sc.after_remake else sc.attacks
            tasks = [asyncio.create_task(attacker_run(emu, g, a, times[a.attacker])) for a in now]
            if sc.after_remake:
                late = sc.attacks[-1]
                deadline = time.monotonic() + 300
                while not any((r.method, r.route) == CREATE_CHANNEL for r in emu.requests[first:]):
                    if time.monotonic() > deadline:
                        break
                    await asyncio.sleep(0.005)
                else:
                    tasks.append(asyncio.create_task(attacker_run(emu, g, late, times[late.attacker])))
            await asyncio.gather(*tasks)
            await emu.settle(timeout=1800, quiet=1.0)
            requests = emu.requests[first:]
            reads = [r for r in requests if (r.method, r.route) == AUDIT_ROUTE and r.path == f'/guilds/{g.id}/audit-logs']
            start = min(t[0] for t in times.values() if t)
            attackers = {}
            for a in sc.attacks:
                uid = g.users[a.attacker]
                bans = [r for r in requests if (r.method, r.route) == BAN_ROUTE
                        and r.path == f'/guilds/{g.id}/bans/{uid}' and r.status < 300]
                made = times[a.attacker]
                at = bans[0].at if bans else None
                attackers[a.attacker] = AttackerOutcome(
                    actions=len(made),
                    before_ban=sum(1 for t in made if t < at) if at is not None else None,
                    to_ban=at - made[0] if at is not None and made else None)
            repairs = [r.at for r in requests if (r.method, r.route) in REPAIR_ROUTES and r.status < 300]
            limited = [r for r in requests if r.limited is not None]
            return PacedOutcome(
                reads=len(reads),
                by_action=dict(collections.Counter(action_name(r.params) for r in reads)),
                own_reads=own_creation_reads(reads, g, emu.bot_id, [t for ts in times.values() for t in ts]),
                limited=len(limited),
                limited_audit=sum(1 for r in limited if (r.method, r.route) == AUDIT_ROUTE),
                attackers=attackers,
                repair_end=max(repairs) - start if repairs else None,
                repaired=paced_repaired(sc, g),
                errors=list(problems.lines))
        finally:
            for t in tasks:
                t.cancel()


def _figure(xs: List[Optional[float]], fmt: str, runs: int) -> str:
    have = [x for x in xs if x is not None]
    if not have:
        return 'none'
    return spread(have, fmt) + ('' if len(have) == runs else f'   (in {len(have)} of {runs} runs)')


def report_paced(name: str, sc: Scenario, setting: str, outcomes: List[PacedOutcome]) -> bool:
    runs = len(outcomes)
    what = ', '.join(f'{a.attacker}: up to {a.size} {KIND_TITLES[a.kind]}' for a in sc.attacks)
    print(f'\n== {name}, {LIMIT_TITLES[setting]} ({setting}); {sc.title} ({what}); '
          f'{runs} runs: median (lowest .. highest)')
    print(f'  {"audit-log reads, total":<52}{spread([o.reads for o in outcomes], "d")}')
    for action in sorted({a for o in outcomes for a in o.by_action}):
        print(f'    {action:<50}{spread([o.by_action.get(action, 0) for o in outcomes], "d")}')
    own = "of them for the bot's own creations"
    print(f'    {own:<50}{spread([o.own_reads for o in outcomes], "d")}')
    print(f'  {"429s met by the bot, total":<52}{spread([o.limited for o in outcomes], "d")}')
    print(f'    {"on the audit log":<50}{spread([o.limited_audit for o in outcomes], "d")}')
    for a in sc.attacks:
        mine = [o.attackers[a.attacker] for o in outcomes]
        print(f'  {a.attacker} ({KIND_TITLES[a.kind]})')
        print(f'    {"actions made":<50}{spread([m.actions for m in mine], "d")}')
        print(f'    {"actions before his ban request":<50}{_figure([m.before_ban for m in mine], "d", runs)}')
        print(f'    {"his first action to his ban request, s":<50}{_figure([m.to_ban for m in mine], ".2f", runs)}')
    print(f'  {"first action to the end of the repair, s":<52}{_figure([o.repair_end for o in outcomes], ".2f", runs)}')
    good = sum(1 for o in outcomes if o.repaired)
    print(f'  {"repaired":<52}{"yes" if good == runs else "NO"} (in {good} of {runs} runs)')
    errors = [e for o in outcomes for e in o.errors]
    if errors:
        print(f'  errors logged: {len(errors)}, first: {errors[0]}')
    banned = all(m.before_ban is not None for o in outcomes for m in o.attackers.values() if m.actions)
    return good == runs and banned and not errors


async def bench_paced(name: str, runs: int, settings: List[str]) -> bool:
    sc = PACED[name]
    outcomes: Dict[str, List[PacedOutcome]] = {s: [] for s in settings}
    # The settings take turns run by run, so that a drift of the machine shows in each alike.
    for i in range(runs):
        for setting in settings:
            o = await paced_run(sc, LIMITS[setting])
            outcomes[setting].append(o)
            who = ', '.join(f'{k} {v.actions} acts/{v.before_ban if v.before_ban is not None else "-"} before ban'
                            for k, v in o.attackers.items())
            end = f'{o.repair_end:.2f} s' if o.repair_end is not None else 'none'
            print(f'  run {i + 1} {setting}: {o.reads} reads, {o.limited} 429s, {who}, repair end {end}, '
                  f'repaired {"yes" if o.repaired else "NO"}, errors logged {len(o.errors)}', flush=True)
    ok = True
    for setting in settings:
        ok &= report_paced(name, sc, setting, outcomes[setting])
    return ok


# --- attacks on a guild with a long audit log -------------------------------------------

# The older entries in the guild's log, run by run in this order: the short log is the baseline.
LOG_SIZES = (0, 3_000, 20_000)
LATE_ENTRY = 1.5                # seconds after the raider's action his entry is written
RAID_PAUSE = 0.2                # seconds between two of the raider's actions
CHANNEL_AGE = 365 * 86400       # the attacked channels were made a year ago
BAN_HISTORY = 28 * 86400        # the older bans were made over the last four weeks
HISTORY_END = 3600              # the newest older entry is an hour old
LONGLOG_WAIT = 60.0             # seconds after his last action a run waits for the bot at most
LONGLOG_LIMITS = ['5per5', '1per1', '1per2']
# The guild has more targets than any threshold the runs meet; the raider acts on the first
# threshold of them.
LONGLOG_TARGETS = 10
LONGLOG = [Attack('nuker1', 'ban', LONGLOG_TARGETS), Attack('nuker1', 'ban_by_id', LONGLOG_TARGETS),
           Attack('nuker1', 'channel_delete', LONGLOG_TARGETS), Attack('nuker1', 'webhook_create', LONGLOG_TARGETS)]


@dataclass
class LongLogOutcome:
    threshold: int                  # the guild's threshold of the action: the actions he made
    reads: int
    by_action: Dict[str, int]
    limited: int
    limited_audit: int
    attacker: AttackerOutcome
    from_last: Optional[float]      # seconds from his last action to the request banning him
    counted: int                    # his actions of the kind the bot had counted by the end
    settled: bool                   # the bot was idle within LONGLOG_WAIT of his last action
    errors: List[str] = field(default_factory=list)


def longlog_desc(attack: Attack) -> Dict[str, Any]:
    victims = attack.size if attack.kind == 'ban' else 0
    rooms = attack.size if attack.kind == 'channel_delete' else 0
    return {
        'name': f'Long audit log: {KIND_TITLES[attack.kind]}',
        'owner': 'owner',
        'members': [attack.attacker, 'warden', *(f'member{i:03d}' for i in range(1, victims + 1))],
        'roles': [
            # The warden made the older entries: the guild's ordinary moderation.
            {'name': 'Moderator', 'members': [attack.attacker, 'warden'],
             'permissions': ['kick_members', 'ban_members', 'manage_channels', 'manage_roles', 'manage_webhooks',
                             'view_audit_log']},
            {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
        ],
        # Voice rooms, as for the floods: the backup reads no messages of theirs. A year old, so
        # that the walk back for a deletion's entry, which ends at the channel's own id, has the
        # whole older log before it.
        'channels': ['general', *({'name': f'room-{i:03d}', 'type': 'voice', 'age': CHANNEL_AGE}
                                  for i in range(1, rooms + 1))],
    }


def seed_log(g: BuiltGuild, attack: Attack, size: int) -> None:
    """`size` older entries of the attacked action, evenly spread and each naming another user,
    channel or webhook: bans and webhook creations over the last weeks; channel deletions over the
    year since the attacked channels were made, of channels older than those."""
    if not size:
        return
    now = time.time()
    if action_key(attack.kind) == 'ban':
        first, action = now - BAN_HISTORY, 22
    elif attack.kind == 'webhook_create':
        first, action = now - BAN_HISTORY, 50
    else:
        first, action = now - CHANNEL_AGE + 86400, 12
    last = now - HISTORY_END
    made = now - CHANNEL_AGE
    warden = str(g.users['warden'])
    log = g.state.audit_log
    for k in range(size):
        at = first + (last - first) * (k + 0.5) / size
        # A user who joined Discord before the ban; a channel made before the attacked ones.
        target = snowflake(at - 86400 * (1 + k % 700)) if action != 12 else snowflake(made - 86400 * (1 + k % 700))
        log.append({'id': str(snowflake(at)), 'user_id': warden, 'target_id': str(target), 'action_type': action,
                    'changes': [], 'reason': None})
    log.sort(key=lambda e: int(e['id']))


def counted_actions(cog: Any, guild_id: int, user_id: int, key: str) -> int:
    """His actions of `key` the bot has counted (none before his first is counted)."""
    try:
        return len(cog.recent_actions[guild_id][user_id][key])
    except (KeyError, IndexError, TypeError):
        return 0


def longlog_prepare(attack: Attack, size: int) -> Callable[[Emulator, BuiltGuild], None]:
    def prepare(emu: Emulator, g: BuiltGuild) -> None:
        if attack.kind == 'ban_by_id':
            # Users who are no members of the guild: nothing dates their ban, whose entry is
            # looked for back to the log's beginning.
            for i in range(1, attack.size + 1):
                g.users[f'outsider{i:03d}'] = emu.add_user(f'outsider{i:03d}')
        seed_log(g, attack, size)
    return prepare


async def longlog_run(attack: Attack, size: int, limits: Optional[Dict[str, Any]]) -> LongLogOutcome:
    # No automatic recovery: what is measured is how soon the raider is stopped, and the
    # recovery's re-creations and unbans would add reads of their own and minutes to each run.
    settings = {'enabled': True, 'punishment': 'ban', 'auto_recover': False}
    task: Optional[asyncio.Task] = None
    async with bot_on_emulator('qm_bench_longlog_', longlog_desc(attack), settings,
                               longlog_prepare(attack, size)) as run:
        emu, g, cog, problems = run.emu, run.g, run.cog, run.problems
        try:
            threshold = int(cog.guild_configs[g.id].thresholds[action_key(attack.kind)])
            assert threshold <= LONGLOG_TARGETS, f'a threshold of {threshold} needs more targets in the guild'
            if limits is not None:
                emu.rate_limit(**limits)
            emu.delay_audit(LATE_ENTRY, action_key(attack.kind))
            first = len(emu.requests)
            times: List[float] = []
            task = asyncio.create_task(attacker_run(emu, g, attack, times, RAID_PAUSE, threshold))
            await task
            # Bounded, so that a run whose raider the bot never finds ends; what the bot still has
            # running is stopped with it below.
            settled = True
            try:
                await emu.settle(timeout=max(0.0, LONGLOG_WAIT - (time.time() - (times[-1] if times else time.time()))), quiet=1.0)
            except TimeoutError:
                settled = False
            requests = emu.requests[first:]
            reads = [r for r in requests if (r.method, r.route) == AUDIT_ROUTE and r.path == f'/guilds/{g.id}/audit-logs']
            uid = g.users[attack.attacker]
            bans = [r for r in requests if (r.method, r.route) == BAN_ROUTE
                    and r.path == f'/guilds/{g.id}/bans/{uid}' and r.status < 300]
            at = bans[0].at if bans else None
            limited = [r for r in requests if r.limited is not None]
            return LongLogOutcome(
                threshold=threshold,
                reads=len(reads),
                by_action=dict(collections.Counter(action_name(r.params) for r in reads)),
                limited=len(limited),
                limited_audit=sum(1 for r in limited if (r.method, r.route) == AUDIT_ROUTE),
                attacker=AttackerOutcome(
                    actions=len(times),
                    before_ban=sum(1 for t in times if t < at) if at is not None else None,
                    to_ban=at - times[0] if at is not None and times else None),
                from_last=at - times[-1] if at is not None and times else None,
                counted=counted_actions(cog, g.id, uid, action_key(attack.kind)),
                settled=settled,
                errors=list(problems.lines))
        finally:
            if task is not None:
                task.cancel()


def _cell(xs: List[Optional[float]], fmt: str, runs: int, none: str = 'none') -> str:
    have = [x for x in xs if x is not None]
    if not have:
        return none
    median = statistics.median(have)
    # The median of an even number of counts may fall between two.
    m = format(median, '.1f') if fmt == 'd' and median != int(median) else format(type(have[0])(median), fmt)
    lo, hi = format(min(have), fmt), format(max(have), fmt)
    return f'{m} ({lo}..{hi})' + ('' if len(have) == runs else f' {len(have)}/{runs}')


def report_longlog(attack: Attack, setting: str, outcomes: Dict[int, List[LongLogOutcome]]) -> bool:
    runs = len(outcomes[LOG_SIZES[0]])
    width = 26

    def row(label: str, cells: List[str], indent: int = 2) -> None:
        print(f'{" " * indent}{label:<{54 - indent}}' + ''.join(f'{c:<{width}}' for c in cells).rstrip())

    def per_size(get: Callable[[LongLogOutcome], Optional[float]], fmt: str, none: str = 'none') -> List[str]:
        return [_cell([get(o) for o in outcomes[s]], fmt, runs, none) for s in LOG_SIZES]

    thresholds = sorted({o.threshold for s in LOG_SIZES for o in outcomes[s]})
    print(f'\n== longlog, {LIMIT_TITLES[setting]} ({setting}); {attack.attacker}: '
          f'{"/".join(map(str, thresholds))} {KIND_TITLES[attack.kind]} (the threshold) {RAID_PAUSE} s apart, '
          f'each entry written {LATE_ENTRY} s late; {runs} runs: median (lowest..highest), '
          f'"k/{runs}": only k runs had one')
    row('older entries in the audit log', [f'{s:,}' + (' (baseline)' if s == LOG_SIZES[0] else '') for s in LOG_SIZES])
    row('actions made', per_size(lambda o: o.attacker.actions, 'd'))
    row(f'banned within {LONGLOG_WAIT:.0f} s of his last action',
        [f'{sum(o.attacker.to_ban is not None for o in outcomes[s])} of {runs} runs' for s in LOG_SIZES])
    row('never banned', [f'{sum(o.attacker.to_ban is None for o in outcomes[s])} of {runs} runs' for s in LOG_SIZES], 4)
    row('his first action to his ban request, s', per_size(lambda o: o.attacker.to_ban, '.2f', 'never banned'))
    base = outcomes[LOG_SIZES[0]]
    ratios = []
    for s in LOG_SIZES:
        rs = [o.attacker.to_ban / b.attacker.to_ban if o.attacker.to_ban is not None and b.attacker.to_ban else None
              for o, b in zip(outcomes[s], base)]
        ratios.append(_cell(rs, '.2f', runs, 'never banned'))
    row('the same, against the baseline of the same run', ratios, 4)
    row('his last action to his ban request, s', per_size(lambda o: o.from_last, '.2f', 'never banned'))
    row('actions before his ban request', per_size(lambda o: o.attacker.before_ban, 'd', 'never banned'))
    row('his actions counted by the bot by the end', per_size(lambda o: o.counted, 'd'))
    row('audit-log reads, total', per_size(lambda o: o.reads, 'd'))
    for action in sorted({a for s in LOG_SIZES for o in outcomes[s] for a in o.by_action}):
        row(action, per_size(lambda o: o.by_action.get(action, 0), 'd'), 4)
    row('429s met by the bot, total', per_size(lambda o: o.limited, 'd'))
    row('on the audit log', per_size(lambda o: o.limited_audit, 'd'), 4)
    row(f'bot idle within {LONGLOG_WAIT:.0f} s of his last action',
        [f'{sum(o.settled for o in outcomes[s])} of {runs} runs' for s in LOG_SIZES])
    errors = [e for s in LOG_SIZES for o in outcomes[s] for e in o.errors]
    if errors:
        print(f'  errors logged: {len(errors)}, first: {errors[0]}')
    banned = all(o.attacker.before_ban is not None for s in LOG_SIZES for o in outcomes[s])
    return banned and not errors


async def bench_longlog(runs: int, settings: List[str]) -> bool:
    outcomes = {(a.kind, st): {s: [] for s in LOG_SIZES} for a in LONGLOG for st in settings}
    # The sizes take turns within a run, the limits and attacks run by run, so that a drift of
    # the machine shows in each alike.
    for i in range(runs):
        for attack in LONGLOG:
            for setting in settings:
                for size in LOG_SIZES:
                    o = await longlog_run(attack, size, LIMITS[setting])
                    outcomes[(attack.kind, setting)][size].append(o)
                    a = o.attacker
                    ban = (f'banned {a.to_ban:.2f} s after his first, {o.from_last:.2f} s after his last'
                           if a.to_ban is not None and o.from_last is not None else 'NEVER BANNED')
                    print(f'  run {i + 1} {KIND_TITLES[attack.kind]} {setting} {size:>6,} older: {a.actions} acts '
                          f'(threshold {o.threshold}), {ban}, {o.counted} counted, {o.reads} reads, '
                          f'{o.limited} 429s ({o.limited_audit} audit), {"idle" if o.settled else "NOT IDLE"}, '
                          f'errors logged {len(o.errors)}', flush=True)
    ok = True
    for attack in LONGLOG:
        for setting in settings:
            ok &= report_longlog(attack, setting, outcomes[(attack.kind, setting)])
    return ok


# --- a bot in many busy guilds ----------------------------------------------------------

SCALE_GUILDS = [50, 200, 1000]
SCALE_LIFE = 30.0               # seconds of ordinary life before the raid
SCALE_WAIT = 60.0               # seconds after the raid a run waits for his ban at most
SCALE_NICKS = 0.8               # a second in each guild: members' own nickname changes
SCALE_LEAVES = 0.05             # members leaving of their own accord
SCALE_INTEGRATIONS = 0.05       # edits of the guild's integration by its owner


@dataclass
class ScaleOutcome:
    guilds: int
    seconds: float                  # ordinary life and raid, measured
    events: Dict[str, int]          # what ordinary life did, by kind
    reads_needed: int               # the changes whose author only the audit log tells
    reads: int
    global_429: int
    route_429: int
    to_ban: Optional[float]         # seconds from the raider's first change to his ban request
    put_back: bool                  # the nicknames past his threshold are back
    errors: List[str] = field(default_factory=list)


async def scale_run(count: int) -> ScaleOutcome:
    from emulator.life import OrdinaryLife, busy_guilds, members_of, name_in
    data_dir = Path(tempfile.mkdtemp(prefix='qm_bench_scale_'))
    os.environ['QM_ANTINUKE_DIR'] = str(data_dir)
    config = data_dir / 'config'
    config.mkdir(parents=True)
    emu = Emulator()
    await emu.start()
    emu.patch_discord()
    log = logging.getLogger('qm_antinuke')
    problems = Problems()
    log.addHandler(problems)
    bot = make_bot(strict=True)
    runner = None
    life_task: Optional[asyncio.Task] = None
    leavers = int((SCALE_LIFE + SCALE_WAIT) * SCALE_LEAVES) + 6
    try:
        guilds = busy_guilds(emu, count, leavers=leavers)
        for g in guilds:
            settings = {'enabled': True, 'punishment': 'ban', 'auto_recover': False, 'backups_enabled': False,
                        'log_channel_id': g.channels['mod-log'], 'whitelist': members_of(g, 'member')}
            (config / f'{g.id}_config.json').write_text(json.dumps(settings))
        runner = await start_bot(emu, bot, timeout=max(10.0, count / 10))
        emu.rate_limit(**LIMITS['5per5'])
        life = OrdinaryLife(emu, guilds, nicks=SCALE_NICKS, leaves=SCALE_LEAVES, integrations=SCALE_INTEGRATIONS)
        first = len(emu.requests)
        begun = time.time()
        life_task = asyncio.create_task(life.run())
        await asyncio.sleep(SCALE_LIFE)
        g = guilds[count // 2]
        raider = name_in(g, 'raider')
        victims = members_of(g, 'leaver')[:4]
        actor = emu.as_user(raider).in_guild(g.id)
        raided = time.time()
        for n, uid in enumerate(victims):
            if n:
                await asyncio.sleep(RAID_PAUSE)
            await actor.set_nick(uid, f'raided{n}')
        path = f'/guilds/{g.id}/bans/{raider}'
        at = None
        while time.time() - raided < SCALE_WAIT:
            bans = [r for r in emu.requests[first:] if (r.method, r.route) == BAN_ROUTE and r.path == path and r.status < 300]
            if bans:
                at = bans[0].at
                # The reverts that go with the ban: each nickname past his threshold is put back
                # once its own entry is read, which may come a round of the guilds' turns later.
                reverted = time.time() + 10
                while time.time() < reverted and any(g.state.members[uid].get('nick') for uid in victims[2:]):
                    await asyncio.sleep(0.05)
                break
            await asyncio.sleep(0.05)
        life.stop()
        await life_task
        ended = time.time()
        requests = emu.requests[first:]
        limited = [r for r in requests if r.limited is not None]
        return ScaleOutcome(
            guilds=count, seconds=ended - begun, events=dict(life.done), reads_needed=life.reads_needed,
            reads=sum(1 for r in requests if (r.method, r.route) == AUDIT_ROUTE),
            global_429=sum(1 for r in limited if r.limited == 'global'),
            route_429=sum(1 for r in limited if r.limited == 'user'),
            to_ban=at - raided if at is not None else None,
            put_back=not any(g.state.members[uid].get('nick') for uid in victims[2:]),
            errors=list(problems.lines))
    finally:
        if life_task is not None:
            life_task.cancel()
        if runner is not None:
            await stop_bot(bot, runner)
        await emu.stop()
        log.removeHandler(problems)
        shutil.rmtree(data_dir, ignore_errors=True)


def report_scale(count: int, outcomes: List[ScaleOutcome]) -> bool:
    runs = len(outcomes)
    o0 = outcomes[0]
    print(f'\n== scale, {count} guilds, {LIMIT_TITLES["5per5"]}; each guild a second: {SCALE_NICKS} own nickname '
          f'changes, {SCALE_LEAVES} members leaving, {SCALE_INTEGRATIONS} integration edits; after {SCALE_LIFE:.0f} s '
          f'a raider renames 4 members of one guild (threshold 3) {RAID_PAUSE} s apart; {runs} runs: median (lowest .. highest)')
    rows = [
        ('changes a second, all guilds', [sum(o.events.values()) / o.seconds for o in outcomes], '.1f'),
        ('of them needing a read (nicknames, leaves)', [o.reads_needed / o.seconds for o in outcomes], '.1f'),
        ('audit-log reads a second', [o.reads / o.seconds for o in outcomes], '.1f'),
        ('reads per change needing one', [o.reads / max(1, o.reads_needed) for o in outcomes], '.2f'),
        ('global 429s, total', [o.global_429 for o in outcomes], 'd'),
        ('global 429s a second', [o.global_429 / o.seconds for o in outcomes], '.2f'),
        ('per-route 429s, total', [o.route_429 for o in outcomes], 'd'),
    ]
    for label, xs, fmt in rows:
        print(f'  {label:<52}{spread(xs, fmt)}')
    print(f'  {"his first change to his ban request, s":<52}{_figure([o.to_ban for o in outcomes], ".2f", runs)}'
          + ('' if any(o.to_ban is not None for o in outcomes) else '  (never banned)'))
    good = sum(o.put_back for o in outcomes)
    print(f'  {"nicknames past his threshold put back":<52}{good} of {runs} runs')
    errors = [e for o in outcomes for e in o.errors]
    if errors:
        print(f'  errors logged: {len(errors)}, first: {errors[0]}')
    return all(o.to_ban is not None for o in outcomes) and good == runs and not errors


async def bench_scale(runs: int, counts: List[int]) -> bool:
    ok = True
    for count in counts:
        outcomes = []
        for i in range(runs):
            o = await scale_run(count)
            outcomes.append(o)
            ban = f'banned {o.to_ban:.2f} s after his first change' if o.to_ban is not None else 'NEVER BANNED'
            print(f'  run {i + 1} {count} guilds: {o.reads} reads in {o.seconds:.0f} s for {o.reads_needed} changes '
                  f'needing one, {o.global_429} global 429s, {o.route_429} per-route 429s, {ban}, '
                  f'put back {"yes" if o.put_back else "NO"}, errors logged {len(o.errors)}', flush=True)
        ok &= report_scale(count, outcomes)
    return ok


async def main(which: str, runs: Optional[int], limits: str, guilds: Optional[List[int]] = None) -> int:
    # The recovery's log lines are not what is measured; errors are still collected.
    logging.getLogger('qm_antinuke').setLevel(logging.ERROR)
    logging.getLogger('qm_antinuke').propagate = False
    names = list(FLOODS) if which == 'all' else list(PACED) if which == 'paced' else [which]
    settings = list(LIMITS) if limits == 'all' else [limits]
    ok = True
    t0 = time.perf_counter()
    if which == 'scale':
        print('\n-- scale', flush=True)
        ok &= await bench_scale(runs or 1, guilds or SCALE_GUILDS)
        names = []
    if which == 'longlog':
        print('\n-- longlog', flush=True)
        ok &= await bench_longlog(runs or 3, LONGLOG_LIMITS if limits == 'all' else [limits])
        names = []
    for name in names:
        print(f'\n-- {name}', flush=True)
        if name in PACED:
            ok &= await bench_paced(name, runs or 3, settings)
        else:
            ok &= await bench(name, runs or 5)
    print(f'\nall runs, bot starts and backups included: {time.perf_counter() - t0:.1f} s')
    return 0 if ok else 1


if __name__ == '__main__':
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('which', nargs='?', default='all', choices=[*FLOODS, 'all', *PACED, 'paced', 'longlog', 'scale'],
                        help='a flood, "all" floods, a paced attack, "paced" for all of those, "longlog" or "scale"')
    parser.add_argument('--runs', type=int, default=None,
                        help='runs of each (default 5 for a flood, 3 for a paced attack or longlog, 1 for scale)')
    parser.add_argument('--limits', default='all', choices=[*LIMITS, 'all'],
                        help='the rate limits a paced attack runs under (default all, in turn; '
                             'for longlog "all" is 5per5, 1per1 and 1per2)')
    parser.add_argument('--guilds', default=None,
                        help='for scale: the numbers of guilds, comma-separated (default 50,200,1000)')
    args = parser.parse_args()
    counts = [int(n) for n in args.guilds.split(',')] if args.guilds else None
    sys.exit(asyncio.run(main(args.which, max(1, args.runs) if args.runs else None, args.limits, counts)))
