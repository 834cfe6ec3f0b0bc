"""The audit log's reads under a window of one request, a held event loop and a read that stalls: a
held loop spends no search's bound, a read the rate limit holds back serves every search waiting
for it, and a read that stalls holds up no search for long, its sender's included, nor any later
read."""

from __future__ import annotations

import asyncio
import time

import pytest

from tests.integration.harness import hold_loop_after, until
from tests.integration.monitor_support import THRESHOLDS, add_entries, audit_reads, count
# The guild of the reads back: an attacker of its own ('rogue') and five plain members.
from tests.integration.test_read_backs import VICTIMS, guild_spec, old_bans, other_moderation  # noqa: F401

pytestmark = pytest.mark.protection(punishment='ban', auto_recover=False, thresholds=THRESHOLDS, whitelist=[])

BAN_ROUTE = ('PUT', '/guilds/{guild_id}/bans/{user_id}')


def punished_at(emu, guild):
    """When the bot's ban of the raider reached Discord; None before."""
    path = f'/guilds/{guild.id}/bans/{guild.users["rogue"]}'
    made = [r.at for r in emu.find_requests(*BAN_ROUTE) if r.path == path and r.status < 300]
    return made[0] if made else None


def limited_reads(emu, guild):
    return [r for r in audit_reads(emu, guild) if r.limited]


# ---- a held loop ------------------------------------------------------------------------------

REPLAY = 20.0


# The audit log allows one read per `per` seconds. The raider bans four users who are no members,
# and the gateway replays those bans twenty seconds late; meanwhile a hundred and fifty entries of
# other moderation land after his, so every search must read back for his. A third of a second
# after the first replayed ban comes, the host holds the loop `hold` seconds. That time spends no
# search's bound: once the loop runs again the reads back go out (his bans, then the unbans that
# would show one lifted), and the raider is counted for all four and banned within four windows
# and two seconds.
@pytest.mark.parametrize('per, hold', [(2.0, 15.0), (2.0, 40.0), (5.0, 15.0), (5.0, 40.0)])
@pytest.mark.timeout(160)
async def test_a_held_loop_spends_no_searchs_bound(protected, emu, guild, bot, cog, per, hold):
    emu.rate_limit(audit=(1, per))
    emu.delay_events(REPLAY, 'GUILD_BAN_ADD')
    rogue = emu.as_user(guild.users['rogue'])
    for i in range(4):
        await rogue.ban(emu.add_user(f'outsider{i}'), delete_message_seconds=0)
    add_entries(guild, other_moderation(guild, 150))
    held = hold_loop_after(bot, 'on_member_ban', after=0.3, seconds=hold)

    await until(lambda: held, timeout=REPLAY + hold + 10)
    limit = 4 * per + 2
    await until(lambda: punished_at(emu, guild) is not None, timeout=limit + 1)
    assert punished_at(emu, guild) - held[0] < limit
    assert count(cog, guild, guild.users['rogue'], 'ban') == 4


# ---- a window of one request ------------------------------------------------------------------

# The audit log allows one read per `per` seconds, whose answer discord.py holds until the next
# window begins. The raider bans four members 0.2 s apart, and Discord writes each entry 1.5 s
# late (all by 2.3 s), in a short log or behind three thousand older bans. A read on its way that
# the limit holds back serves every search waiting for it, however long the limit holds it: the
# raider is banned two windows after his entries land, with a window to spare (within 4 x per + 1
# seconds of his first ban), counted for all four, and no read meets a 429.
@pytest.mark.parametrize('history', [0, 3000], ids=['short-log', 'long-log'])
@pytest.mark.parametrize('per', [2.0, 3.0, 5.0])
@pytest.mark.timeout(120)
async def test_one_held_read_serves_every_search_waiting_for_it(protected, emu, guild, bot, cog, per, history):
    add_entries(guild, old_bans(guild, history))
    emu.rate_limit(audit=(1, per))
    emu.delay_audit(1.5, 'ban')
    rogue = emu.as_user(guild.users['rogue'])
    first = time.time()
    for n, name in enumerate(VICTIMS[:4]):
        if n:
            await asyncio.sleep(0.2)
        await rogue.ban(guild.users[name], delete_message_seconds=0)

    limit = 4 * per + 1
    await until(lambda: punished_at(emu, guild) is not None, timeout=first + limit + 1 - time.time())
    assert punished_at(emu, guild) - first <= limit
    await emu.settle(timeout=60)
    assert count(cog, guild, guild.users['rogue'], 'ban') == 4
    assert limited_reads(emu, guild) == []


