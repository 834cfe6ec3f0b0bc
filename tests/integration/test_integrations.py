"""Integration monitor: fresh integration creations and updates counted per actor under the
shared "permissions_update" key."""

from __future__ import annotations

import pytest

from tests.integration.monitor_support import (
    BROKEN_TEXT, INTEGRATION_UPDATE, add_entry, age_audit_log, audit_reads, break_audit_log, count, problems,
    protected_guild, refuse_audit_log, removed,
)

INTEGRATION_CREATE = 80


guild = protected_guild()


def integration_reads(emu, guild):
    return audit_reads(emu, guild, INTEGRATION_CREATE) + audit_reads(emu, guild, INTEGRATION_UPDATE)


def integrations_updated(emu, guild):
    emu.world.dispatch('GUILD_INTEGRATIONS_UPDATE', {'guild_id': str(guild.id)})


async def test_each_fresh_creation_and_update_is_counted_once(emu, guild, bot, cog):
    mod = guild.users['mod']
    integ = await emu.as_user(mod).create_integration('Streamer')
    await emu.settle()
    assert count(cog, guild, mod, 'permissions_update') == 1

    # The next run reads the still fresh creation again, but counts only the update.
    await emu.as_user(mod).update_integration(integ['id'], enabled=False)
    await emu.settle()
    assert count(cog, guild, mod, 'permissions_update') == 2
    assert removed(emu, guild, mod) == []

    await emu.as_user(mod).update_integration(integ['id'], enabled=True)
    await emu.settle()
    assert count(cog, guild, mod, 'permissions_update') == 3
    assert len(removed(emu, guild, mod)) == 1


async def test_the_counter_is_shared_with_overwrite_changes(emu, guild, bot, cog):
    mod = guild.users['mod']
    await emu.as_user(mod).set_overwrite(guild.channels['general'], guild.users['alice'], deny=['send_messages'])
    await emu.settle()
    await emu.as_user(mod).create_integration('Streamer')
    add_entry(guild, mod, INTEGRATION_UPDATE, 1)
    await emu.settle()
    assert count(cog, guild, mod, 'permissions_update') == 3
    assert len(removed(emu, guild, mod)) == 1


async def test_deletions_and_old_entries_are_not_counted(emu, guild, bot, cog):
    mod = emu.as_user(guild.users['mod'])
    integ = await mod.create_integration('Streamer')
    await emu.settle()
    age_audit_log(guild, 10)
    await mod.delete_integration(integ['id'])
    await emu.settle()
    assert len(integration_reads(emu, guild)) == 4   # two runs, both actions each
    assert count(cog, guild, guild.users['mod'], 'permissions_update') == 1


@pytest.mark.parametrize('actor', ['owner', '@bot'])
async def test_a_fresh_entry_of_the_bot_or_an_authorised_member_is_passed_over(emu, guild, bot, cog, actor):
    mod = guild.users['mod']
    add_entry(guild, mod, INTEGRATION_CREATE, 1)
    add_entry(guild, mod, INTEGRATION_UPDATE, 1)
    uid = emu.bot_id if actor == '@bot' else guild.users[actor]
    await emu.as_user(uid).create_integration('Fine')
    await emu.settle()
    # Newest first, the allowed creation comes before the attacker's: both of the attacker's
    # entries are counted all the same, the allowed one is not.
    assert len(integration_reads(emu, guild)) == 2
    assert count(cog, guild, mod, 'permissions_update') == 2
    assert count(cog, guild, uid, 'permissions_update') == 0


@pytest.mark.parametrize('guild', [{'monitor_integrations': False}, {'enabled': False}], indirect=True)
async def test_switched_off_reads_nothing(emu, guild, bot, cog, logs):
    await emu.as_user(guild.users['mod']).create_integration('Streamer')
    await emu.settle()
    assert audit_reads(emu, guild) == [] and problems(logs) == []


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await emu.as_user(guild.users['mod']).create_integration('Streamer')
    await emu.settle()
    expected = (('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') if fault == 'refused'
                else ('ERROR', f'Error in integration update monitoring: {BROKEN_TEXT}'))
    # The first read fails and the run ends: the update read is not made.
    assert problems(logs) == [expected] and len(audit_reads(emu, guild)) == 1
