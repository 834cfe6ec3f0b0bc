"""A bot in many busy guilds under Discord's global limit: every request of the bot waits for its
turn in one budget a little under that limit, punishments and reverts first, the guilds' audit-log
reads shared per guild and taking turns, so the bot meets no global 429 and a raid in any guild
is still read and stopped within seconds."""

from __future__ import annotations

import asyncio
import time
from typing import List

import pytest

from emulator import BuiltGuild
from emulator.life import OrdinaryLife, busy_guilds, members_of, name_in
from tests.integration.harness import until
from tests.integration.monitor_support import THRESHOLDS

BAN_ROUTE = ('PUT', '/guilds/{guild_id}/bans/{user_id}')
AUDIT_ROUTE = ('GET', '/guilds/{guild_id}/audit-logs')

GUILDS = 100
NICKS = 1.0            # each guild's members change their own nicknames once a second in all
LIFE = 15.0            # seconds of ordinary life before the raid


@pytest.fixture
def busy(request, emu, settings, monkeypatch) -> List[BuiltGuild]:
    """`request.param`: how many busy guilds, and the budget the host sets (None: the default)."""
    count, budget = request.param
    if budget is not None:
        monkeypatch.setenv('QM_ANTINUKE_REQUEST_BUDGET', str(budget))
    guilds = busy_guilds(emu, count)
    for g in guilds:
        settings(g.id, enabled=True, punishment='ban', auto_recover=False, log_channel_id=g.channels['mod-log'],
                 thresholds=THRESHOLDS, whitelist=members_of(g, 'member'))
    return guilds


