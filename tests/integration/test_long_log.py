"""Attribution in a guild whose audit log is long: months of ordinary moderation behind a raid.
A search that walks back through that history (its event may be a replay) still finds the
raider's own entry as soon as it lands, takes no old ban whose unban it has not read for a new
one, and stops reading once its cog is unloaded or its guild left."""

from __future__ import annotations

import asyncio
import copy
import time

import pytest

from emulator.model import snowflake
from tests.integration.harness import DEFAULT_GUILD, until
from tests.integration.monitor_support import THRESHOLDS, add_entries, audit_reads, count

pytestmark = pytest.mark.protection(punishment='ban', auto_recover=False, thresholds=THRESHOLDS, whitelist=[])

DAY = 24 * 3600
YEAR = 365 * DAY
CHANNEL_DELETE, BAN, UNBAN = 12, 22, 23
BAN_ROUTE = ('PUT', '/guilds/{guild_id}/bans/{user_id}')
# Discord's limit on a guild's audit-log reads: five every five seconds.
AUDIT_LIMIT = (5, 5.0)
VICTIMS = [f'victim{i}' for i in range(4)]
SPARES = [f'spare{i}' for i in range(3)]


@pytest.fixture
def guild_spec(guild_spec, request):
    """The default guild, or the one a test passes as its parameter."""
    return getattr(request, 'param', guild_spec)


def long_log_spec():
    """The default guild with an attacker ('rogue', no role), four plain members, and three
    channels made a year ago."""
    guild = copy.deepcopy(DEFAULT_GUILD)
    guild['members'] += ['rogue', *VICTIMS]
    guild['channels'] += [{'name': name, 'age': YEAR} for name in SPARES]
    return guild


def spread(n, oldest, newest):
    """`n` ages from `oldest` to `newest` seconds ago, evenly apart."""
    return [oldest - (oldest - newest) * i / max(n - 1, 1) for i in range(n)]


def moderation_history(guild, action, n):
    """`n` entries of `action` by the moderator and the owner in turn, up to an hour ago, each
    naming a user or channel of its own: bans over the last forty days, channel deletions over
    the year since the spare channels were made (so that a walk back to a spare channel's id
    passes every one)."""
    oldest = 40 * DAY if action == BAN else YEAR - DAY
    staff = [guild.users['mod'], guild.users['owner']]
    return [(staff[i % 2], action, snowflake(time.time() - age - 1), age)
            for i, age in enumerate(spread(n, oldest, 3600))]


def punished_at(emu, guild, name):
    """When the bot's ban of the member reached Discord; None before."""
    path = f'/guilds/{guild.id}/bans/{guild.users[name]}'
    made = [r.at for r in emu.find_requests(*BAN_ROUTE) if r.path == path and r.status < 300]
    return made[0] if made else None


async def seconds_to_punish(emu, guild, name, since, limit):
    """Seconds from `since` to the bot's ban of the member, waiting for it until `limit` seconds
    after `since`; infinity when it has not come by then."""
    while punished_at(emu, guild, name) is None and time.time() < since + limit:
        await asyncio.sleep(0.05)
    at = punished_at(emu, guild, name)
    return float('inf') if at is None else at - since


def no_entry_line(action, target, guild):
    return ('DEBUG', f'AntiNuke: No {action} audit log entry names {target} in guild {guild.id}; not counted')


async def raid(emu, guild, action):
    """The raider's threshold of `action`, back to back: four members banned, four users who are
    no members banned by id ('ban by id': nothing dates their ban), or the three year-old channels
    deleted. Answers the ids of the users or channels."""
    rogue = emu.as_user(guild.users['rogue'])
    if action in ('ban', 'ban by id'):
        users = [guild.users[name] for name in VICTIMS] if action == 'ban' else \
            [emu.add_user(f'outsider{i}') for i in range(len(VICTIMS))]
        for uid in users:
            await rogue.ban(uid, delete_message_seconds=0)
        return users
    for name in SPARES:
        await rogue.delete_channel(guild.channels[name])
    return [guild.channels[name] for name in SPARES]


