"""Attribution of channel, role, ban, kick and member-update events when several accounts act at
once: each event is counted for the account whose audit-log entry names its channel, role or
member, never for whoever acted last."""

from __future__ import annotations

import asyncio
import copy

import pytest

from emulator.builder import raid_spec
from tests.integration.harness import DEFAULT_GUILD
from tests.integration.monitor_support import THRESHOLDS, audit_reads, count, removed

BAN_ROUTE = ('PUT', '/guilds/{guild_id}/bans/{user_id}')
ACTIONS = {'channel_create': 10, 'channel_delete': 12, 'role_create': 30, 'role_delete': 32, 'ban': 22}

pytestmark = pytest.mark.protection(punishment='kick', thresholds=THRESHOLDS, whitelist=[])


def banned_by_bot(emu, guild):
    return {int(r.path.rsplit('/', 1)[1]) for r in emu.find_requests(*BAN_ROUTE) if r.status < 300}


def no_entry_line(action, target, guild):
    return ('DEBUG', f'AntiNuke: No {action} audit log entry names {target} in guild {guild.id}; not counted')


# ---- twenty accounts at once ----------------------------------------------------------------

RAIDERS = 20
NAMES = [f'raider{i:02d}' for i in range(1, RAIDERS + 1)]


@pytest.fixture
def guild_spec(guild_spec, request):
    """The default guild, or the one a test passes as its parameter."""
    return getattr(request, 'param', guild_spec)


async def nuke(emu, guild, action, rounds, admin_turn):
    """Each raider acts once per round, the rounds back to back over about one second; the
    administrator acts once after round `admin_turn`."""
    outsiders = (emu.add_user(f'outsider{i}') for i in range(RAIDERS * rounds + 1))
    pause = 1.0 / (RAIDERS * rounds)

    async def act(who, channel):
        actor = emu.as_user(guild.users[who])
        if action == 'channel_delete':
            await actor.delete_channel(guild.channels[channel])
        elif action == 'role_create':
            await actor.create_role(f'{channel}-spam')
        else:
            await actor.ban(next(outsiders), delete_message_seconds=0)

    for n in range(1, rounds + 1):
        for name in NAMES:
            await act(name, f'{name}-{n}')
            await asyncio.sleep(pause)
        if n == admin_turn:
            await act('admin', 'general')
    await emu.settle(timeout=40)


@pytest.mark.parametrize('guild_spec', [raid_spec(RAIDERS, 5)], indirect=True)
@pytest.mark.parametrize('conf', [
    {'punishment': 'ban', 'auto_recover': False, 'whitelist': lambda emu, guild: [guild.users['admin']]},
    {'punishment': 'ban', 'auto_recover': False},
], ids=['admin-whitelisted', 'admin-below-threshold'])
@pytest.mark.parametrize('action, rounds', [('channel_delete', 5), ('role_create', 5), ('ban', 4)])
async def test_every_raider_is_counted_and_punished(protected, emu, guild, bot, cog, logs, action, rounds):
    raiders = [guild.users[n] for n in NAMES]
    admin = guild.users['admin']
    await nuke(emu, guild, action, rounds, admin_turn=2)

    # Each raider is counted for exactly their own actions; the administrator's one action in
    # the middle is counted for them alone, or not at all when whitelisted.
    assert {uid: count(cog, guild, uid, action) for uid in raiders} == {uid: rounds for uid in raiders}
    assert count(cog, guild, admin, action) == (0 if protected.get('whitelist') else 1)
    assert banned_by_bot(emu, guild) == set(raiders)
    # The bot's own bans of the raiders are not counted for anyone.
    assert count(cog, guild, emu.bot_id, 'ban') == 0
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []


# ---- one entry written late ----------------------------------------------------------------

async def act_once(emu, guild, who, action, target=None):
    """Carry out `action` as `who`; answers the id of the channel, role or user it concerns."""
    actor = emu.as_user(guild.users[who])
    if action == 'channel_create':
        return int((await actor.create_channel(target or f'made-by-{who}'))['id'])
    if action == 'channel_delete':
        await actor.delete_channel(guild.channels[target])
        return guild.channels[target]
    if action == 'role_create':
        return int((await actor.create_role(target or f'made-by-{who}'))['id'])
    if action == 'role_delete':
        await actor.delete_role(guild.roles[target])
        return guild.roles[target]
    uid = emu.add_user(target or f'banned-by-{who}')
    await actor.ban(uid, delete_message_seconds=0)
    return uid


