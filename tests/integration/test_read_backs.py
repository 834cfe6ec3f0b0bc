"""Reading a long log back, under any rate-limit window: a walk back goes on to its end whatever
the window's size, no search waits for a read back without a bound, no read-back task outlives
those waiting for it, and a shared read back that fails costs the run whose read it was at most."""

from __future__ import annotations

import asyncio
import contextvars
import copy
import time

import discord
import pytest

from emulator.model import snowflake
from tests.integration.harness import DEFAULT_GUILD, until
from tests.integration.monitor_support import THRESHOLDS, add_entries, audit_reads, count, removed

pytestmark = pytest.mark.protection(punishment='kick', auto_recover=False, thresholds=THRESHOLDS, whitelist=[])

DAY = 24 * 3600
BAN, KICK = 22, 20
AUDIT_ROUTE = '/guilds/{guild_id}/audit-logs'
VICTIMS = [f'victim{i}' for i in range(5)]


@pytest.fixture
def guild_spec():
    """The default guild with an attacker of its own ('rogue', no role) and five plain members."""
    guild = copy.deepcopy(DEFAULT_GUILD)
    guild['members'] += ['rogue', *VICTIMS]
    return guild


def old_bans(guild, n):
    """`n` bans by the moderator and the owner in turn over the forty days up to an hour ago,
    each of a user of its own."""
    staff = [guild.users['mod'], guild.users['owner']]
    return [(staff[i % 2], BAN, snowflake(time.time() - 41 * DAY) + i, 3600 + (40 * DAY - 3600) * i / n)
            for i in range(n)]


async def ban_never_logged(emu, guild):
    """The moderator bans a user who is no member; Discord does not write its entry while the test
    runs. Answers the user's id."""
    emu.delay_audit(3600, 'ban', times=1)
    uid = emu.add_user('unlogged')
    await emu.as_user(guild.users['mod']).ban(uid, delete_message_seconds=0)
    # Not waited for when settling: it lands only after the test.
    emu.world.audit_pending -= 1
    return uid


def not_counted(guild, uid):
    return ('DEBUG', f'AntiNuke: No ban audit log entry names {uid} in guild {guild.id}; not counted')


def reads_back(emu, guild):
    return [r.params['before'] for r in audit_reads(emu, guild, BAN) if 'before' in r.params]


# ---- a walk back under any window -------------------------------------------------------------

HISTORY = 1500   # fifteen pages
WINDOW = 2.0


# The log holds fifteen pages of older bans; a ban of a user who was no member (nothing dates it)
# is looked for back to the log's beginning, while its entry never lands. Whatever number of
# reads a window of the limit allows, the walk reads back at least once a window while no look is
# due, so it reads the whole log, each page once, and the search ends: nothing is left running.
@pytest.mark.parametrize('per_window', [1, 2, 3, 5])
@pytest.mark.timeout(150)
async def test_a_walk_back_ends_under_any_window(protected, emu, guild, bot, logs, per_window):
    add_entries(guild, old_bans(guild, HISTORY))
    emu.rate_limit(audit=(per_window, WINDOW))
    uid = await ban_never_logged(emu, guild)
    await emu.settle(timeout=110)

    assert not_counted(guild, uid) in logs
    back = reads_back(emu, guild)
    assert len(back) == len(set(back)) > HISTORY // 100
    assert emu.rate_limited() == []


def acquires_without_room(monkeypatch, bot):
    """Records each audit-log request that found its rate-limit bucket in discord.py with no
    request left for it, and so waited inside the client (its time, on the loop's clock)."""
    found, route = [], contextvars.ContextVar('route', default=None)
    request, acquire = bot.http.request, discord.http.Ratelimit.acquire

    async def routed(r, *args, **kwargs):
        route.set(r.path)
        return await request(r, *args, **kwargs)

    async def watched(self):
        if route.get() == AUDIT_ROUTE and self.remaining <= 0 and not self.is_expired():
            found.append(asyncio.get_running_loop().time())
        return await acquire(self)

    monkeypatch.setattr(bot.http, 'request', routed)
    monkeypatch.setattr(discord.http.Ratelimit, 'acquire', watched)
    return found


