"""Attribution of channel, role, ban, kick and member-update events when several accounts act at
once: each event is counted for the account whose audit-log entry names its channel, role or
member, never for whoever acted last. An older entry about the same object, another change of the
same field, or a flood of others' entries in between never misleads it, and a revert leaves an
authorised change made since."""

from __future__ import annotations

import asyncio
import gc
import copy
import time
from datetime import datetime

import pytest

from emulator.builder import raid_spec
from emulator.model import asset_hash, perm_value, png_bytes
from tests.integration.harness import DEFAULT_GUILD, until
from tests.integration.monitor_support import THRESHOLDS, add_entry, age_audit_log, audit_reads, count, removed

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


# Each action once by alice, then once by mod with its entry written late. The event looks again
# while its entry could still land, and counts it for mod once it does. Alice's earlier entry,
# the newest of its action when mod's event is first handled, is never taken for mod's.
CASES = [
    ('channel_create', None, None),
    ('channel_delete', 'memes', 'general'),
    ('role_create', None, None),
    ('role_delete', 'Member', 'Moderator'),
    ('ban', None, None),
]


@pytest.mark.parametrize('delay', [0.5, 2.5])
@pytest.mark.parametrize('action, earlier, later', CASES)
async def test_an_entry_written_late(protected, emu, guild, bot, cog, logs, action, earlier, later, delay):
    alice, mod = guild.users['alice'], guild.users['mod']
    await act_once(emu, guild, 'alice', action, earlier)
    await emu.settle()
    reads = len(audit_reads(emu, guild))

    emu.delay_audit(delay, action, times=1)
    target = await act_once(emu, guild, 'mod', action, later)
    await emu.settle()

    assert count(cog, guild, alice, action) == 1
    assert count(cog, guild, mod, action) == 1
    assert no_entry_line(action, target, guild) not in logs
    # Looked at once, then again half a second later, a second after that, and so on; from the
    # second look on, nothing newer being the event's, once further back too (the event may be
    # a replayed one, its entry older than what the short reads hold).
    assert len(audit_reads(emu, guild)) - reads <= (2 if delay < 1 else 5)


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
async def test_a_burst_of_twenty_costs_a_read_an_event_at_most(protected, emu, guild, bot, cog):
    for n in range(20):
        await emu.as_user(guild.users['mod']).create_channel(f'spam-{n}')
    await emu.settle(timeout=30)
    assert count(cog, guild, guild.users['mod'], 'channel_create') == 20
    # What one run read serves the others: an event whose search began before a read was sent
    # waits for it instead of reading again.
    assert len(audit_reads(emu, guild, 10)) <= 20


# ---- the event's own entry ------------------------------------------------------------------
# An event's entry is the one that records this very change: by object, the newest entry naming
# it that is not older than the event; by field, the one that takes the field from the event's
# before to its after value. Its author decides whose the event is, and no other entry is
# credited for it.

DAY = 24 * 3600
KICK, BAN, UNBAN, OVERWRITE_CREATE, BOT_ADD = 20, 22, 23, 13, 28
NEVER = 1000  # a threshold out of reach, where another rule would otherwise cross first


def guild_with(members=(), channels=()):
    """The default guild with an attacker of its own ('rogue', no role), and more members and
    channels."""
    guild = copy.deepcopy(DEFAULT_GUILD)
    guild['members'] += ['rogue', *members]
    guild['channels'] += channels
    return guild


def nick(guild, name):
    return guild.state.members[guild.users[name]].get('nick') or None  # a removed nickname reads as "" or None


def timeout_left(guild, name):
    """Seconds until the member's timeout ends; 0 when not timed out."""
    until = guild.state.members[guild.users[name]].get('communication_disabled_until')
    return max(0.0, datetime.fromisoformat(until).timestamp() - time.time()) if until else 0.0


def perms(guild, role):
    return int(guild.state.roles[guild.roles[role]]['permissions'])


def punished(emu, guild, cog, name):
    """Whether the bot kicked, banned or quarantined the member."""
    uid = guild.users[name]
    return (bool(removed(emu, guild, uid)) or uid in banned_by_bot(emu, guild)
            or uid in cog.quarantined_users.get(guild.id, {}))