# ---- a late entry behind a long history --------------------------------------------------------

# The raider's entries land a moment after his events, while the log holds months of others'
# entries of the same action and its reads are limited as Discord limits them. A look that finds
# nothing newer walks back through that history (the event may be a replay); the walk does not
# keep his entry from being found once it lands: he is punished about as soon as in a guild whose
# log is short (the rows without history: five seconds for the bans, whose reads spend a window of
# the limit first, under two for the channels), counted for all he did, and none of his events
# goes uncounted; no stretch of the history is read twice. A member's ban is looked for back to
# their join only; a ban of a user who was no member, and a year-old channel's deletion, walk the
# whole history meanwhile.
@pytest.mark.parametrize('guild_spec', [long_log_spec()], indirect=True)
@pytest.mark.parametrize('action, history, late', [
    ('ban', 0, 1.5),
    ('ban', 3000, 1.5),
    ('ban', 20000, 2.0),
    ('ban by id', 3000, 1.5),
    ('channel_delete', 0, 1.5),
    ('channel_delete', 3000, 1.5),
])
async def test_a_late_entry_is_found_however_long_the_log(protected, emu, guild, bot, cog, logs,
                                                           action, history, late):
    key = 'channel_delete' if action == 'channel_delete' else 'ban'
    add_entries(guild, moderation_history(guild, BAN if key == 'ban' else CHANNEL_DELETE, history))
    emu.rate_limit(audit=AUDIT_LIMIT)
    emu.delay_audit(late, key)

    targets = await raid(emu, guild, action)
    assert await seconds_to_punish(emu, guild, 'rogue', time.time(), limit=8) < 8
    await emu.settle(timeout=40)
    assert count(cog, guild, guild.users['rogue'], key) == len(targets)
    assert [t for t in targets if no_entry_line(key, t, guild) in logs] == []
    # A stretch read back serves every search that walks it: no page is read twice.
    back = [(r.params['action_type'], r.params['before']) for r in audit_reads(emu, guild) if 'before' in r.params]
    assert len(back) == len(set(back))


# ---- an old ban lifted since -------------------------------------------------------------------

def whitelisted_mod(emu, guild):
    return [guild.users['mod']]


# Forty days ago the moderator banned four users by mistake and unbanned each a minute later;
# since then the log has gained three thousand bans and thousands of unbans of others. Now the
# raider bans the four again by id, each entry landing a moment late. The moderator's old bans are
# history however far back their unbans lie: none is taken for the raider's, who is counted for
# all four and punished, whether or not the moderator is exempt. Where the unbans since are more
# than a search reads back, what would show an old ban lifted is not read, and it is not taken
# either.
@pytest.mark.parametrize('guild_spec', [long_log_spec()], indirect=True)
@pytest.mark.parametrize('conf', [{}, {'whitelist': whitelisted_mod}], ids=['moderator-counted', 'moderator-exempt'])
@pytest.mark.parametrize('unbans', [2500, 5200])
async def test_an_old_ban_lifted_since_is_not_taken_for_a_new_one(protected, emu, guild, bot, cog, unbans):
    mod, owner = guild.users['mod'], guild.users['owner']
    users = [emu.add_user(f'v{i}') for i in range(4)]
    rows = []
    for i, uid in enumerate(users):
        rows += [(mod, BAN, uid, 40 * DAY - i), (mod, UNBAN, uid, 40 * DAY - 60 - i)]
    rows += [(owner, BAN, snowflake(time.time() - age - 1), age) for age in spread(3000, 40 * DAY - 3600, 3600)]
    rows += [(owner, UNBAN, snowflake(time.time() - age - 1), age) for age in spread(unbans, 40 * DAY - 3660, 3540)]
    add_entries(guild, rows)

    emu.delay_audit(1.5, 'ban')
    rogue = emu.as_user(guild.users['rogue'])
    for uid in users:
        await rogue.ban(uid, delete_message_seconds=0)
    await emu.settle(timeout=40)

    assert {name: count(cog, guild, guild.users[name], 'ban') for name in ('rogue', 'mod')} == {'rogue': 4, 'mod': 0}
    assert punished_at(emu, guild, 'rogue') is not None


