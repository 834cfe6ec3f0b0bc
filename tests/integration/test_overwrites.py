"""Channel-permission monitor: overwrite changes counted per actor behind a per-guild
cooldown of two seconds."""

from __future__ import annotations

import asyncio
import json

import pytest

from tests.integration.monitor_support import (
    BROKEN_TEXT, audit_reads, break_audit_log, count, problems, protect, refuse_audit_log, removed,
)

SEND = ['send_messages']
OVERWRITE_ACTIONS = (13, 14, 15)


@pytest.fixture
def guild(emu, guild_spec, settings, request):
    g = emu.build_guild(guild_spec)
    other = json.loads(json.dumps(guild_spec))
    other['name'] = 'Second Community'
    g.other = emu.build_guild(other)
    for built in (g, g.other):
        protect(settings, built, **getattr(request, 'param', {}))
    return g


def overwrite_reads(emu, guild):
    return [r for a in OVERWRITE_ACTIONS for r in audit_reads(emu, guild, a)]


async def test_one_run_counts_create_update_and_delete(emu, guild, bot, cog):
    mod, ch = emu.as_user(guild.users['mod']), guild.channels['general']
    await mod.set_overwrite(ch, guild.users['alice'], deny=SEND)
    await mod.set_overwrite(ch, guild.users['alice'], allow=SEND)
    await mod.set_overwrite(ch, guild.users['bob'], deny=SEND)
    await mod.delete_overwrite(ch, guild.users['bob'])
    await emu.settle()

    # Four channel updates within two seconds: only the first is examined, and its three
    # reads find the newest creation, update and deletion.
    assert len(overwrite_reads(emu, guild)) == 3
    assert count(cog, guild, guild.users['mod'], 'permissions_update') == 3
    assert len(removed(emu, guild, guild.users['mod'])) == 1
    assert list(cog._perm_audit_cooldowns) == [guild.id]


async def test_cooldown_counts_from_the_last_update_that_passed(emu, guild, bot, cog):
    mod = emu.as_user(guild.users['mod'])
    await mod.edit_channel(guild.channels['memes'], name='dank-memes')    # stamps, no overwrite change
    await emu.settle()
    assert overwrite_reads(emu, guild) == []
    stamp = cog._perm_audit_cooldowns[guild.id]

    await mod.set_overwrite(guild.channels['general'], guild.users['alice'], deny=SEND)   # < 2 s later: dropped
    await emu.settle()
    assert overwrite_reads(emu, guild) == [] and cog._perm_audit_cooldowns[guild.id] == stamp

    await asyncio.sleep(max(0.0, stamp + 2.05 - asyncio.get_running_loop().time()))
    await mod.set_overwrite(guild.channels['general'], guild.users['bob'], deny=SEND)
    await emu.settle()
    assert len(overwrite_reads(emu, guild)) == 3
    assert count(cog, guild, guild.users['mod'], 'permissions_update') == 1


async def test_guilds_do_not_throttle_each_other(emu, guild, bot, cog):
    mod = emu.as_user(guild.users['mod'])
    for g in (guild, guild.other):
        await mod.set_overwrite(g.channels['general'], g.users['alice'], deny=SEND)
    await emu.settle()
    for g in (guild, guild.other):
        assert count(cog, g, g.users['mod'], 'permissions_update') == 1
    assert sorted(cog._perm_audit_cooldowns) == sorted([guild.id, guild.other.id])


async def test_a_fresh_authorised_entry_ends_the_run(emu, guild, bot, cog):
    mod, owner = emu.as_user(guild.users['mod']), emu.as_user(guild.users['owner'])
    await mod.set_overwrite(guild.channels['memes'], guild.users['bob'], deny=SEND)
    await owner.set_overwrite(guild.channels['general'], guild.users['alice'], allow=SEND)
    await mod.set_overwrite(guild.channels['memes'], guild.users['bob'], allow=SEND)
    await emu.settle()
    # The newest creation is the owner's: the run ends before the attacker's update is read.
    assert len(overwrite_reads(emu, guild)) == 1
    assert count(cog, guild, guild.users['mod'], 'permissions_update') == 0


@pytest.mark.parametrize('guild', [{'enabled': False}], indirect=True)
async def test_protection_off_neither_stamps_nor_reads(emu, guild, bot, cog, logs):
    await emu.as_user(guild.users['mod']).set_overwrite(guild.channels['general'], guild.users['alice'], deny=SEND)
    await emu.settle()
    assert dict(cog._perm_audit_cooldowns) == {} and audit_reads(emu, guild) == [] and problems(logs) == []


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await emu.as_user(guild.users['mod']).set_overwrite(guild.channels['general'], guild.users['alice'], deny=SEND)
    await emu.settle()
    expected = (('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') if fault == 'refused'
                else ('ERROR', f'Error in channel permission monitoring: {BROKEN_TEXT}'))
    # The first read fails and the run ends: the later reads are not made.
    assert problems(logs) == [expected] and len(audit_reads(emu, guild)) == 1
