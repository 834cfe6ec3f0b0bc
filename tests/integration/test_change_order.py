"""The order of changes is what they changed, not when Discord wrote their entries. Discord may
write one entry a second late and the next at once, so an entry's id can put a fix after the
raider's next change, or a raider's change after the owner's. What the guild shows, the order the
gateway delivered the changes and the values each entry records decide what stands: a value the
raider set and the guild still shows is put back to the value before his changes; any other
stands. A ban is lifted only by an unban that came after it."""

from __future__ import annotations

import asyncio
import re
import copy
import time

import pytest

from emulator.model import asset_hash, perm_value, png_bytes, snowflake
from tests.integration.harness import DEFAULT_GUILD, until
from tests.integration.monitor_support import THRESHOLDS, add_entries, count
from tests.integration.test_attribution import act, nick, perms, punished, timeout_left

pytestmark = pytest.mark.protection(punishment='kick', thresholds=THRESHOLDS, whitelist=[], auto_recover=False)

DAY = 24 * 3600
BAN = 22
GUILD_UPDATE = 1
ORIGINAL = DEFAULT_GUILD['name']
ACTIONS = {'rename': 'guild_update', 'icon': 'guild_update', 'nick': 'member_update', 'timeout': 'member_update',
           'grant': 'role_update', 'revoke': 'role_update', 'set': 'role_update'}


@pytest.fixture
def guild_spec():
    guild = copy.deepcopy(DEFAULT_GUILD)
    guild['members'] += ['rogue', 'dave', 'v0', 'v1', 'v2', 'v3']
    return guild


def late(seconds, *step):
    """A change whose entry Discord writes `seconds` after it."""
    return ('late', seconds, step)


def bot_late(seconds, action):
    """The bot's next change of `action` (its revert) has its entry written `seconds` late."""
    return ('bot late', seconds, action)


def wait_for(check):
    return ('until', check)


def pause(seconds):
    return ('sleep', seconds)


async def run(emu, guild, steps, gap):
    """The steps, `gap` seconds apart unless a step says otherwise, then everything handled."""
    for n, step in enumerate(steps):
        kind = step[0]
        if kind == 'sleep':
            await asyncio.sleep(step[1])
            continue
        if kind == 'until':
            await until(lambda: step[1](guild), timeout=10)
            continue
        if kind == 'bot late':
            emu.delay_audit(step[1], step[2], times=1)
            continue
        if n and steps[n - 1][0] not in ('sleep', 'until', 'bot late'):
            await asyncio.sleep(gap)
        if kind == 'late':
            _, seconds, step = step
            emu.delay_audit(seconds, ACTIONS[step[1]], times=1)
        await change(emu, guild, *step)
    await emu.settle(timeout=30)


async def change(emu, guild, who, what, *args):
    if what == 'set':  # several permissions granted in one edit
        role, flags = args
        bits = perms(guild, role)
        for flag in flags:
            bits |= perm_value(flag)
        await emu.as_user(guild.users[who]).edit_role(guild.roles[role], permissions=bits)
    else:
        await act(emu, guild, who, what, *args)


def name_of(guild):
    return guild.state.data['name']


def icon_of(guild):
    return guild.state.data['icon']


def has(flag, role='Member'):
    return lambda g: bool(perms(g, role) & perm_value(flag))


def back_to_original(g):
    return name_of(g) == ORIGINAL


RAIDER_ICON = asset_hash(png_bytes('raid-icon'))