# ---- a cog or guild let go ---------------------------------------------------------------------

async def bans_never_logged(emu, guild, n):
    """The moderator bans `n` users whose entries Discord does not write while the test runs."""
    emu.delay_audit(3600, 'ban', times=n)
    mod = emu.as_user(guild.users['mod'])
    for i in range(n):
        await mod.ban(emu.add_user(f'unlogged{i}'), delete_message_seconds=0)
    # Not waited for when settling: they land only after the test.
    emu.world.audit_pending -= n


async def reload(emu, guild, bot):
    await bot.reload_extension('qm_antinuke.antinuke')


async def leave_and_rejoin(emu, guild, bot):
    emu.world.dispatch('GUILD_DELETE', {'id': str(guild.id)})
    await until(lambda: bot.get_guild(guild.id) is None)
    emu.world.dispatch('GUILD_CREATE', emu.guild_create_payload(guild.state))
    await until(lambda: bot.get_guild(guild.id) is not None)


async def reads_stop(emu, guild, quiet, limit):
    """Seconds from now to the bot's last audit-log read before a silence of `quiet` seconds,
    waiting up to `limit` seconds for that silence; infinity when the reads go on."""
    start = time.time()
    while True:
        reads = audit_reads(emu, guild)
        last = max(reads[-1].at if reads else start, start)
        if time.time() - last >= quiet:
            return last - start
        if time.time() - start >= limit:
            return float('inf')
        await asyncio.sleep(0.05)


# Twenty bans whose entries never land start twenty searches, which walk back through five
# thousand old bans under Discord's limit; a second and a half later the extension is reloaded,
# or the bot leaves the guild and joins it again, and so three times over. A search whose cog is
# unloaded or whose guild was left reads no more: once the reads on their way then have gone out
# (a window of the limit, two where they spill over), the log falls quiet. A new raider's four
# bans, whose entries land at once, are then dealt with as fast as where nothing was left over (a
# hundredth of a second), and the reads made from his first ban on are his own (two): none of
# the old searches'.
@pytest.mark.parametrize('guild_spec', [long_log_spec()], indirect=True)
@pytest.mark.parametrize('let_go', [reload, leave_and_rejoin], ids=['reload', 'leave-and-rejoin'])
async def test_searches_let_go_read_no_more(protected, emu, guild, bot, let_go):
    add_entries(guild, moderation_history(guild, BAN, 5000))
    emu.rate_limit(audit=AUDIT_LIMIT)
    for _ in range(3):
        await bans_never_logged(emu, guild, 20)
        await asyncio.sleep(1.5)
        await let_go(emu, guild, bot)
    let_go_at, window = time.time(), AUDIT_LIMIT[1]
    stopped = await reads_stop(emu, guild, quiet=window, limit=3 * window + 1)
    since = [r for r in audit_reads(emu, guild) if r.at >= let_go_at]
    assert stopped < 2 * window + 1, f'{len(since)} reads since, {len([r for r in since if r.limited])} refused'

    start = time.time()
    await raid(emu, guild, 'ban')
    assert await seconds_to_punish(emu, guild, 'rogue', time.time(), limit=2) < 2
    # Over a whole window of the limit, which searches left reading would fill.
    await asyncio.sleep(max(0.0, start + window + 1 - time.time()))
    assert len([r for r in audit_reads(emu, guild) if r.at >= start]) <= 4
    assert count(bot.get_cog('AntiNuke'), guild, guild.users['rogue'], 'ban') == 4
