"""The audit log's reads under a window of one request and a held event loop: a held loop spends
no search's bound, and a read the rate limit holds back serves every search waiting for it."""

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
