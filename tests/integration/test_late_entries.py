"""Entries Discord writes late, read while they could still be their event's: every monitor's
looks reach the end of its window."""

from __future__ import annotations

import asyncio
import copy
import time
from datetime import datetime

import pytest

from emulator.model import perm_value
from tests.integration.harness import DEFAULT_GUILD
from tests.integration.monitor_support import THRESHOLDS, count, removed

pytestmark = pytest.mark.protection(punishment='kick', auto_recover=False, thresholds=THRESHOLDS, whitelist=[])

VICTIMS = [f'victim{i}' for i in range(5)]


@pytest.fixture
def guild_spec():
    """The default guild with an attacker of its own ('rogue', no role), five plain members, and two
    roles below the bot's own that it may edit."""
    guild = copy.deepcopy(DEFAULT_GUILD)
    guild['members'] += ['rogue', *VICTIMS]
    guild['roles'][:0] = [{'name': 'Spare0'}, {'name': 'Spare1'}]
    return guild


# ---- the end of every monitor's window --------------------------------------------------------

def timeout_left(guild, name):
    until = guild.state.members[guild.users[name]].get('communication_disabled_until')
    return max(0.0, datetime.fromisoformat(until).timestamp() - time.time()) if until else 0.0


def role_perms(guild, role):
    return int(guild.state.roles[guild.roles[role]]['permissions'])


async def mention_everyone(emu, guild, n):
    role = f'Spare{n}'
    await emu.as_user(guild.users['rogue']).edit_role(
        guild.roles[role], permissions=role_perms(guild, role) | perm_value('mention_everyone'))
    return role


async def rename(emu, guild, n):
    await emu.as_user(guild.users['rogue']).rename_guild(f'raid-{n + 1}')


async def nickname(emu, guild, n):
    await emu.as_user(guild.users['rogue']).set_nick(guild.users[VICTIMS[n]], f'raid-{n + 1}')


async def time_out(emu, guild, n):
    await emu.as_user(guild.users['rogue']).timeout(guild.users[VICTIMS[n]], 600)


async def invite(emu, guild, n):
    return (await emu.as_user(guild.users['rogue']).create_invite(guild.channels['general']))['code']


async def kick(emu, guild, n):
    await emu.as_user(guild.users['rogue']).kick(guild.users[VICTIMS[n]])


async def ban(emu, guild, n):
    await emu.as_user(guild.users['rogue']).ban(guild.users[VICTIMS[n]], delete_message_seconds=0)


# (the raider's change, its audit-log action, its rule, and how many of his changes still stand
# once all is handled: every grant of mention-everyone is cleared, the server's name goes back,
# and the change the threshold is reached with, whichever event counts it, is undone)
LAST_STRETCH = {
    'mention-everyone': (mention_everyone, 'role_update', 'dangerous_permissions',
                         lambda g, made: len([r for r in made if role_perms(g, r) & perm_value('mention_everyone')])),
    'server-name': (rename, 'guild_update', 'server_name_change',
                    lambda g, made: int(g.state.data['name'] != DEFAULT_GUILD['name'])),
    'nickname': (nickname, 'member_update', 'nickname_change',
                 lambda g, made: len([v for v in VICTIMS[:len(made)] if g.state.members[g.users[v]].get('nick')])),
    'timeout': (time_out, 'member_update', 'mass_timeout',
                lambda g, made: len([v for v in VICTIMS[:len(made)] if timeout_left(g, v)])),
    'invite': (invite, 'invite_create', 'invite_create', lambda g, made: len(set(made) & set(g.state.invites))),
    'kick': (kick, 'kick', 'kick', None),
    'ban': (ban, 'ban', 'ban', None),
}
STANDING = {'mention-everyone': 0, 'server-name': 0}


# The raider makes exactly his threshold of changes, 0.3 s apart, and Discord writes each entry
# `late` seconds after it: still inside the time the monitor looks for it (10 s for the role,
# server, member and invite monitors, 5 s for kicks, 30 s for bans). The last look goes out at
# the window's edge, whatever the doubling would give: every entry is read and counted, the
# raider is punished, and what he did is undone as where his entries land at once.
@pytest.mark.parametrize('case, late', [
    ('mention-everyone', 9.0), ('server-name', 9.0), ('nickname', 9.0), ('timeout', 9.0), ('invite', 8.5),
    ('kick', 4.5), ('ban', 25.0),
])
@pytest.mark.timeout(90)
async def test_an_entry_landing_in_the_windows_last_stretch_is_read(protected, emu, guild, bot, cog, logs, case,
                                                                     late):
    act, action, key, standing = LAST_STRETCH[case]
    threshold = THRESHOLDS[key]
    emu.delay_audit(late, action, times=threshold)
    made = []
    for n in range(threshold):
        if n:
            await asyncio.sleep(0.3)
        made.append(await act(emu, guild, n))
    await emu.settle(timeout=late + 30)

    assert count(cog, guild, guild.users['rogue'], key) == threshold
    assert len(removed(emu, guild, guild.users['rogue'])) == 1
    if standing:
        assert standing(guild, made) == STANDING.get(case, threshold - 1)