async def act(emu, guild, who, what, *args):
    """One change made by `who`, as a person would make it in the client."""
    actor = emu.as_user(guild.users[who])
    if what == 'nick':
        await actor.set_nick(guild.users[args[0]], args[1])
    elif what == 'timeout':  # seconds, or None to lift it
        await actor.timeout(guild.users[args[0]], args[1])
    elif what == 'rename':
        await actor.rename_guild(args[0])
    elif what == 'icon':
        await actor.set_guild_icon(args[0])
    elif what in ('grant', 'revoke'):
        role = guild.roles[args[0]]
        bits = perms(guild, args[0])
        bits = bits | perm_value(args[1]) if what == 'grant' else bits & ~perm_value(args[1])
        await actor.edit_role(role, permissions=bits)
    else:
        raise ValueError(what)


async def play(emu, guild, earlier, burst, pause):
    """The `earlier` changes, handled in full; then the `burst`, `pause` seconds apart, so that
    every change of it is made before the first is looked at."""
    for step in earlier:
        await act(emu, guild, *step)
    await emu.settle()
    for n, step in enumerate(burst):
        if n:
            await asyncio.sleep(pause)
        await act(emu, guild, *step)
    await emu.settle(timeout=20)


# -- by object --

async def owner_bans_again(emu, guild):
    """The moderator banned four users a day ago and the admin unbanned them since; now the
    owner bans them again."""
    users = [emu.add_user(f'returning{n}') for n in range(4)]
    for uid in users:
        add_entry(guild, guild.users['mod'], BAN, uid, age=DAY)
        add_entry(guild, guild.users['admin'], UNBAN, uid, age=DAY - 60)
    owner = emu.as_user(guild.users['owner'])
    for uid in users:
        await owner.ban(uid, delete_message_seconds=0)
    return [], []


async def owner_bans_again_soon(emu, guild):
    """The same forty seconds after the moderator's bans, with the owner's entries written two
    seconds late: the moderator's, the newest naming each user when the owner's events come, were
    lifted since, and are history."""
    users = [emu.add_user(f'returning{n}') for n in range(4)]
    for uid in users:
        add_entry(guild, guild.users['mod'], BAN, uid, age=40)
        add_entry(guild, guild.users['admin'], UNBAN, uid, age=35)
    emu.delay_audit(2.0, 'ban')
    owner = emu.as_user(guild.users['owner'])
    for uid in users:
        await owner.ban(uid, delete_message_seconds=0)
    return [], []


async def owner_adds_a_bot_back(emu, guild):
    """The moderator added a bot a day ago, which has left since; now the owner adds it back."""
    helper = emu.add_user('Helper', bot=True)
    add_entry(guild, guild.users['mod'], BOT_ADD, helper, age=DAY)
    await emu.as_user(guild.users['owner']).add_bot('Helper', bot_id=helper)
    return [helper], []


async def bot_bans_a_returning_attacker(emu, guild):
    """The moderator banned rogue a day ago and the admin unbanned him since; now rogue bans
    four users and the bot bans him for it."""
    add_entry(guild, guild.users['mod'], BAN, guild.users['rogue'], age=DAY)
    add_entry(guild, guild.users['admin'], UNBAN, guild.users['rogue'], age=DAY - 60)
    rogue = emu.as_user(guild.users['rogue'])
    for n in range(4):
        await rogue.ban(emu.add_user(f'victim-of-rogue{n}'), delete_message_seconds=0)
    return [], ['rogue']


# An older entry naming the same user or bot is history, not the event: the moderator who wrote
# it a day ago is neither counted nor punished for the owner's or the bot's new ban or bot.
@pytest.mark.parametrize('guild_spec', [guild_with(['dave'])], indirect=True)
@pytest.mark.parametrize('conf', [{'punishment': 'ban', 'auto_recover': False}])
@pytest.mark.parametrize('scenario, key', [
    (owner_bans_again, 'ban'), (owner_bans_again_soon, 'ban'), (owner_adds_a_bot_back, 'bot_add'),
    (bot_bans_a_returning_attacker, 'ban'),
], ids=['owner-rebans', 'owner-rebans-soon-entries-late', 'owner-readds-a-bot', 'punishment-ban-of-a-rebanned-member'])
async def test_an_older_entry_naming_the_same_object_is_not_the_events(protected, emu, guild, bot, cog, logs,
                                                                        scenario, key):
    kept, attackers = await scenario(emu, guild)
    await emu.settle(timeout=20)

    assert count(cog, guild, guild.users['mod'], key) == 0
    assert not punished(emu, guild, cog, 'mod')
    # The bots added back stay; the attackers of the scenario are dealt with.
    assert [uid for uid in kept if uid not in guild.state.members] == []
    assert [name for name in attackers if not punished(emu, guild, cog, name)] == []
    assert count(cog, guild, guild.users['owner'], key) == count(cog, guild, emu.bot_id, key) == 0