# Each action once by alice, then once by mod with its entry written late. An entry that lands
# within the monitor's one-second second look is attributed to mod; one that lands later leaves
# the event uncounted. Alice's earlier entry, the newest of its action when mod's event is
# handled, is never taken for mod's.
CASES = [
    ('channel_create', None, None),
    ('channel_delete', 'memes', 'general'),
    ('role_create', None, None),
    ('role_delete', 'Member', 'Moderator'),
    ('ban', None, None),
]


@pytest.mark.parametrize('delay, found', [(0.5, True), (2.5, False)])
@pytest.mark.parametrize('action, earlier, later', CASES)
async def test_an_entry_written_late(protected, emu, guild, bot, cog, logs, action, earlier, later, delay, found):
    alice, mod = guild.users['alice'], guild.users['mod']
    await act_once(emu, guild, 'alice', action, earlier)
    await emu.settle()
    reads = len(audit_reads(emu, guild, ACTIONS[action]))

    emu.delay_audit(delay, action, times=1)
    target = await act_once(emu, guild, 'mod', action, later)
    await emu.settle()

    assert count(cog, guild, alice, action) == 1
    assert count(cog, guild, mod, action) == (1 if found else 0)
    assert (no_entry_line(action, target, guild) in logs) == (not found)
    # The newest five (the log holds fewer, so there is no further page), then once more a
    # second later.
    assert len(audit_reads(emu, guild, ACTIONS[action])) - reads == 2


# ---- a burst of member actions --------------------------------------------------------------

VICTIMS = [f'victim{i}' for i in range(1, 9)]


def member_burst_spec():
    """The default guild with a second would-be attacker (no role) and eight plain members."""
    guild = copy.deepcopy(DEFAULT_GUILD)
    guild['members'] += ['rogue', *VICTIMS]
    return guild


async def act_on_member(emu, guild, who, key, victim):
    actor = emu.as_user(guild.users[who])
    if key == 'mass_timeout':
        await actor.timeout(guild.users[victim], 600)
    elif key == 'nickname_change':
        await actor.set_nick(guild.users[victim], f'{who} was here')
    else:
        await actor.kick(guild.users[victim])


def untouched_by_the_bot(guild, key, victim):
    """Whether the attack on `victim` still stands: still timed out or renamed (a kick is not
    undone)."""
    member = guild.state.members.get(guild.users[victim])
    if key == 'mass_timeout':
        return member.get('communication_disabled_until') is not None
    if key == 'nickname_change':
        return bool(member.get('nick'))  # a removed nickname reads as "" or None
    return member is None


