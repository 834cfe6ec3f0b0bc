"""Ban and kick monitors: removals of members attributed through the audit log and counted."""

from __future__ import annotations

import asyncio
import time

import pytest

from tests.integration.monitor_support import (
    BROKEN_TEXT, add_entries, add_entry, audit_reads, break_audit_log, count, notices, problems, protected_guild,
    refuse_audit_log, removed,
)
from tests.integration.test_change_order import ban_history

VICTIMS = ['v1', 'v2', 'v3', 'v4', 'v5']
KICK = 20


@pytest.fixture
def guild_spec(guild_spec):
    guild_spec['members'] += VICTIMS
    guild_spec['uncached'] = ['carol']  # known to the bot only as a plain user
    return guild_spec


guild = protected_guild(whitelist=('alice', 'carol'))


# Back to back, so that when a removal is looked at its entry lies behind the newer ones.
@pytest.mark.parametrize('action, removals, punished', [
    ('ban', 4, True), ('ban', 3, False), ('kick', 5, True), ('kick', 3, False),
], ids=['bans-at-the-threshold', 'bans-below-it', 'kicks-past-the-threshold', 'kicks-below-it'])
async def test_mass_removals_punish_the_remover(emu, guild, bot, cog, action, removals, punished):
    mod = emu.as_user(guild.users['mod'])
    for name in VICTIMS[:removals]:
        if action == 'ban':
            await mod.ban(guild.users[name], delete_message_seconds=0)
        else:
            await mod.kick(guild.users[name])
    await emu.settle()

    assert count(cog, guild, guild.users['mod'], action) == removals
    assert len(removed(emu, guild, guild.users['mod'])) == (1 if punished else 0)
    # The punishment's own kick is the bot's: it is not counted against anyone.
    assert count(cog, guild, emu.bot_id, 'kick') == 0


# Removers the bot does not hold as members. One who leaves right after the removal that crosses
# the threshold is banned by id; carol, whom the bot knows only as a plain user, is punished as
# the member she is unless she is whitelisted.
@pytest.mark.parametrize('guild, remover, action, leaves, dealt', [
    ({'punishment': 'ban'}, 'mod', 'ban', True, 'banned'),
    ({'punishment': 'ban'}, 'mod', 'kick', True, 'banned'),
    ({}, 'carol', 'ban', False, None),
    ({'whitelist': ('alice',)}, 'carol', 'ban', False, 'kicked'),
], indirect=['guild'], ids=['bans-then-leaves', 'kicks-then-leaves', 'plain-user-whitelisted', 'plain-user'])
async def test_removers_who_are_no_members_to_the_bot(emu, guild, bot, cog, logs, remover, action, leaves, dealt):
    uid = guild.users[remover]
    actor = emu.as_user(uid)
    for name in VICTIMS[:4]:
        if action == 'ban':
            await actor.ban(guild.users[name], delete_message_seconds=0)
        else:
            await actor.kick(guild.users[name])
    if leaves:
        await actor.leave()
    await emu.settle()

    assert count(cog, guild, uid, action) == 4
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []
    assert (uid in guild.state.bans) == (dealt == 'banned')
    assert len(removed(emu, guild, uid)) == (1 if dealt == 'kicked' else 0)
    punished = notices(emu, guild, '<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered')
    assert len(punished) == (0 if dealt is None else 1)
    if leaves:
        assert [f['name'] for f in punished[0]['fields']] == ['Detected Actions (Last Hour)', 'User Left',
                                                              'Action Taken']


# A lagging gateway brings every event late, and every entry is written at once. The raider bans
# v1, an admin unbans v1 0.3 s later, and the raider bans v1 again, then v2 and v3: four bans, the
# threshold. The first ban's event comes before the unban's, and reports the ban that unban
# lifted, not the re-ban: each of the raider's bans counts once, as when events come on time, and
# as when it is the first ban's entry that comes late, after the unban's and the re-ban's.
@pytest.mark.parametrize('lag, limit, history, first_late', [
    (0.0, None, 0, 0.0), (3.0, None, 0, 0.0),
    pytest.param(20.0, None, 0, 0.0, marks=pytest.mark.timeout(90)),
    pytest.param(3.0, (5, 5.0), 3000, 0.0, marks=pytest.mark.timeout(90)),
    (0.0, None, 0, 3.0),
], ids=['on-time', 'late', '20s-late', 'late-limited-long-log', 'first-entry-late'])
async def test_a_ban_replayed_before_its_unban_and_the_re_ban_count_once_each(emu, guild, bot, cog, lag, limit,
                                                                               history, first_late):
    if history:
        add_entries(guild, ban_history(guild, history))
    if limit:
        emu.rate_limit(audit=limit)
    emu.delay_events(lag)
    if first_late:
        emu.delay_audit(first_late, 'ban', times=1)
    mod, admin = emu.as_user(guild.users['mod']), emu.as_user(guild.users['admin'])
    await mod.ban(guild.users['v1'], delete_message_seconds=0)
    await asyncio.sleep(0.3)
    await admin.unban(guild.users['v1'])
    for name in ('v1', 'v2', 'v3'):
        await asyncio.sleep(0.3)
        await mod.ban(guild.users[name], delete_message_seconds=0)
    emu.delay_events(0)
    await emu.settle(timeout=40)

    assert count(cog, guild, guild.users['mod'], 'ban') == 4
    assert len(removed(emu, guild, guild.users['mod'])) == 1