# (the changes, the pause between them, what the field holds at the end, the raider's rule and
# how often he is counted, whether he is punished)
CASES = {
    # A fix, or the bot's own revert, whose entry is written late: the raider's next change stands
    # in the guild and is put back to the fix.
    'name, owner fix late': (
        [('rogue', 'rename', 'X-raid'), late(1.0, 'owner', 'rename', 'Fixed'), pause(0.9), ('rogue', 'rename', 'Y-raid')],
        0.2, (name_of, 'Fixed'), 'server_name_change', 2, True),
    'icon, owner fix late': (
        [('rogue', 'icon', 'raid-1'), late(1.0, 'owner', 'icon', 'hers'), pause(0.9), ('rogue', 'icon', 'raid-icon')],
        0.2, (lambda g: icon_of(g) != RAIDER_ICON, True), 'server_name_change', 2, True),
    'nickname, owner fix late': (
        [('rogue', 'nick', 'alice', 'one'), pause(2.5), ('rogue', 'nick', 'bob', 'X-raid'),
         late(1.0, 'owner', 'nick', 'bob', 'Fixed'), pause(0.9), ('rogue', 'nick', 'bob', 'Y-raid')],
        0.2, (lambda g: nick(g, 'bob'), 'Fixed'), 'nickname_change', 3, True),
    'timeout, owner lift late': (
        [('rogue', 'timeout', 'alice', 600), ('rogue', 'timeout', 'bob', 600), pause(2.5),
         late(1.0, 'owner', 'timeout', 'bob', None), pause(0.2), ('rogue', 'timeout', 'bob', 3600)],
        0.2, (lambda g: timeout_left(g, 'bob'), 0.0), 'mass_timeout', 3, True),
    'name, bot revert late': (
        [('rogue', 'rename', 'X-raid'), bot_late(0.7, 'guild_update'), wait_for(back_to_original),
         ('rogue', 'rename', 'Y-raid')],
        0.0, (name_of, ORIGINAL), 'server_name_change', 2, True),
    'admin, bot revert late': (
        [('rogue', 'grant', 'Member', 'administrator'), bot_late(0.7, 'role_update'),
         wait_for(lambda g: not has('administrator')(g)), ('rogue', 'grant', 'Member', 'administrator')],
        0.0, (has('administrator'), False), 'admin_grant', 2, True),
    # An authorised edit written late just before a raid does not shield it.
    'name, owner edit late before': (
        [late(1.0, 'owner', 'rename', 'Owner Rebrand'), ('rogue', 'rename', 'RAIDED')],
        0.3, (name_of, 'Owner Rebrand'), 'server_name_change', 1, False),
    # The raider's own entry written late: the owner's later change stands, and a raider who goes
    # back and forth is put back to the value before his first change.
    'mention everyone, raider late': (
        [late(1.5, 'rogue', 'grant', 'Member', 'mention_everyone'), ('owner', 'revoke', 'Member', 'mention_everyone'),
         ('owner', 'set', 'Member', ['mention_everyone', 'attach_files'])],
        0.3, (lambda g: has('mention_everyone')(g) and has('attach_files')(g), True), 'dangerous_permissions', 1,
        False),
    'timeout, raider late': (
        [('rogue', 'timeout', 'alice', 600), ('rogue', 'timeout', 'bob', 600), pause(2.5),
         late(1.5, 'rogue', 'timeout', 'dave', 3600), ('owner', 'timeout', 'dave', None),
         ('owner', 'timeout', 'dave', 7200)],
        0.3, (lambda g: timeout_left(g, 'dave') > 3600, True), 'mass_timeout', 3, True),
    'name back and forth, first late': (
        [late(1.5, 'rogue', 'rename', 'B'), ('rogue', 'rename', ORIGINAL), ('rogue', 'rename', 'B')],
        0.3, (name_of, ORIGINAL), 'server_name_change', 3, True),
    'nickname back and forth, first late': (
        [late(1.5, 'rogue', 'nick', 'alice', 'X'), ('rogue', 'nick', 'alice', None), ('rogue', 'nick', 'alice', 'X')],
        0.3, (lambda g: nick(g, 'alice'), None), 'nickname_change', 3, True),
    'nickname back and forth, second late': (
        [('rogue', 'nick', 'alice', 'X'), late(1.5, 'rogue', 'nick', 'alice', None), ('rogue', 'nick', 'alice', 'X')],
        0.3, (lambda g: nick(g, 'alice'), None), 'nickname_change', 3, True),
}
# Every watched permission, granted again after the owner took it back with his entry late.
for _flag in ('administrator', 'manage_guild', 'manage_roles', 'manage_channels', 'ban_members', 'kick_members',
              'manage_webhooks', 'mention_everyone'):
    CASES[f'{_flag}, owner revoke late'] = (
        [('rogue', 'grant', 'Member', _flag), late(1.0, 'owner', 'revoke', 'Member', _flag), pause(0.9),
         ('rogue', 'grant', 'Member', _flag)],
        0.2, (has(_flag), False), 'dangerous_permissions' if _flag == 'mention_everyone' else 'admin_grant', 2,
        True)


@pytest.mark.parametrize('case', list(CASES))
async def test_what_the_guild_shows_decides_what_stands(protected, emu, guild, bot, cog, logs, case):
    steps, gap, (read, expected), key, counted, punishes = CASES[case]
    await run(emu, guild, steps, gap)

    assert read(guild) == expected
    assert count(cog, guild, guild.users['rogue'], key) == counted
    assert count(cog, guild, guild.users['owner'], key) == 0
    assert punished(emu, guild, cog, 'rogue') == punishes
    # Nothing is reported put back that was not.
    assert [m for _, m in logs if re.search(r"from '(.*)' back to '\1'", m)] == []