# One attacker acting on six members within one second, or two attackers taking turns on four
# members each: every action is counted for whoever made it, each attacker crosses the
# threshold and is punished, and from the threshold on the timeouts and nicknames are put back.
@pytest.mark.parametrize('guild_spec', [member_burst_spec()], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
@pytest.mark.parametrize('attackers, each', [(('mod',), 6), (('mod', 'rogue'), 4)], ids=['one', 'interleaved'])
@pytest.mark.parametrize('key', ['mass_timeout', 'nickname_change', 'kick'])
async def test_a_burst_of_member_actions_is_counted_whole(protected, emu, guild, bot, cog, logs, key, attackers, each):
    turns = [attackers[n % len(attackers)] for n in range(each * len(attackers))]
    for who, victim in zip(turns, VICTIMS):
        await act_on_member(emu, guild, who, key, victim)
        await asyncio.sleep(0.9 / len(turns))
    await emu.settle(timeout=20)

    threshold = THRESHOLDS[key]
    assert {who: count(cog, guild, guild.users[who], key) for who in attackers} == {who: each for who in attackers}
    assert all(len(removed(emu, guild, guild.users[who])) == 1 for who in attackers)
    # The bot's own lifts, reverts and kicks are no one's actions.
    assert count(cog, guild, emu.bot_id, key) == 0
    standing = [v for v in VICTIMS[:len(turns)] if untouched_by_the_bot(guild, key, v)]
    assert len(standing) == (len(turns) if key == 'kick' else len(attackers) * (threshold - 1))
    # No monitor failed. (Crossings after an attacker was already removed hand the executor a
    # plain user, which it reports as an error of its own.)
    assert [m for lvl, m in logs if lvl == 'ERROR' and m.startswith('Error in ')] == []


# ---- one rule for every monitor -------------------------------------------------------------
# Each monitor finds its own event's entry, passes over the bot's and exempt members' entries,
# and counts each entry once, however many runs read it. With thresholds out of reach, the
# counts alone show it.

OUT_OF_REACH = {key: 1000 for key in THRESHOLDS}
SEND = ['send_messages']
# Permissions no monitor treats as dangerous, one per action, so each edit leaves its role a
# permission set of its own.
PLAIN_BITS = [1 << b for b in (0, 6, 9, 10, 11, 14, 15, 16, 18, 19)]


def rule_spec():
    guild = copy.deepcopy(DEFAULT_GUILD)
    guild['members'] += ['rogue', *VICTIMS]
    guild['roles'] += [{'name': f'Spare{i}'} for i in range(10)]
    return guild


async def act_as(emu, guild, who, monitor, n):
    """The `n`-th action of a sequence, made by `who` ('@bot' for the bot itself)."""
    actor = emu.as_user(emu.bot_id if who == '@bot' else guild.users[who])
    if monitor == 'role_update':
        await actor.edit_role(guild.roles[f'Spare{n}'], permissions=PLAIN_BITS[n])
    elif monitor == 'server_name':
        await actor.rename_guild(f'{who}-{n}')
    elif monitor == 'bot_add':
        await actor.add_bot(f'{who}-bot{n}')
    elif monitor == 'webhook':
        await actor.create_webhook(guild.channels['general'], name=f'{who}-{n}')
    elif monitor == 'overwrite':
        await actor.set_overwrite(guild.channels['memes'], guild.users[VICTIMS[n]], deny=SEND)
    elif monitor == 'invite':
        await actor.create_invite(guild.channels['general'])
    else:
        await actor.create_integration(f'{who}-{n}')


RULE_KEYS = {'role_update': 'permissions_update', 'server_name': 'server_name_change', 'bot_add': 'bot_add',
             'webhook': 'webhook_create', 'overwrite': 'permissions_update', 'invite': 'invite_create',
             'integration': 'permissions_update'}

SEQUENCES = {
    # one member as fast as the emulator lets them
    'burst': ['mod'] * 6,
    # two members at once, taking turns
    'interleaved': ['mod', 'rogue'] * 4,
    # the owner's entry and the bot's own between an attacker's two
    'exempt between': ['mod', 'owner', '@bot', 'mod'],
}


@pytest.mark.parametrize('guild_spec', [rule_spec()], indirect=True)
@pytest.mark.parametrize('conf', [{'thresholds': OUT_OF_REACH, 'auto_recover': False}])
@pytest.mark.parametrize('sequence', list(SEQUENCES))
@pytest.mark.parametrize('monitor', list(RULE_KEYS))
async def test_each_entry_counts_once_for_its_own_author(protected, emu, guild, bot, cog, logs, monitor, sequence):
    original_name = guild.state.data['name']
    turns = SEQUENCES[sequence]
    for n, who in enumerate(turns):
        await act_as(emu, guild, who, monitor, n)
    await emu.settle(timeout=30)

    key = RULE_KEYS[monitor]
    expected = {who: (turns.count(who) if who in ('mod', 'rogue') else 0) for who in set(turns)}
    assert {who: count(cog, guild, emu.bot_id if who == '@bot' else guild.users[who], key)
            for who in set(turns)} == expected
    if monitor == 'server_name':
        # The attackers' last renames are undone, back to the name before the first of them: the
        # owner's or the bot's, or the original.
        allowed = [n for n, who in enumerate(turns) if who not in ('mod', 'rogue')]
        assert guild.state.data['name'] == (f'{turns[allowed[-1]]}-{allowed[-1]}' if allowed else original_name)
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []


@pytest.mark.parametrize('guild_spec', [rule_spec()], indirect=True)
@pytest.mark.parametrize('conf', [{'thresholds': OUT_OF_REACH, 'auto_recover': False}])
async def test_a_burst_of_twenty_costs_a_few_reads_an_event(protected, emu, guild, bot, cog):
    for n in range(20):
        await emu.as_user(guild.users['mod']).create_channel(f'spam-{n}')
    await emu.settle(timeout=30)
    assert count(cog, guild, guild.users['mod'], 'channel_create') == 20
    # The newest five, and the newest hundred where those five were all others' entries.
    assert len(audit_reads(emu, guild, 10)) <= 2 * 20