def cycle(unbanner):
    """The raider bans v1 four times, and `unbanner` lifts each ban but the last."""
    steps = [('mod', 'ban', 'v1')]
    for _ in range(3):
        steps += [(unbanner, 'unban', 'v1'), ('mod', 'ban', 'v1')]
    return steps


# The raider bans v1; the owner lifts the ban and bans v1 again; a second raider lifts that; the
# raider bans v1 again, then v2 and v3.
OWNER_BETWEEN = [('mod', 'ban', 'v1'), ('owner', 'unban', 'v1'), ('owner', 'ban', 'v1'), ('bob', 'unban', 'v1'),
                 ('mod', 'ban', 'v1'), ('mod', 'ban', 'v2'), ('mod', 'ban', 'v3')]


async def play(emu, guild, steps, pause=0.3):
    """Each step (who, 'ban' or 'unban', whom) `pause` seconds after the one before; answers when
    each was made."""
    made = []
    for n, (who, what, victim) in enumerate(steps):
        if n:
            await asyncio.sleep(pause)
        made.append(time.time())
        await getattr(emu.as_user(guild.users[who]), what)(guild.users[victim])
    return made


# A user's bans and unbans, every entry written at once, every event delivered `lag` seconds late
# (as a resumed session replays them): each event of a ban is the ban the gateway says it is, the
# k-th ban of its user however many bans and unbans of theirs the log holds by then. Each of the
# raider's four bans counts once, for him alone, and he is punished; the owner's ban between them
# is hers. Also under Discord's rate limit in a log of three thousand older bans.
@pytest.mark.parametrize('steps, lag, limit, history', [
    (cycle('mod'), 3.0, None, 0), (cycle('mod'), 8.0, None, 0),
    (cycle('bob'), 3.0, None, 0), (cycle('bob'), 8.0, None, 0),
    (OWNER_BETWEEN, 3.0, None, 0), (OWNER_BETWEEN, 8.0, None, 0),
    pytest.param(cycle('bob'), 3.0, (5, 5.0), 3000, marks=pytest.mark.timeout(90)),
], ids=['own-unbans-3s', 'own-unbans-8s', 'accomplice-unbans-3s', 'accomplice-unbans-8s', 'owner-between-3s',
        'owner-between-8s', 'accomplice-unbans-3s-limited-long-log'])
async def test_a_users_bans_replayed_late_count_once_each(emu, guild, bot, cog, steps, lag, limit, history):
    if history:
        add_entries(guild, ban_history(guild, history))
    if limit:
        emu.rate_limit(audit=limit)
    emu.delay_events(lag)
    await play(emu, guild, steps)
    emu.delay_events(0)
    await emu.settle(timeout=40)

    assert {name: count(cog, guild, guild.users[name], 'ban') for name in ('mod', 'bob', 'owner')} == {
        'mod': 4, 'bob': 0, 'owner': 0}
    assert len(removed(emu, guild, guild.users['mod'])) == 1