@pytest.fixture
def guild(busy) -> BuiltGuild:
    """The guild a raider renames four members of (his threshold is three)."""
    return busy[len(busy) // 2]


def banned_at(emu, g: BuiltGuild, uid: int):
    path = f'/guilds/{g.id}/bans/{uid}'
    made = [r.at for r in emu.find_requests(*BAN_ROUTE) if r.path == path and r.status < 300]
    return made[0] if made else None


# A hundred guilds under the emulator's limits (the audit log 5 per 5 s a guild, other routes 5
# per s, 50 requests a second in all), whose whitelisted members change their own nicknames a
# hundred times a second in all: each change needs an audit-log read to learn its author. After
# fifteen seconds a raider renames four members of one guild 0.2 s apart. He is banned within 15 s
# of his first change, the two nicknames past his threshold are put back, the bot meets no more
# than one global 429 a second on average, and reads fewer times than the changes it reads for.
@pytest.mark.parametrize('busy', [(GUILDS, None)], indirect=True, ids=[f'{GUILDS}-guilds'])
@pytest.mark.timeout(120)
async def test_a_bot_in_many_busy_guilds_stays_under_the_global_limit_and_stops_a_raid(emu, busy, guild, bot, logs):
    emu.rate_limit(audit=(5, 5.0), default=(5, 1.0), global_per_second=50)
    life = OrdinaryLife(emu, busy, nicks=NICKS)
    living = asyncio.create_task(life.run())
    begun = time.time()
    try:
        await asyncio.sleep(LIFE)
        raider = emu.as_user(name_in(guild, 'raider')).in_guild(guild.id)
        victims = members_of(guild, 'leaver')[:4]
        first = time.time()
        for n, uid in enumerate(victims):
            if n:
                await asyncio.sleep(0.2)
            await raider.set_nick(uid, f'raided{n}')
        await until(lambda: banned_at(emu, guild, name_in(guild, 'raider')) is not None, timeout=25)
        assert banned_at(emu, guild, name_in(guild, 'raider')) - first < 15
        await until(lambda: not any(guild.state.members[uid].get('nick') for uid in victims[2:]), timeout=10)
    finally:
        life.stop()
        await living
    elapsed = time.time() - begun
    global_429s = len(emu.rate_limited('global'))
    assert global_429s <= elapsed, f'{global_429s} global 429s in {elapsed:.0f} s'
    reads = [r for r in emu.requests if (r.method, r.route) == AUDIT_ROUTE and r.at >= begun]
    assert len(reads) < life.reads_needed
    assert not [m for m in logs.messages('ERROR') if '429' in m]


# A global 429 (Discord's limit met, here by another process of the same bot) holds the requests
# of a busy bot for a second. The requests the HTTP client held back meanwhile go when it ends in
# their turns, not all at once: the bot meets no global 429 of its own after it.
@pytest.mark.parametrize('busy', [(60, None)], indirect=True, ids=['60-guilds'])
@pytest.mark.timeout(60)
async def test_the_requests_held_back_by_a_global_429_go_in_their_turns_after_it(emu, busy, bot):
    emu.rate_limit(audit=(5, 5.0), default=(5, 1.0), global_per_second=50)
    life = OrdinaryLife(emu, busy, nicks=NICKS * 3)
    living = asyncio.create_task(life.run())
    try:
        await asyncio.sleep(4)
        held = time.time()
        emu.fail('GET', AUDIT_ROUTE[1], 429, times=1, retry_after=1.0, is_global=True, via=True)
        await asyncio.sleep(5)
    finally:
        life.stop()
        await living
    assert not emu.rate_limited('global')


# ---- a host's own budget ------------------------------------------------------------------------

SMALL = 10             # guilds
OWN_BUDGET = 10        # requests a second the host allows the bot


async def rename_four(emu, g: BuiltGuild) -> float:
    """The raider of `g` renames four of its members 0.2 s apart; answers when he began."""
    raider = emu.as_user(name_in(g, 'raider')).in_guild(g.id)
    first = time.time()
    for n, uid in enumerate(members_of(g, 'leaver')[:4]):
        if n:
            await asyncio.sleep(0.2)
        await raider.set_nick(uid, f'raided{n}')
    return first


def most_in_a_second(times: List[float]) -> int:
    times = sorted(times)
    most, lo = 0, 0
    for hi, t in enumerate(times):
        while t - times[lo] >= 1.0:
            lo += 1
        most = max(most, hi - lo + 1)
    return most


# The host allows the bot ten requests a second (`QM_ANTINUKE_REQUEST_BUDGET`), with no rate limit
# in the way: ten guilds whose members rename themselves three times a second each would need
# thirty reads a second. The bot sends no more than it was allowed in any second (one more for a
# request that reached the emulator a moment late), and a raider who renames four members of one
# guild is still banned within a few rounds of the guilds' turns.
@pytest.mark.parametrize('busy', [(SMALL, OWN_BUDGET)], indirect=True, ids=[f'{OWN_BUDGET}-a-second'])
@pytest.mark.timeout(60)
async def test_a_host_sets_the_budget_of_the_bots_requests(emu, busy, guild, bot):
    life = OrdinaryLife(emu, busy, nicks=3.0)
    living = asyncio.create_task(life.run())
    begun = time.time()
    g = guild
    try:
        await asyncio.sleep(5)
        first = await rename_four(emu, g)
        await until(lambda: banned_at(emu, g, name_in(g, 'raider')) is not None, timeout=15)
        assert banned_at(emu, g, name_in(g, 'raider')) - first < 8
        await asyncio.sleep(2)
    finally:
        life.stop()
        await living
    assert most_in_a_second([r.at for r in emu.requests if r.at >= begun]) <= OWN_BUDGET + 1


# A host set the budget above what Discord allows the bot (45 against 20 a second). Each global
# 429 holds every request of the bot for as long as Discord asks, not only those the HTTP client
# had yet to send: the bot meets a few a second (those already on their way when the first comes
# back, at most five), not one for every request over the limit, and the raider is still banned.
@pytest.mark.parametrize('busy', [(30, None)], indirect=True, ids=['45-against-20'])
@pytest.mark.timeout(60)
async def test_a_global_429_holds_every_request_for_as_long_as_discord_asks(emu, busy, guild, bot):
    emu.rate_limit(audit=(1000, 1.0), default=(1000, 1.0), global_per_second=20)
    life = OrdinaryLife(emu, busy, nicks=3.0)
    living = asyncio.create_task(life.run())
    begun = time.time()
    g = guild
    try:
        await asyncio.sleep(5)
        await rename_four(emu, g)
        await until(lambda: banned_at(emu, g, name_in(g, 'raider')) is not None, timeout=20)
        await asyncio.sleep(2)
    finally:
        life.stop()
        await living
    elapsed = time.time() - begun
    global_429s = len(emu.rate_limited('global'))
    assert global_429s <= 5 * elapsed, f'{global_429s} global 429s in {elapsed:.0f} s'