# -- by field --
# (earlier changes, the burst 0.2 s apart, the rule and its counts, who is punished, a field and
# what it must read once all is handled)
FIELD_CASES = {
    # The owner's event is hers: the attacker's change right after it is his own third, put back
    # to the owner's nickname.
    'owner-then-attacker': (
        [('rogue', 'nick', 'alice', 'one'), ('rogue', 'nick', 'bob', 'two')],
        [('owner', 'nick', 'carol', 'Owner set'), ('rogue', 'nick', 'carol', 'pwned')],
        'nickname_change', {'rogue': 3, 'owner': 0}, ['rogue'], (lambda g: nick(g, 'carol'), 'Owner set')),
    # The owner's clearing between the attacker's two is hers: his second "pwned" is his third
    # change, put back to none.
    'attacker-owner-attacker': (
        [('rogue', 'nick', 'alice', 'one')],
        [('rogue', 'nick', 'carol', 'pwned'), ('owner', 'nick', 'carol', None), ('rogue', 'nick', 'carol', 'pwned')],
        'nickname_change', {'rogue': 3, 'owner': 0}, ['rogue'], (lambda g: nick(g, 'carol'), None)),
    # The moderator lifting the attacker's timeout makes no new timeout: the moderator stays at
    # two, the attacker has one.
    'lift-after-attacker': (
        [('mod', 'timeout', 'alice', 600), ('mod', 'timeout', 'bob', 600)],
        [('rogue', 'timeout', 'carol', 600), ('mod', 'timeout', 'carol', None)],
        'mass_timeout', {'mod': 2, 'rogue': 1}, [], (lambda g: timeout_left(g, 'carol'), 0.0)),
    # The attacker lifting dave's timeout is no timeout of his; the owner's new one is hers and
    # stands.
    'owner-reapplies': (
        [('owner', 'timeout', 'dave', DAY), ('rogue', 'timeout', 'alice', 600), ('rogue', 'timeout', 'bob', 600)],
        [('rogue', 'timeout', 'dave', None), ('owner', 'timeout', 'dave', DAY)],
        'mass_timeout', {'rogue': 2, 'owner': 0}, [], (lambda g: timeout_left(g, 'dave') > 3600, True)),
}