def ban_history(guild, n):
    """`n` bans by the owner over the last forty days, each of a user of its own."""
    owner = guild.users['owner']
    now = time.time()
    return [(owner, BAN, snowflake(now - age - 1), age)
            for age in (40 * DAY - (40 * DAY - 3600) * i / max(n - 1, 1) for i in range(n))]


# A lagging gateway brings every event five seconds late. The raider bans four members; a
# moderator unbans the last one, his entry written a second late, and the raider bans her again.
# The ban the guild holds now came after the unban: the raider stands counted at his threshold and
# is punished, also under Discord's rate limit in a log of two thousand older bans.
@pytest.mark.parametrize('history, limit', [(0, None), (2000, (5, 5.0))], ids=['short log', 'long log, limited'])
async def test_a_re_ban_after_a_late_unban_is_the_raiders(protected, emu, guild, bot, cog, history, limit):
    if history:
        add_entries(guild, ban_history(guild, history))
    if limit:
        emu.rate_limit(audit=limit)
    emu.delay_events(5.0)
    rogue, mod = emu.as_user(guild.users['rogue']), emu.as_user(guild.users['mod'])
    for name in ('v1', 'v2', 'v3', 'v0'):
        await rogue.ban(guild.users[name], delete_message_seconds=0)
    await asyncio.sleep(0.2)
    emu.delay_audit(1.0, 'unban', times=1)
    await mod.unban(guild.users['v0'])
    await asyncio.sleep(0.2)
    await rogue.ban(guild.users['v0'], delete_message_seconds=0)
    emu.delay_events(0)
    await emu.settle(timeout=40)

    assert count(cog, guild, guild.users['rogue'], 'ban') >= THRESHOLDS['ban']
    assert punished(emu, guild, cog, 'rogue')
    assert count(cog, guild, guild.users['mod'], 'ban') == 0


# Two quick edits of the server, 0.3 s apart: one renames it, the other changes its icon, and the
# first one's entry is written 3 s late or at once. An event takes only an entry that records a
# change of a field it changed: the other field's entry, which lands first, is another edit's. So
# each edit is judged by its own author: the raider's is undone and counted (his icon removed, as
# the guild has no backup), the owner's stands.
EDITS = {'name': ('rename', 'B'), 'icon': ('icon', 'second-icon')}
SECOND_ICON = asset_hash(png_bytes('second-icon'))


@pytest.mark.parametrize('first_late', [True, False], ids=['first late', 'first on time'])
@pytest.mark.parametrize('first, second', [
    (('rogue', 'name'), ('owner', 'icon')),
    (('rogue', 'name'), ('rogue', 'icon')),
    (('rogue', 'icon'), ('owner', 'name')),
    (('rogue', 'icon'), ('rogue', 'name')),
    (('owner', 'name'), ('rogue', 'icon')),
    (('owner', 'icon'), ('rogue', 'name')),
], ids=lambda edit: '-'.join(edit))
async def test_a_server_edit_takes_the_entry_of_the_field_it_changed(protected, emu, guild, bot, cog, logs, first,
                                                                     second, first_late):
    steps = [(who, *EDITS[what]) for who, what in (first, second)]
    if first_late:
        steps[0] = late(3.0, *steps[0])
    await run(emu, guild, steps, 0.3)

    by = {what: who for who, what in (first, second)}
    assert name_of(guild) == ('B' if by['name'] == 'owner' else ORIGINAL)
    assert icon_of(guild) == (SECOND_ICON if by['icon'] == 'owner' else None)
    raider_edits = sum(who == 'rogue' for who, _ in (first, second))
    assert count(cog, guild, guild.users['rogue'], 'server_name_change') == raider_edits
    assert count(cog, guild, guild.users['owner'], 'server_name_change') == 0
    assert punished(emu, guild, cog, 'rogue') == (raider_edits >= THRESHOLDS['server_name_change'])


# The same two edits, 0.3 s apart, replayed as a resumed session does: the gateway delivers the
# first update 3 s late and the second right behind it, and Discord writes the first one's entry
# 2 s late. When the first update is handled, the guild the bot holds already shows the second
# edit too, and the other field's entry is the only one in the log. Each update is what its own
# event reported: it waits for the entry of its own field's change and is judged by that author,
# also under Discord's rate limit in a log of three thousand older server updates.
def guild_update_history(guild, n):
    """`n` server updates by the owner over the last forty days."""
    owner = guild.users['owner']
    return [(owner, GUILD_UPDATE, guild.id, 40 * DAY - (40 * DAY - 3600) * i / max(n - 1, 1)) for i in range(n)]


