"""Many busy guilds at once: the ordinary life of a bot in hundreds of guilds.

    guilds = busy_guilds(emu, 100)                    # 100 guilds, each with its own members
    life = OrdinaryLife(emu, guilds, nicks=0.8)       # per guild and second
    task = asyncio.create_task(life.run())
    ...
    life.stop(); await task

Each guild has an owner, `members` members who change their own nicknames (the guild's settings
whitelist them: what they do is theirs to do), members who leave of their own accord, an
integration its owner edits, a #mod-log, and a raider with the right to manage nicknames, below
the bot. Users are named per guild ("g007-member03"), since names are global to the emulator.

`OrdinaryLife` acts at a steady rate per guild, spread evenly over the guilds and over time: each
change is audit-logged and dispatched as any user's. It counts what it did (`done`), the changes
that need an audit-log read to learn their author (a nickname change, a member who left: every
one of them), and stops at `stop()` or when a guild runs out of members to leave.
"""

from __future__ import annotations

import asyncio
import itertools
import time
from typing import TYPE_CHECKING, Any, Dict, List

from .builder import BuiltGuild

if TYPE_CHECKING:
    from .core import Emulator

RAIDER = 'raider'


def busy_guild_spec(n: int, members: int = 6, leavers: int = 40) -> Dict[str, Any]:
    """Guild number `n`: `members` members who rename themselves, `leavers` who leave, a raider."""
    p = f'g{n:03d}-'
    return {
        'name': f'Busy guild {n}',
        'owner': f'{p}owner',
        'members': [*(f'{p}member{i:02d}' for i in range(members)), *(f'{p}leaver{i:02d}' for i in range(leavers)),
                    f'{p}{RAIDER}'],
        'roles': [
            {'name': 'Raider', 'members': [f'{p}{RAIDER}'], 'permissions': ['manage_nicknames']},
            {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
        ],
        'channels': ['general', 'mod-log'],
        'integrations': [{'name': f'{p}feed', 'type': 'twitch'}],
    }


def busy_guilds(emu: 'Emulator', count: int, members: int = 6, leavers: int = 40) -> List[BuiltGuild]:
    return [emu.build_guild(busy_guild_spec(n, members, leavers)) for n in range(count)]


def name_in(g: BuiltGuild, name: str) -> int:
    """A user of guild `g` by its name in the guild as built, without the guild's prefix ("member03", "raider")."""
    return next(uid for full, uid in g.users.items() if full.split('-', 1)[-1] == name)


def members_of(g: BuiltGuild, kind: str) -> List[int]:
    return [uid for full, uid in g.users.items() if full.split('-', 1)[-1].startswith(kind)]


class OrdinaryLife:
    """Members' own nickname changes, members leaving, integration edits: `nicks`, `leaves` and
    `integrations` a second in each guild."""

    def __init__(self, emu: 'Emulator', guilds: List[BuiltGuild], nicks: float = 0.8, leaves: float = 0.0,
                 integrations: float = 0.0) -> None:
        self.emu, self.guilds = emu, guilds
        self.rates = {'nick': nicks, 'leave': leaves, 'integration': integrations}
        self.done: Dict[str, int] = {k: 0 for k in self.rates}
        self._stop = asyncio.Event()
        self._names = itertools.count()
        self._members = {g.id: members_of(g, 'member') for g in guilds}
        self._leavers = {g.id: members_of(g, 'leaver') for g in guilds}
        self.started = 0.0

    @property
    def reads_needed(self) -> int:
        """The changes whose author only the audit log tells."""
        return self.done['nick'] + self.done['leave']

    def stop(self) -> None:
        self._stop.set()

    def _act(self, kind: str, g: BuiltGuild, n: int) -> bool:
        world = self.emu.world
        if kind == 'nick':
            members = self._members[g.id]
            uid = members[n % len(members)]
            world.edit_member(g.state, uid, uid, {'nick': f'n{next(self._names)}'}, None)
        elif kind == 'leave':
            if not self._leavers[g.id]:
                return False
            uid = self._leavers[g.id].pop()
            world.remove_member(g.state, None, uid, kick=False)
        else:
            owner = g.state.owner_id
            iid = next(iter(g.integrations.values()))
            world.update_integration(g.state, owner, iid, None, expire_grace_period=1 + n % 7)
        return True

    async def run(self, tick: float = 0.05) -> None:
        """Acts until stopped: each kind at its rate in every guild, the guilds in turn."""
        self.started = time.monotonic()
        owed = {k: 0.0 for k in self.rates}
        turn = {k: 0 for k in self.rates}
        last = self.started
        while not self._stop.is_set():
            await asyncio.sleep(tick)
            now = time.monotonic()
            for kind, rate in self.rates.items():
                owed[kind] += rate * len(self.guilds) * (now - last)
                while owed[kind] >= 1:
                    owed[kind] -= 1
                    n = turn[kind]
                    turn[kind] += 1
                    g = self.guilds[n % len(self.guilds)]
                    if self._act(kind, g, n // len(self.guilds)):
                        self.done[kind] += 1
            last = now