# The gateway is 2 s late, and Discord writes the raider's first ban entry 2.5 s late, after the
# entries of the admin's unban and ban again of the same user. Each ban event is counted for the
# author of its own ban: the admin's only once the event of his ban came, the raider's for his four.
async def test_a_ban_written_late_is_counted_for_its_own_author(emu, guild, bot, cog):
    counted = []
    record = cog.record_action

    async def recording(guild_id, user_id, key):
        counted.append((int(user_id), key, time.time()))
        return await record(guild_id, user_id, key)

    cog.record_action = recording
    emu.delay_events(2.0)
    emu.delay_audit(2.5, 'ban', times=1)
    made = await play(emu, guild, [('mod', 'ban', 'v1'), ('mod', 'ban', 'v2'), ('admin', 'unban', 'v1'),
                                   ('admin', 'ban', 'v1'), ('mod', 'ban', 'v3'), ('mod', 'ban', 'v4')])
    emu.delay_events(0)
    await emu.settle(timeout=30)

    assert {name: count(cog, guild, guild.users[name], 'ban') for name in ('mod', 'admin')} == {'mod': 4, 'admin': 1}
    [admins] = [at for user_id, key, at in counted if user_id == guild.users['admin']]
    assert admins >= made[3] + 1.8
    assert len(removed(emu, guild, guild.users['mod'])) == 1


@pytest.mark.parametrize('actor, counted', [
    ('owner', False),
    ('alice', False),   # whitelisted member
    ('@bot', False),    # the bot's own bans
    ('carol', True),    # whitelisted, but only a plain user to the bot: never exempt
])
async def test_ban_exemptions(emu, guild, bot, cog, actor, counted):
    uid = emu.bot_id if actor == '@bot' else guild.users[actor]
    await emu.as_user(uid).ban(guild.users['v1'], delete_message_seconds=0)
    await emu.settle()
    assert count(cog, guild, uid, 'ban') == (1 if counted else 0)


@pytest.mark.parametrize('guild', [{'thresholds': {'kick': 2}}], indirect=True)
async def test_kicks_are_attributed_to_the_fresh_entry_naming_the_member(emu, guild, bot, cog, logs):
    mod = emu.as_user(guild.users['mod'])
    await mod.kick(guild.users['v1'])
    await mod.kick(guild.users['v2'])
    await emu.settle()

    assert count(cog, guild, guild.users['mod'], 'kick') == 2
    assert len(removed(emu, guild, guild.users['mod'])) == 1
    # With no backup, the automatic recovery after the punishment only warns that it has none.
    assert problems(logs) == [
        ('WARNING', f'AntiNuke: User {guild.users["mod"]} in guild {guild.id} exceeded kick threshold (2/2)'),
        ('WARNING', f'No backup available for recovery in guild {guild.id}'),
    ]


async def test_removals_without_a_fresh_kick_entry_are_not_counted(emu, guild, bot, cog):
    mod = emu.as_user(guild.users['mod'])
    await emu.as_user(guild.users['v1']).leave()                     # left on their own
    await mod.ban(guild.users['v2'], delete_message_seconds=0)        # banned, not kicked
    # Kicked, but the entry found is five seconds old by the time it is read.
    add_entry(guild, guild.users['mod'], KICK, guild.users['v3'], age=4.0)
    await emu.as_user(guild.users['v3']).leave()
    await emu.settle()

    assert count(cog, guild, guild.users['mod'], 'kick') == 0
    assert count(cog, guild, guild.users['mod'], 'ban') == 1
    # A removal without a fresh entry looks again while one could still land: a second and two
    # seconds after its first look, and as its window ends (on the first half-second mark after
    # it). The three removals share those reads (but the last where their windows end on either
    # side of a mark), and the ban its own.
    assert 1 <= len(audit_reads(emu, guild, KICK)) <= 6


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    mod = emu.as_user(guild.users['mod'])
    await mod.ban(emu.add_user('outsider'), delete_message_seconds=0)
    await mod.kick(guild.users['v1'])
    await emu.settle()

    assert len(audit_reads(emu, guild)) == 2
    if fault == 'refused':
        expected = [('WARNING', f'Missing permissions to check audit logs in guild {guild.id}')] * 2
    else:
        expected = [('ERROR', f'Error in ban monitoring: {BROKEN_TEXT}'),
                    ('ERROR', f'Error in kick monitoring: {BROKEN_TEXT}')]
    assert sorted(problems(logs)) == sorted(expected)
    assert count(cog, guild, guild.users['mod'], 'ban') == count(cog, guild, guild.users['mod'], 'kick') == 0


@pytest.mark.parametrize('guild', [{'enabled': False}], indirect=True)
async def test_protection_off_reads_nothing(emu, guild, bot, cog, logs):
    mod = emu.as_user(guild.users['mod'])
    await mod.ban(guild.users['v1'], delete_message_seconds=0)
    await mod.kick(guild.users['v2'])
    await emu.settle()
    assert audit_reads(emu, guild) == []
    assert problems(logs) == []