@pytest.mark.parametrize('history, limit', [(0, None), (3000, (5, 5.0))], ids=['short log', 'long log, limited'])
@pytest.mark.parametrize('first, second', [
    (('rogue', 'name'), ('owner', 'icon')),
    (('owner', 'name'), ('rogue', 'icon')),
    (('rogue', 'name'), ('rogue', 'icon')),
    (('rogue', 'icon'), ('owner', 'name')),
    (('owner', 'icon'), ('rogue', 'name')),
], ids=lambda edit: '-'.join(edit))
async def test_server_edits_replayed_back_to_back_each_take_their_own_entry(protected, emu, guild, bot, cog, logs,
                                                                            first, second, history, limit):
    if history:
        add_entries(guild, guild_update_history(guild, history))
    if limit:
        emu.rate_limit(audit=limit)
    emu.delay_events(3.0, 'GUILD_UPDATE', times=1)
    steps = [late(2.0, first[0], *EDITS[first[1]]), (second[0], *EDITS[second[1]])]
    await run(emu, guild, steps, 0.3)

    by = {what: who for who, what in (first, second)}
    assert name_of(guild) == ('B' if by['name'] == 'owner' else ORIGINAL)
    assert icon_of(guild) == (SECOND_ICON if by['icon'] == 'owner' else None)
    raider_edits = sum(who == 'rogue' for who, _ in (first, second))
    assert count(cog, guild, guild.users['rogue'], 'server_name_change') == raider_edits
    assert count(cog, guild, guild.users['owner'], 'server_name_change') == 0
    assert punished(emu, guild, cog, 'rogue') == (raider_edits >= THRESHOLDS['server_name_change'])
    assert [m for _, m in logs if 'was changed since' in m] == []


# Two quick changes of one member, 0.3 s apart, replayed back to back: the gateway delivers the
# first update 3 s late and the second right behind it, and Discord writes the first one's entry
# 2 s late. When the first update is handled, the member the bot holds already shows the second
# change. Each update is what its own event reported, and is counted for the author of its entry.
MEMBER_EDITS = {
    'nickname': ('nick', 'alice', 'raid-1', 'ownerpick', 'nickname_change'),
    'timeout': ('timeout', 'v0', 600, 7200, 'mass_timeout'),
}


@pytest.mark.parametrize('second_by', ['owner', 'rogue'])
@pytest.mark.parametrize('field', list(MEMBER_EDITS))
async def test_member_edits_replayed_back_to_back_each_take_their_own_entry(protected, emu, guild, bot, cog, field,
                                                                            second_by):
    what, victim, first_value, second_value, key = MEMBER_EDITS[field]
    emu.delay_events(3.0, 'GUILD_MEMBER_UPDATE', times=1)
    steps = [late(2.0, 'rogue', what, victim, first_value), (second_by, what, victim, second_value)]
    await run(emu, guild, steps, 0.3)

    # A timeout changed again is no newly applied timeout: only the first counts.
    raider_changes = 1 + (second_by == 'rogue' and field == 'nickname')
    await until(lambda: count(cog, guild, guild.users['rogue'], key) == raider_changes, timeout=15)
    assert count(cog, guild, guild.users['owner'], key) == 0


# The gateway brings every update 3 s late. The raider's change crosses his threshold, and 2 s
# later the owner changes the same field, both entries written at once: when the bot handles the
# raider's update, the log it reads already holds the owner's change, which its cache does not
# show yet. It asks the guild for the object before it reverts, and the owner's value stands; where
# neither its cache nor the log shows a change since, it asks nothing. The raider is counted and
# punished either way.
LAGGING = {
    # (the raider's earlier changes, his change, the owner's, what the field ends on, the request
    # that reads the object, the raider's rule)
    'role permissions': (
        [], ('rogue', 'grant', 'Member', 'mention_everyone'), ('owner', 'only', 'Member', 'attach_files'),
        lambda g: perms(g, 'Member') == perm_value('attach_files'),
        lambda g: f'/guilds/{g.id}/roles/{g.roles["Member"]}', 'dangerous_permissions'),
    # The owner's change leaves the raider's grant: it is cleared from what the guild shows, and
    # the owner's own grant stays.
    'role permissions, owner grants another': (
        [], ('rogue', 'grant', 'Member', 'mention_everyone'), ('owner', 'grant', 'Member', 'attach_files'),
        lambda g: perms(g, 'Member') == perm_value('attach_files'),
        lambda g: f'/guilds/{g.id}/roles/{g.roles["Member"]}', 'dangerous_permissions'),
    'nickname': (
        [('rogue', 'nick', 'bob', 'raid-1'), ('rogue', 'nick', 'carol', 'raid-2')],
        ('rogue', 'nick', 'alice', 'raid-3'), ('owner', 'nick', 'alice', 'ownerpick'),
        lambda g: nick(g, 'alice') == 'ownerpick',
        lambda g: f'/guilds/{g.id}/members/{g.users["alice"]}', 'nickname_change'),
    'timeout': (
        [('rogue', 'timeout', 'v0', 600), ('rogue', 'timeout', 'v1', 600)],
        ('rogue', 'timeout', 'v2', 600), ('owner', 'timeout', 'v2', 7200),
        lambda g: timeout_left(g, 'v2') > 3600,
        lambda g: f'/guilds/{g.id}/members/{g.users["v2"]}', 'mass_timeout'),
    'server name': (
        [], ('rogue', 'rename', 'B'), ('owner', 'rename', 'C'),
        lambda g: name_of(g) == 'C', lambda g: f'/guilds/{g.id}', 'server_name_change'),
}