# ---- a read that stalls -----------------------------------------------------------------------

AUDIT_ROUTE = '/guilds/{guild_id}/audit-logs'


async def headers_known(emu, guild):
    """A member changes her own nickname and the read for it is answered: the guild's rate-limit
    headers are known to discord.py from then on."""
    await emu.as_user(guild.users['victim4']).set_nick(guild.users['victim4'], 'Quiet')
    await emu.settle(timeout=30)
    assert audit_reads(emu, guild)


async def raid(emu, guild):
    """The raider bans four members 0.2 s apart; Discord writes each entry 1.5 s late. Answers when
    he began."""
    emu.delay_audit(1.5, 'ban')
    rogue = emu.as_user(guild.users['rogue'])
    first = time.time()
    for n, name in enumerate(VICTIMS[:4]):
        if n:
            await asyncio.sleep(0.2)
        await rogue.ban(guild.users[name], delete_message_seconds=0)
    return first


async def banned_within(emu, guild, cog, stall, first, limit):
    """The raider is banned within `limit` seconds of his first ban, counted for all four; then the
    stalled read is answered (at once where it is never answered of itself) and nothing more comes
    of it."""
    try:
        await until(lambda: punished_at(emu, guild) is not None, timeout=first + limit + 1 - time.time())
        assert punished_at(emu, guild) - first <= limit
        assert limited_reads(emu, guild) == []
    finally:
        if stall.seconds is None:
            stall.release()
    await emu.settle(timeout=80)
    assert count(cog, guild, guild.users['rogue'], 'ban') == 4
    raider = f'/guilds/{guild.id}/bans/{guild.users["rogue"]}'
    assert [r.path for r in emu.find_requests(*BAN_ROUTE)].count(raider) == 1


# The audit log allows `audit` reads a window, and the guild's rate-limit headers are known. The
# read the raider's first ban sends stalls: Discord answers it 30 s late, or never. The search that
# sent it waits for it no longer than the others do: once it counts as stalled, that search goes on
# with the reads after it, which hold the raider's four entries, and he is banned within 12 s of his
# first ban (about 3.5 s with no stall).
@pytest.mark.parametrize('answer', [30.0, None], ids=['answered-late', 'never-answered'])
@pytest.mark.parametrize('audit', [(5, 5.0), (2, 4.0)], ids=['5per5', '2per4'])
@pytest.mark.timeout(120)
async def test_the_search_that_sent_a_stalled_read_waits_no_longer_than_the_others(
        protected, emu, guild, bot, cog, audit, answer):
    emu.rate_limit(audit=audit)
    await headers_known(emu, guild)
    stall = emu.stall('GET', AUDIT_ROUTE, answer)
    first = await raid(emu, guild)
    await banned_within(emu, guild, cog, stall, first, 12)


# The audit log allows one read per 2 s, and the guild's rate-limit headers are known. The read for
# a member's own nickname change stalls: Discord answers it 60 s late, or never. Once it counts as
# stalled it gives its request back, to the pacing and to discord.py's bucket, so a raid that
# begins 8 s later is read as in a quiet guild: the raider is banned within 20 s of his first ban
# (about 6 s with no stall).
@pytest.mark.parametrize('answer', [60.0, None], ids=['answered-late', 'never-answered'])
@pytest.mark.timeout(150)
async def test_a_stalled_read_gives_its_request_back(protected, emu, guild, bot, cog, answer):
    emu.rate_limit(audit=(1, 2.0))
    await headers_known(emu, guild)
    stall = emu.stall('GET', AUDIT_ROUTE, answer)
    await emu.as_user(guild.users['victim4']).set_nick(guild.users['victim4'], 'Still quiet')
    await until(lambda: stall.held == 1)
    await asyncio.sleep(8)
    first = await raid(emu, guild)
    await banned_within(emu, guild, cog, stall, first, 20)