# Under a window of one request the walk's reads go to discord.py only once its bucket has a
# request for them. One that waited inside the client could be woken by a refresh that counts a
# window from before the window began (discord.py sleeps the reset it last saw, from whenever it
# starts, and then lets through what waits), and go out inside the window the next read opened,
# meeting a 429: after the host held the loop, or on a busy machine. The host holds the loop
# twenty seconds in the middle of the walk, past the event's last look; no read waits inside the
# client, and none meets a 429.
@pytest.mark.timeout(150)
async def test_no_read_waits_inside_the_client_for_a_window(protected, emu, guild, bot, logs, monkeypatch):
    add_entries(guild, old_bans(guild, HISTORY))
    emu.rate_limit(audit=(1, WINDOW))
    waited = acquires_without_room(monkeypatch, bot)
    asyncio.get_running_loop().call_later(12, time.sleep, 20)
    uid = await ban_never_logged(emu, guild)
    await emu.settle(timeout=110)

    assert not_counted(guild, uid) in logs
    assert (waited, emu.rate_limited()) == ([], [])


# The first read back stalls for ten minutes. Once its looks are over, the search waits for it a
# bounded time and ends; the read's answer, when it comes, is let go with nobody waiting.
@pytest.mark.timeout(120)
async def test_a_stalled_read_back_holds_its_search_a_bounded_time(protected, emu, guild, bot, logs):
    add_entries(guild, old_bans(guild, HISTORY))
    emu.rate_limit(audit=(5, WINDOW))
    stall = emu.stall('GET', AUDIT_ROUTE, 600, query={'before': None})
    uid = await ban_never_logged(emu, guild)
    await until(lambda: not_counted(guild, uid) in logs, timeout=60)
    stall.release()
    await emu.settle(timeout=30)


# ---- a failed read back -----------------------------------------------------------------------

def other_moderation(guild, n):
    """`n` kicks by the moderator of users of their own, made now: the newest page of the log."""
    return [(guild.users['mod'], KICK, snowflake(time.time()) + i, 0.0) for i in range(n)]


# The log holds three thousand older bans, read under Discord's limit. The raider bans five
# members (his threshold is four), and every event reaches the bot `lag` seconds late; meanwhile a
# hundred and fifty entries of other moderation land, so his bans lie behind the newest page (and,
# at 95 s, behind the time an event's entry is first looked for). The bot's first read back fails
# once with an error discord.py does not retry. That costs at most the event whose search sent
# it: the others read again for themselves, the raider is counted for four bans or more and
# punished, and the error is logged once at most.
@pytest.mark.parametrize('lag, status', [(3.0, 429), (3.0, 503), (95.0, 429)])
@pytest.mark.timeout(180)
async def test_a_failed_read_back_costs_its_own_event_at_most(protected, emu, guild, bot, cog, logs, lag, status):
    add_entries(guild, old_bans(guild, 3000))
    emu.rate_limit(audit=(5, 5.0))
    emu.fail('GET', AUDIT_ROUTE, status=status, times=1, query={'before': None})
    emu.delay_events(lag)
    rogue = emu.as_user(guild.users['rogue'])
    for name in VICTIMS:
        await rogue.ban(guild.users[name], delete_message_seconds=0)
    add_entries(guild, other_moderation(guild, 150))
    # What the bot does about it reaches it as it happens, after the replay.
    emu.delay_events(0)
    await asyncio.sleep(lag)
    await emu.settle(timeout=60)

    errors = [m for lvl, m in logs if lvl == 'ERROR' and m.startswith('Error in ban monitoring')]
    assert len(errors) <= 1
    assert count(cog, guild, guild.users['rogue'], 'ban') >= len(VICTIMS) - len(errors)
    assert len(removed(emu, guild, guild.users['rogue'])) == 1