@pytest.mark.parametrize('conf', [{'thresholds': {'dangerous_permissions': 1, 'server_name_change': 1}}],
                         ids=['crossed by the change'])
@pytest.mark.parametrize('lag', [3.0, 0.0], ids=['gateway late', 'gateway on time'])
@pytest.mark.parametrize('case', list(LAGGING))
async def test_a_revert_asks_the_guild_where_the_log_is_ahead_of_the_cache(protected, emu, guild, bot, cog, logs,
                                                                          case, lag):
    earlier, raider, owner, ends_well, object_path, key = LAGGING[case]
    emu.delay_events(lag)
    for step in earlier:
        await act(emu, guild, *step)
    await emu.settle(timeout=30)
    await act(emu, guild, *raider)
    await asyncio.sleep(2.0)
    if owner[1] == 'only':  # the role set to this one permission alone
        await emu.as_user(guild.users[owner[0]]).edit_role(guild.roles[owner[2]], permissions=perm_value(owner[3]))
    else:
        await act(emu, guild, *owner)
    await emu.settle(timeout=30)

    assert ends_well(guild)
    assert count(cog, guild, guild.users['rogue'], key) == len(earlier) + 1
    assert count(cog, guild, guild.users['owner'], key) == 0
    assert punished(emu, guild, cog, 'rogue')
    reads = [r for r in emu.find_requests('GET') if r.path == object_path(guild)]
    assert len(reads) == (1 if lag else 0)


# The same, and 0.3 s after the owner's change the raider changes the field once more. When the
# bot handles his crossing change, the guild shows his newest value: his last run of changes began
# at the owner's value, so putting it back gives the owner's value, never the one before his first
# change. His later update then finds the owner's value back in place.
AGAIN = {
    # (the raider's earlier changes, his crossing change, the owner's, his next, what the field
    # ends on, the raider's rule)
    'nickname': (
        [('rogue', 'nick', 'bob', 'raid-1'), ('rogue', 'nick', 'carol', 'raid-2')],
        ('rogue', 'nick', 'alice', 'raid-3'), ('owner', 'nick', 'alice', 'ownerpick'),
        ('rogue', 'nick', 'alice', 'raid2'), lambda g: nick(g, 'alice') == 'ownerpick', 'nickname_change'),
    'timeout': (
        [('rogue', 'timeout', 'v0', 600), ('rogue', 'timeout', 'v1', 600)],
        ('rogue', 'timeout', 'v2', 3600), ('owner', 'timeout', 'v2', 7200),
        ('rogue', 'timeout', 'v2', 10800), lambda g: 3600 < timeout_left(g, 'v2') <= 7200, 'mass_timeout'),
}


@pytest.mark.parametrize('case', list(AGAIN))
async def test_a_revert_that_asks_the_guild_stops_at_the_owners_value(protected, emu, guild, bot, cog, logs, case):
    earlier, crossing, owner, again, ends_well, key = AGAIN[case]
    emu.delay_events(3.0)
    for step in earlier:
        await act(emu, guild, *step)
    await emu.settle(timeout=30)
    await act(emu, guild, *crossing)
    await asyncio.sleep(2.0)
    await act(emu, guild, *owner)
    await asyncio.sleep(0.3)
    await act(emu, guild, *again)
    await emu.settle(timeout=30)

    assert ends_well(guild)
    assert count(cog, guild, guild.users['rogue'], key) >= len(earlier) + 1
    assert count(cog, guild, guild.users['owner'], key) == 0
    assert punished(emu, guild, cog, 'rogue')
