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


async def test_a_burst_is_read_twice_and_every_change_counted_once(emu, guild, bot, cog):
    mod, ch = emu.as_user(guild.users['mod']), guild.channels['general']
    await mod.set_overwrite(ch, guild.users['alice'], deny=SEND)
    await mod.set_overwrite(ch, guild.users['alice'], allow=SEND)
    await mod.set_overwrite(ch, guild.users['bob'], deny=SEND)
    await mod.delete_overwrite(ch, guild.users['bob'])
    await emu.settle()

    # Four channel updates within two seconds: the first is read at once, the other three by
    # one read when the cooldown ends; each change is counted once.
    assert len(overwrite_reads(emu, guild)) == 6
    assert count(cog, guild, guild.users['mod'], 'permissions_update') == 4
    assert len(removed(emu, guild, guild.users['mod'])) == 1
    assert list(cog._perm_audit_cooldowns) == [guild.id]


async def test_a_change_inside_the_cooldown_is_read_when_it_ends(emu, guild, bot, cog):
    mod = emu.as_user(guild.users['mod'])
    await mod.set_overwrite(guild.channels['memes'], guild.users['bob'], deny=SEND)
    await asyncio.sleep(0.1)
    stamp = cog._perm_audit_cooldowns[guild.id]
    # A rename costs no read and takes no turn of the cooldown.
    await mod.edit_channel(guild.channels['memes'], name='dank-memes')
    assert cog._perm_audit_cooldowns[guild.id] == stamp
    await mod.set_overwrite(guild.channels['general'], guild.users['alice'], deny=SEND)
    await emu.settle()

    # Read as if it came when the cooldown of the first change's read ended: one read of the
    # overwrite entries every two seconds at most.
    reads = overwrite_reads(emu, guild)
    assert len(reads) == 6
    assert 2.0 - 0.05 <= reads[3].at - reads[0].at < 3
    assert cog._perm_audit_cooldowns[guild.id] >= stamp + 2.0 - 0.05
    assert count(cog, guild, guild.users['mod'], 'permissions_update') == 2


async def test_guilds_do_not_throttle_each_other(emu, guild, bot, cog):
    mod = emu.as_user(guild.users['mod'])
    for g in (guild, guild.other):
        await mod.set_overwrite(g.channels['general'], g.users['alice'], deny=SEND)
    await emu.settle()
    for g in (guild, guild.other):
        assert count(cog, g, g.users['mod'], 'permissions_update') == 1
    assert sorted(cog._perm_audit_cooldowns) == sorted([guild.id, guild.other.id])


async def test_an_authorised_entry_in_between_is_passed_over(emu, guild, bot, cog):
    mod, owner = emu.as_user(guild.users['mod']), emu.as_user(guild.users['owner'])
    await mod.set_overwrite(guild.channels['memes'], guild.users['bob'], deny=SEND)
    await owner.set_overwrite(guild.channels['general'], guild.users['alice'], allow=SEND)
    await mod.set_overwrite(guild.channels['memes'], guild.users['bob'], allow=SEND)
    await emu.settle()
    # The owner's creation is the newest of its kind: the attacker's behind it is counted all
    # the same, and so is the attacker's update; the owner's change is no one's to count.
    assert count(cog, guild, guild.users['mod'], 'permissions_update') == 2
    assert count(cog, guild, guild.users['owner'], 'permissions_update') == 0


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


LOCKED = ['general', 'memes', 'announcements', 'lounge', 'help', 'mod-log']


def locked(guild, name):
    everyone = str(guild.id)
    return any(o['id'] == everyone and int(o['deny']) for o in guild.state.channels[guild.channels[name]]['permission_overwrites'])


# Six channels locked at once: every lock-out is read and counted, and the recovery after the
# punishment puts each channel's overwrites back.
@pytest.mark.parametrize('guild', [{'auto_recover': True}], indirect=True)
async def test_a_burst_of_lock_outs_is_counted_whole_and_reverted(emu, guild, bot, cog, logs):
    ok, _ = await cog.create_backup(bot.get_guild(guild.id))
    assert ok
    mod = emu.as_user(guild.users['mod'])
    for name in LOCKED:
        await mod.set_overwrite(guild.channels[name], guild.id, deny=SEND)
    await emu.settle(timeout=20)

    assert count(cog, guild, guild.users['mod'], 'permissions_update') == len(LOCKED)
    assert len(removed(emu, guild, guild.users['mod'])) == 1
    assert [name for name in LOCKED if locked(guild, name)] == []
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []


# A harmless rename half a second before each lock-out takes no turn of the cooldown: every
# lock-out is read.
async def test_a_rename_before_each_lock_out_hides_none(emu, guild, bot, cog):
    mod = emu.as_user(guild.users['mod'])
    for n, name in enumerate(LOCKED[:3]):
        await mod.edit_channel(guild.channels[name], name=f'{name}-{n}')
        await asyncio.sleep(0.5)
        await mod.set_overwrite(guild.channels[name], guild.id, deny=SEND)
        await asyncio.sleep(2.1)
    await emu.settle()
    assert count(cog, guild, guild.users['mod'], 'permissions_update') == 3
    assert len(removed(emu, guild, guild.users['mod'])) == 1
