"""Entries Discord writes late, read while they could still be their event's: the monitors that
count every fresh entry (webhooks, overwrites, integrations) look again for an entry that has not
landed, as the others do, and every monitor's looks reach the end of its window."""

from __future__ import annotations

import asyncio
import copy
import time
from datetime import datetime

import pytest

from emulator.model import perm_value, snowflake
from tests.integration.harness import DEFAULT_GUILD
from tests.integration.monitor_support import THRESHOLDS, add_entries, count, removed

pytestmark = pytest.mark.protection(punishment='kick', auto_recover=False, thresholds=THRESHOLDS, whitelist=[])

DAY = 24 * 3600
WEBHOOK_CREATE, INTEGRATION_CREATE = 50, 80
VICTIMS = [f'victim{i}' for i in range(5)]
LOCKED = ['general', 'memes', 'announcements']


@pytest.fixture
def guild_spec():
    """The default guild with an attacker of its own ('rogue', no role), five plain members, and two
    roles below the bot's own that it may edit."""
    guild = copy.deepcopy(DEFAULT_GUILD)
    guild['members'] += ['rogue', *VICTIMS]
    guild['roles'][:0] = [{'name': 'Spare0'}, {'name': 'Spare1'}]
    return guild


def older_entries(guild, action, n):
    """`n` entries of `action` by the moderator and the owner in turn, over the forty days up to
    an hour ago: a busy server's log."""
    staff = [guild.users['mod'], guild.users['owner']]
    return [(staff[i % 2], action, snowflake(time.time() - DAY), 3600 + (40 * DAY - 3600) * i / n) for i in range(n)]


# ---- the monitors that count every fresh entry ------------------------------------------------

# What each monitor's raider does, `n` times `pause` seconds apart, and the action of his entries.
async def webhooks(emu, guild, who, n):
    return int((await emu.as_user(guild.users[who]).create_webhook(
        guild.channels['general' if who == 'rogue' else 'memes'], name=f'{who}-{n}'))['id'])


async def lock_outs(emu, guild, who, n):
    await emu.as_user(guild.users[who]).set_overwrite(guild.channels[LOCKED[n]], guild.id, deny=['send_messages'])


async def integrations(emu, guild, who, n):
    return int((await emu.as_user(guild.users[who]).create_integration(f'{who}-{n}'))['id'])


FRESH = {
    'webhook': (webhooks, 'webhook_create', 'webhook_create', WEBHOOK_CREATE),
    'overwrite': (lock_outs, 'overwrite_create', 'permissions_update', None),
    'integration': (integrations, 'integration_create', 'permissions_update', INTEGRATION_CREATE),
}


# The raider makes his threshold (three) of webhooks, lock-outs of @everyone or integrations, each
# entry written at once or `late` seconds after its event; his actions are `pause` seconds apart,
# so that the last of a burst, and actions further apart than the window, each rely on their own
# event's looks. Alongside: the owner makes a webhook in another channel in the same second as
# each of his, or the log holds three thousand older entries of the action and is read under
# Discord's limit (five per five seconds). Every entry is counted once for its own author: the
# raider is punished and loses his webhooks; the owner is neither counted nor loses hers.
@pytest.mark.parametrize('monitor, late, pause, alongside', [
    ('webhook', 0.0, 4.0, None),
    ('webhook', 1.5, 4.0, None),
    ('webhook', 1.5, 4.0, 'owner'),
    ('webhook', 1.5, 4.0, 'long log'),
    ('overwrite', 0.0, 4.0, None),
    ('overwrite', 1.5, 4.0, None),
    ('integration', 0.0, 0.3, None),
    ('integration', 1.5, 0.3, None),
    ('integration', 3.0, 0.3, None),
    ('integration', 1.5, 0.3, 'long log'),
    ('integration', 1.5, 4.0, None),
])
async def test_fresh_entries_that_land_late_are_counted(protected, emu, guild, bot, cog, logs, monitor, late, pause,
                                                        alongside):
    act, action, key, number = FRESH[monitor]
    rogue, owner = guild.users['rogue'], guild.users['owner']
    if alongside == 'long log':
        add_entries(guild, older_entries(guild, number, 3000))
        emu.rate_limit(audit=(5, 5.0))
    if late:
        emu.delay_audit(late, action)
    made, theirs = [], []
    for n in range(3):
        if n:
            await asyncio.sleep(pause)
        made.append(await act(emu, guild, 'rogue', n))
        if alongside == 'owner':
            theirs.append(await act(emu, guild, 'owner', n))
    await emu.settle(timeout=40)

    assert (count(cog, guild, rogue, key), len(removed(emu, guild, rogue))) == (3, 1)
    assert count(cog, guild, owner, key) == 0
    if monitor == 'webhook':
        assert set(made) & set(guild.state.webhooks) == set()
        assert set(theirs) <= set(guild.state.webhooks)
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []


# The raider updates an integration of his twice; the updates' entries land late.
async def test_integration_updates_that_land_late_are_counted(protected, emu, guild, bot, cog):
    rogue = emu.as_user(guild.users['rogue'])
    made = await rogue.create_integration('Streamer')
    await emu.settle()
    emu.delay_audit(1.5, 'integration_update')
    for enabled in (False, True):
        await rogue.update_integration(made['id'], enabled=enabled)
        await asyncio.sleep(0.3)
    await emu.settle(timeout=30)
    assert count(cog, guild, guild.users['rogue'], 'permissions_update') == 3
    assert len(removed(emu, guild, guild.users['rogue'])) == 1


# Every update of a channel's overwrites is read, however many come while a read waits for the
# cooldown: the raider locks @everyone out of three channels within a second, each entry landing a
# moment late; all three are counted.
async def test_no_overwrite_update_is_lost_to_the_cooldown(protected, emu, guild, bot, cog):
    emu.delay_audit(2.5, 'overwrite_create')
    for n in range(3):
        await lock_outs(emu, guild, 'rogue', n)
        await asyncio.sleep(0.3)
    await emu.settle(timeout=30)
    assert count(cog, guild, guild.users['rogue'], 'permissions_update') == 3
    assert len(removed(emu, guild, guild.users['rogue'])) == 1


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