@pytest.mark.parametrize('guild_spec', [guild_with(['dave'])], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
@pytest.mark.parametrize('case', list(FIELD_CASES))
async def test_a_member_edit_is_charged_to_the_entry_of_its_own_change(protected, emu, guild, bot, cog, logs, case):
    earlier, burst, key, counts, attackers, (read, expected) = FIELD_CASES[case]
    await play(emu, guild, earlier, burst, pause=0.2)

    assert {who: count(cog, guild, guild.users[who], key) for who in counts} == counts
    assert read(guild) == expected
    assert {who: punished(emu, guild, cog, who) for who in ('mod', 'rogue')} == {
        who: who in attackers for who in ('mod', 'rogue')}


# -- one entry, two rules --

# One edit that sets a nickname and applies a timeout is one audit-log entry with two changes:
# it counts once as a nickname change and once as a timeout. The third such edit crosses the
# timeout threshold, so its timeout is lifted and the attacker punished, even where the
# nickname threshold is out of reach. (The combined limit is raised so that only the two rules
# speak.)
@pytest.mark.parametrize('guild_spec', [guild_with(['dave'])], indirect=True)
@pytest.mark.parametrize('conf', [
    {'auto_recover': False, 'thresholds': {'multiple_actions': NEVER}},
    {'auto_recover': False, 'thresholds': {'multiple_actions': NEVER, 'nickname_change': 10}},
], ids=['nickname-threshold-3', 'nickname-threshold-10'])
async def test_one_edit_counts_once_for_each_rule_it_falls_under(protected, emu, guild, bot, cog, logs):
    nickname_rule = protected['thresholds']['nickname_change'] == 3
    rogue = emu.as_user(guild.users['rogue'])
    for victim in ('alice', 'bob', 'carol'):
        await rogue.edit_member(guild.users[victim], nick='pwned', timeout=600)
        await emu.settle()

    assert count(cog, guild, guild.users['rogue'], 'nickname_change') == 3
    assert count(cog, guild, guild.users['rogue'], 'mass_timeout') == 3
    assert [v for v in ('alice', 'bob', 'carol') if timeout_left(guild, v)] == ['alice', 'bob']
    assert nick(guild, 'carol') == (None if nickname_rule else 'pwned')
    assert len(removed(emu, guild, guild.users['rogue'])) == 1


# -- a revert leaves an authorised change made since --

def name_of(guild):
    return guild.state.data['name']


def icon_of(guild):
    return guild.state.data['icon']


def has_admin(guild, role):
    return bool(perms(guild, role) & perm_value('administrator'))


# (earlier changes, the attacker's change and what the owner did right after it, the pause
# between them, the attacker's rule and count, whether he is punished, the field as the owner
# left it)
REVERT_CASES = {
    'server-name': (
        [], [('rogue', 'rename', 'HACKED'), ('owner', 'rename', 'Official')], 0.3,
        'server_name_change', 1, False, (name_of, 'Official')),
    'server-icon': (
        [], [('rogue', 'icon', 'defaced'), ('owner', 'icon', 'hers')], 0.2,
        'server_name_change', 1, False, (icon_of, asset_hash(png_bytes('hers')))),
    'nickname': (
        [('rogue', 'nick', 'alice', 'one'), ('rogue', 'nick', 'bob', 'two')],
        [('rogue', 'nick', 'carol', 'pwned'), ('owner', 'nick', 'carol', 'Carol (staff)')], 0.2,
        'nickname_change', 3, True, (lambda g: nick(g, 'carol'), 'Carol (staff)')),
    'role-permissions': (
        [], [('rogue', 'grant', 'Member', 'administrator'), ('owner', 'revoke', 'Member', 'administrator'),
             ('owner', 'grant', 'Member', 'administrator')], 0.2,
        'admin_grant', 1, False, (lambda g: has_admin(g, 'Member'), True)),
    'timeout': (
        [('rogue', 'timeout', 'alice', 600), ('rogue', 'timeout', 'bob', 600)],
        [('rogue', 'timeout', 'dave', 600), ('owner', 'timeout', 'dave', DAY)], 0.2,
        'mass_timeout', 3, True, (lambda g: timeout_left(g, 'dave') > 3600, True)),
}


# The attacker's change is counted (and punished at the threshold) whatever came after it, but
# where the owner changed the same field after him, her value stands: the bot puts back only
# what still holds the attacker's change.
@pytest.mark.parametrize('guild_spec', [guild_with(['dave'])], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
@pytest.mark.parametrize('case', list(REVERT_CASES))
async def test_a_revert_leaves_an_authorised_change_made_since(protected, emu, guild, bot, cog, logs, case):
    earlier, burst, pause, key, counted, punishes, (read, expected) = REVERT_CASES[case]
    await play(emu, guild, earlier, burst, pause)

    assert read(guild) == expected
    assert count(cog, guild, guild.users['rogue'], key) == counted
    assert count(cog, guild, guild.users['owner'], key) == 0
    assert punished(emu, guild, cog, 'rogue') == punishes


# -- behind a flood --
# A raid cleared at once: a hundred and more fresh entries of someone else land right after the
# attacker's, so his lie deep in the log when his events are looked at. The search reads on
# behind the fresh entries until it has found them.

FLOOD = [f'raid{i:03d}' for i in range(110)]
LOCKS = [f'lock{i:03d}' for i in range(130)]
OPENED = ['general', 'memes', 'announcements', 'help']


def whitelisted_admin(emu, guild):
    return [guild.users['admin']]


# The moderator bans or kicks six members; at once a second account, or a whitelisted admin
# clearing a raid, bans (in one bulk request) or kicks a hundred and ten. The moderator is
# counted for all six and punished, and his bans are lifted again; the second account is
# counted for every one of its own.
@pytest.mark.parametrize('guild_spec', [guild_with(members=VICTIMS[:6] + FLOOD)], indirect=True)
@pytest.mark.parametrize('conf, flooder', [
    ({'auto_recover': True}, 'rogue'),
    ({'auto_recover': True, 'whitelist': whitelisted_admin}, 'admin'),
], ids=['second-account', 'whitelisted-admin'])
@pytest.mark.parametrize('action', ['ban', 'kick'])
async def test_an_attackers_removals_are_found_behind_a_flood(protected, emu, guild, bot, cog, logs, action, flooder):
    ok, _ = await cog.create_backup(bot.get_guild(guild.id))
    assert ok
    attacker, other = emu.as_user(guild.users['mod']), emu.as_user(guild.users[flooder])
    victims = [guild.users[v] for v in VICTIMS[:6]]
    for uid in victims:
        await (attacker.ban(uid) if action == 'ban' else attacker.kick(uid))
    if action == 'ban':
        await other.bulk_ban(guild.users[r] for r in FLOOD)
    else:
        for r in FLOOD:
            await other.kick(guild.users[r])
    await emu.settle(timeout=40)

    assert count(cog, guild, guild.users['mod'], action) == len(victims)
    assert len(removed(emu, guild, guild.users['mod'])) == 1
    if action == 'ban':
        assert [uid for uid in victims if uid in guild.state.bans] == []
    assert count(cog, guild, guild.users[flooder], action) == (len(FLOOD) if flooder == 'rogue' else 0)
    # Reading on costs a few reads an event, not a page for every entry behind.
    assert len(audit_reads(emu, guild, BAN if action == 'ban' else KICK)) <= 3 * (len(victims) + len(FLOOD))


async def admin_locks_the_server(emu, guild, open_channels):
    """The moderator opens the channels; at once a whitelisted admin locks a hundred and thirty."""
    await open_channels()
    admin = emu.as_user(guild.users['admin'])
    for name in LOCKS:
        await admin.set_overwrite(guild.channels[name], guild.id, deny=['send_messages'])


async def bot_quarantines_another_attacker(emu, guild, open_channels):
    """rogue bans four users, and the bot's first quarantine puts its new role's overwrite on
    every channel; the moderator opens the channels as that starts."""
    rogue = emu.as_user(guild.users['rogue'])
    for n in range(4):
        await rogue.ban(emu.add_user(f'victim-of-rogue{n}'), delete_message_seconds=0)
    await until(lambda: any(e['user_id'] == str(emu.bot_id) and e['action_type'] == OVERWRITE_CREATE
                            for e in guild.state.audit_log))
    await open_channels()


# The moderator opens four channels to @everyone (manage channels and roles); at once a hundred
# and more overwrite entries of others land behind his. All four are counted and he is punished.
@pytest.mark.parametrize('guild_spec', [guild_with(channels=LOCKS)], indirect=True)
@pytest.mark.parametrize('conf, flood', [
    ({'auto_recover': False, 'whitelist': whitelisted_admin}, admin_locks_the_server),
    ({'auto_recover': False, 'punishment': 'quarantine'}, bot_quarantines_another_attacker),
], ids=['admin-lockdown', 'quarantine-of-another-attacker'])
async def test_an_attackers_overwrites_are_found_behind_a_flood_of_others(protected, emu, guild, bot, cog, logs, flood):
    attacker = emu.as_user(guild.users['mod'])

    async def open_channels():
        for name in OPENED:
            await attacker.set_overwrite(guild.channels[name], guild.id, allow=['manage_channels', 'manage_roles'])

    await flood(emu, guild, open_channels)
    await emu.settle(timeout=30)

    assert count(cog, guild, guild.users['mod'], 'permissions_update') == len(OPENED)
    assert punished(emu, guild, cog, 'mod')
    # The admin's and the bot's own overwrites are no one's to count.
    assert count(cog, guild, guild.users['admin'], 'permissions_update') == 0
    assert count(cog, guild, emu.bot_id, 'permissions_update') == 0


# ---- in real time ----------------------------------------------------------------------------
# Events and entries come late, a read can stall, and what was read is let go.

LAG = 9.0  # seconds a lagging gateway, or a resumed session's replay, brings each event late


async def raid(emu, guild, who, action, n, pause=0.0):
    """`n` actions of one kind by `who`, `pause` seconds apart."""
    actor = emu.as_user(guild.users[who])
    for i in range(n):
        if i and pause:
            await asyncio.sleep(pause)
        if action == 'ban':
            await actor.ban(emu.add_user(f'{who}-victim{i}'), delete_message_seconds=0)
        elif action == 'channel_delete':
            await actor.delete_channel(guild.channels[f'spare{i}'])
        elif action == 'bot_add':
            await actor.add_bot(f'{who}-bot{i}')
        elif action == 'admin_grant':
            role = guild.roles[f'Spare{i}']
            await actor.edit_role(role, permissions=perms(guild, f'Spare{i}') | perm_value('administrator'))


def realtime_spec():
    guild = guild_with(channels=[f'spare{i}' for i in range(8)])
    # Below the bot's own role, so that it may edit them.
    guild['roles'][:0] = [{'name': f'Spare{i}'} for i in range(3)]
    return guild


# Every event of the raid reaches the bot nine seconds after Discord wrote its entry: each is
# still charged to its own entry, the raider punished and his bot removed.
@pytest.mark.parametrize('guild_spec', [realtime_spec()], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
@pytest.mark.parametrize('action, n', [('ban', 4), ('bot_add', 1), ('channel_delete', 3)])
async def test_a_late_event_finds_its_own_entry(protected, emu, guild, bot, cog, logs, action, n):
    emu.delay_events(LAG)
    await raid(emu, guild, 'rogue', action, n)
    await emu.settle(timeout=LAG + 20)

    assert count(cog, guild, guild.users['rogue'], action) == n
    assert punished(emu, guild, cog, 'rogue')
    if action == 'bot_add':
        assert [uid for uid, m in guild.state.members.items() if emu.world.users[uid].get('bot') and uid != emu.bot_id
                and 'rogue-bot' in emu.world.users[uid]['username']] == []


# Each entry lands 1.3 s after its event, while the raider acts every half second: every event
# waits for its own, the raider is punished and none of his grants stays.
@pytest.mark.parametrize('guild_spec', [realtime_spec()], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
@pytest.mark.parametrize('action, n, key', [
    ('ban', 8, 'ban'), ('channel_delete', 8, 'channel_delete'), ('admin_grant', 3, 'admin_grant')])
async def test_an_entry_that_lands_late_is_waited_for(protected, emu, guild, bot, cog, logs, action, n, key):
    emu.delay_audit(1.3, 'role_update' if action == 'admin_grant' else action)
    await raid(emu, guild, 'rogue', action, n, pause=0.5)
    await emu.settle(timeout=40)

    assert count(cog, guild, guild.users['rogue'], key) >= THRESHOLDS[key]
    assert punished(emu, guild, cog, 'rogue')
    if action == 'admin_grant':
        assert [f'Spare{i}' for i in range(n) if has_admin(guild, f'Spare{i}')] == []


# A read stalls for a minute; the raider's next bans are not held up by it: their searches wait
# a moment, read for themselves, and the raider is punished at once. (With Discord's rate-limit
# headers, which let discord.py send a guild's reads side by side once it knows their bucket.)
@pytest.mark.parametrize('guild_spec', [realtime_spec()], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
async def test_a_stalled_read_holds_up_no_other_event(protected, emu, guild, bot, cog, logs):
    emu.rate_limit(audit=(5, 5.0))
    await raid(emu, guild, 'rogue', 'ban', 1)
    await emu.settle()
    stall = emu.stall('GET', '/guilds/{guild_id}/audit-logs', 60)
    start = asyncio.get_running_loop().time()
    await raid(emu, guild, 'rogue', 'ban', 4, pause=0.2)
    await until(lambda: punished(emu, guild, cog, 'rogue'), timeout=15)
    assert asyncio.get_running_loop().time() - start < 6
    stall.release()
    await emu.settle(timeout=30)
    assert count(cog, guild, guild.users['rogue'], 'ban') == 5


# The owner set carol's nickname; the raider, at his threshold, removes it and at once sets the
# same nickname again. Both his changes are undone to the owner's value, which needs no edit, and
# he is punished.
@pytest.mark.parametrize('guild_spec', [guild_with(['dave'])], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
async def test_the_owners_nickname_survives_a_remove_and_reset(protected, emu, guild, bot, cog, logs):
    await play(emu, guild, [('owner', 'nick', 'carol', 'OwnerSet'), ('rogue', 'nick', 'alice', 'one'),
                            ('rogue', 'nick', 'bob', 'two')],
               [('rogue', 'nick', 'carol', None), ('rogue', 'nick', 'carol', 'OwnerSet')], pause=0.1)

    assert nick(guild, 'carol') == 'OwnerSet'
    carol = guild.users['carol']
    assert [r.json for r in emu.find_requests('PATCH', '/guilds/{guild_id}/members/{user_id}')
            if r.path.endswith(f'/{carol}')] == []
    assert count(cog, guild, guild.users['rogue'], 'nickname_change') == 4
    assert punished(emu, guild, cog, 'rogue')


# Before the raider renames alice three times, alice (or a moderator) set her nickname: the
# revert puts back that nickname, undoing the raider's changes only.
@pytest.mark.parametrize('guild_spec', [guild_with(['dave'])], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
@pytest.mark.parametrize('setter, value', [('alice', 'Ally'), ('mod', 'Alice (verified)')])
async def test_a_nickname_is_put_back_over_the_attackers_changes_only(protected, emu, guild, bot, cog, logs,
                                                                      setter, value):
    await act(emu, guild, setter, 'nick', 'alice', value)
    await emu.settle()
    await asyncio.sleep(2.5)
    await play(emu, guild, [], [('rogue', 'nick', 'alice', f'X{n}') for n in (1, 2, 3)], pause=0.4)

    assert nick(guild, 'alice') == value
    assert count(cog, guild, guild.users['rogue'], 'nickname_change') == 3
    assert count(cog, guild, guild.users[setter], 'nickname_change') == 1
    assert punished(emu, guild, cog, 'rogue')
    assert not punished(emu, guild, cog, setter)


# The raider's changes, his last at the threshold, and the owner's own change of the same field
# right after it, all made before the bot looks at the raider's last: the log read then holds
# nothing of the owner's. What the field holds now is hers, so nothing is put back, the line says
# who changed it, and the raider is counted and punished all the same.
OWNERS_AFTER_A_RUN = {
    'nickname': (
        [('rogue', 'nick', 'alice', f'X{n}') for n in (1, 2, 3)] + [('owner', 'nick', 'alice', 'Fixed by owner')],
        0.4, lambda g: nick(g, 'alice'), 'Fixed by owner', 'nickname_change', 3,
        lambda g: f'AntiNuke: Nickname of user {g.users["alice"]} in guild {g.id} was changed since by an '
                  'authorised member or the bot; left as it is'),
    'server-name': (
        [('rogue', 'rename', 'R1'), ('rogue', 'rename', 'R2'), ('owner', 'rename', 'Fixed by owner')],
        0.7, name_of, 'Fixed by owner', 'server_name_change', 2,
        lambda g: f"AntiNuke: Server name of guild {g.id} was changed since 'R2' by an authorised member or the "
                  'bot; left as it is'),
    'server-icon': (
        [('rogue', 'icon', 'I1'), ('rogue', 'icon', 'I2'), ('owner', 'icon', 'hers')],
        0.7, icon_of, asset_hash(png_bytes('hers')), 'server_name_change', 2,
        lambda g: f'AntiNuke: Server icon of guild {g.id} was changed since by an authorised member or the bot; '
                  'left as it is'),
}


@pytest.mark.parametrize('guild_spec', [guild_with(['dave'])], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False}])
@pytest.mark.parametrize('case', list(OWNERS_AFTER_A_RUN))
async def test_a_revert_leaves_the_owners_change_made_before_it_is_looked_at(protected, emu, guild, bot, cog, logs,
                                                                            case):
    burst, pause, read, expected, key, counted, line = OWNERS_AFTER_A_RUN[case]
    await play(emu, guild, [], burst, pause)

    assert read(guild) == expected
    assert [(r.path, r.json) for route in ('/guilds/{guild_id}', '/guilds/{guild_id}/members/{user_id}')
            for r in emu.find_requests('PATCH', route)] == []
    assert ('INFO', line(guild)) in logs
    assert count(cog, guild, guild.users['rogue'], key) == counted
    assert count(cog, guild, guild.users['owner'], key) == 0
    assert punished(emu, guild, cog, 'rogue')


# A gateway outage: a raider deletes four channels, another bans five members and a third adds a
# bot, and Discord replays every event 100 s later. Each is still charged to its own entry.
REPLAY_LAG = 100.0


@pytest.mark.parametrize('guild_spec', [guild_with(['raider2', 'raider3'], channels=[f'spare{i}' for i in range(4)])],
                         indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False, 'punishment': 'ban'}])
@pytest.mark.timeout(REPLAY_LAG + 60)
async def test_a_nuke_replayed_minutes_late_is_still_credited(protected, emu, guild, bot, cog, logs):
    emu.delay_events(REPLAY_LAG)
    await raid(emu, guild, 'rogue', 'channel_delete', 4)
    await raid(emu, guild, 'raider2', 'ban', 5)
    await raid(emu, guild, 'raider3', 'bot_add', 1)
    emu.delay_events(0)  # what the bot does about it reaches it as it happens, after the replay
    await asyncio.sleep(REPLAY_LAG)
    await emu.settle(timeout=40)

    assert [count(cog, guild, guild.users[name], key) for name, key in
            [('rogue', 'channel_delete'), ('raider2', 'ban'), ('raider3', 'bot_add')]] == [4, 5, 1]
    assert [name for name in ('rogue', 'raider2', 'raider3') if not punished(emu, guild, cog, name)] == []
    assert [uid for uid, m in guild.state.members.items()
            if emu.world.users[uid].get('bot') and 'raider3-bot' in emu.world.users[uid]['username']] == []
    assert [m for _, m in logs if any(f'No {key} audit log entry' in m for key in ('channel_delete', 'ban', 'bot_add'))] == []


# The same replay with the bans' entries written five minutes before their events come, past what
# the bot keeps of the log: the first event reads them back once, and the others find them held.
@pytest.mark.parametrize('guild_spec', [guild_with(['raider2'])], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False, 'punishment': 'ban'}])
async def test_a_replay_older_than_what_is_kept_reads_back_once(protected, emu, guild, bot, cog, logs):
    emu.delay_events(3.0)
    await raid(emu, guild, 'raider2', 'ban', 5, pause=0.5)
    emu.delay_events(0)
    age_audit_log(guild, 300)
    await emu.settle(timeout=30)

    assert count(cog, guild, guild.users['raider2'], 'ban') == 5
    assert punished(emu, guild, cog, 'raider2')
    back = [r.params['action_type'] for r in audit_reads(emu, guild) if 'before' in r.params]
    assert sorted(back) == [str(BAN), str(UNBAN)]


# -- what was read is let go --

def held_entries(emu, ids):
    """How many of the audit-log entries `ids` the bot holds, as the pages it read sent them (the
    emulator's own copies left out)."""
    gc.collect()
    own = {id(e) for g in emu.world.guilds.values() for e in g.audit_log} | {id(d['d']) for d in emu.dispatched}
    return sum(1 for o in gc.get_objects()
               if type(o) is dict and o.get('id') in ids and 'action_type' in o and id(o) not in own)


# An authorised admin bans 150 members: what the bot read of them goes once it is past its
# retention, with no further read, when the extension is unloaded, and when the bot leaves the
# guild.
@pytest.mark.parametrize('guild_spec', [guild_with(members=FLOOD[:30])], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': False, 'whitelist': whitelisted_admin}])
@pytest.mark.parametrize('release', ['retention', 'unload', 'guild left'])
async def test_what_was_read_is_let_go(protected, emu, guild, bot, cog, logs, release):
    admin = emu.as_user(guild.users['admin'])
    if release == 'retention':
        # Written 115 s ago: five seconds before their retention ends.
        old = {add_entry(guild, guild.users['admin'], BAN, emu.add_user(f'old{n}'), age=115)['id'] for n in range(150)}
        await admin.ban(guild.users[FLOOD[0]])
        await until(lambda: held_entries(emu, old) >= 5, timeout=10)
        await until(lambda: held_entries(emu, old) == 0, timeout=15)
        return
    await admin.bulk_ban(guild.users[r] for r in FLOOD[:30])
    await admin.bulk_ban(emu.add_user(f'outsider{n}') for n in range(120))
    await emu.settle(timeout=30)
    entries = {e['id'] for e in guild.state.audit_log}
    assert held_entries(emu, entries) >= 100
    if release == 'unload':
        await bot.unload_extension('qm_antinuke.antinuke')
    else:
        bot.dispatch('guild_remove', bot.get_guild(guild.id))
        await emu.settle()
    assert held_entries(emu, entries) == 0


# The bot knows what it made itself: the channels and roles a recovery makes again cost no read
# of the audit log, however many there are.
@pytest.mark.parametrize('guild_spec', [realtime_spec()], indirect=True)
@pytest.mark.parametrize('conf', [{'auto_recover': True, 'punishment': 'kick'}])
async def test_the_bots_own_creations_cost_no_read(protected, emu, guild, bot, cog, logs):
    ok, _ = await cog.create_backup(bot.get_guild(guild.id))
    assert ok
    mod = emu.as_user(guild.users['mod'])
    for i in range(3):
        await mod.delete_channel(guild.channels[f'spare{i}'])
    await mod.delete_role(guild.roles['Spare0'])
    await emu.settle(timeout=30)

    made = [r for r in emu.requests if r.method == 'POST' and r.route in ('/guilds/{guild_id}/channels', '/guilds/{guild_id}/roles')]
    assert len(made) == 4
    after = [r for r in audit_reads(emu, guild) if r.at >= made[0].at and 'user_id' not in r.params]
    assert after == []
    assert count(cog, guild, emu.bot_id, 'channel_create') == count(cog, guild, emu.bot_id, 'role_create') == 0
