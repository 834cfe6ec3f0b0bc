"""Webhook monitor: webhook floods are counted per creator; past the threshold the creator's
webhooks in the event's channel are deleted and reported, and the creator is punished."""

from __future__ import annotations

import pytest

from tests.integration.monitor_support import (
    BROKEN_TEXT, age_audit_log, audit_reads, break_audit_log, count, notices, problems, protected_guild,
    refuse_audit_log, removed,
)

TITLE = '<a:94843fireball:1415550664897069226> AntiNuke: Suspicious Webhook Removed'
REASON = 'AntiNuke: Unauthorized webhook creation'
WEBHOOK_CREATE = 50


@pytest.fixture
def guild_spec(guild_spec):
    guild_spec['webhooks'] = [
        {'channel': 'general', 'name': 'Old', 'by': 'mod'},
        {'channel': 'general', 'name': 'Owners', 'by': 'owner'},
        {'channel': 'memes', 'name': 'Elsewhere', 'by': 'mod'},
    ]
    return guild_spec


guild = protected_guild()


def deletions(emu, status=None):
    return [r for r in emu.find_requests('DELETE', '/webhooks/{webhook_id}') if status is None or r.status == status]


def deleted_ids(emu):
    return [int(r.path.rsplit('/', 1)[1]) for r in deletions(emu) if r.status == 204]


def reported_names(emu, guild):
    return [n['description'].split("'")[1] for n in notices(emu, guild, TITLE)]


async def test_a_webhook_flood_removes_the_creators_webhooks_in_the_channel(emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    attacker = emu.as_user(mod)
    new = [int((await attacker.create_webhook(guild.channels['general'], name=f'Spam{i}'))['id']) for i in (1, 2, 3)]
    await emu.settle()

    # Every webhook of the attacker in #general goes, however old; others stay.
    mine = {guild.webhooks['Old'], *new}
    assert sorted(deleted_ids(emu)) == sorted(mine)
    assert all(r.reason == REASON for r in deletions(emu))
    assert set(guild.state.webhooks) == {guild.webhooks['Owners'], guild.webhooks['Elsewhere']}
    # However many runs see the crossing, each deletion is reported once.
    assert sorted(reported_names(emu, guild)) == ['Old', 'Spam1', 'Spam2', 'Spam3']
    first = notices(emu, guild, TITLE)[0]
    assert first['title'] == TITLE and first['color'] == 0xE67E22
    assert first['description'].endswith(f"' created by unauthorized user <@{mod}> has been deleted.")
    assert not any('webhook creation monitoring' in m for _, m in logs)
    # Each creation once, however many runs read it.
    assert count(cog, guild, mod, 'webhook_create') == 3
    assert len(removed(emu, guild, mod)) == 1


@pytest.mark.parametrize('guild', [{'thresholds': {'webhook_create': 1}}], indirect=True)
@pytest.mark.parametrize('status', [403, 404])
async def test_a_failed_deletion(emu, guild, bot, cog, logs, status):
    emu.fail('DELETE', '/webhooks/{webhook_id}', status=status, times=1,
             body={'message': 'Missing Permissions', 'code': 50013} if status == 403 else {'message': 'Unknown Webhook', 'code': 10015})
    mod = guild.users['mod']
    spam = int((await emu.as_user(mod).create_webhook(guild.channels['general'], name='Spam'))['id'])
    await emu.settle()

    attempts = deletions(emu)
    assert attempts[0].path.endswith(f'/{guild.webhooks["Old"]}') and attempts[0].status == status
    if status == 403:
        # A refusal ends the clean-up; the creator is punished all the same.
        assert ('WARNING', f'Failed to delete suspicious webhook in channel {guild.channels["general"]}') in problems(logs)
        assert len(attempts) == 1 and notices(emu, guild, TITLE) == []
    else:
        # A webhook already gone is skipped without a report; the clean-up goes on.
        assert attempts[1].path.endswith(f'/{spam}') and attempts[1].status == 204
        assert reported_names(emu, guild)[0] == 'Spam'
        for name, wid in (('Old', guild.webhooks['Old']), ('Spam', spam)):
            assert reported_names(emu, guild).count(name) == deleted_ids(emu).count(wid)
        assert not any('webhook creation monitoring' in m for _, m in logs)
    assert len(removed(emu, guild, mod)) == 1


@pytest.mark.parametrize('guild', [{'thresholds': {'webhook_create': 1}}], indirect=True)
async def test_creations_ten_seconds_old_are_not_counted(emu, guild, bot, cog):
    age_audit_log(guild, 10)
    await emu.as_user(guild.users['mod']).delete_webhook(guild.webhooks['Elsewhere'])
    await emu.settle()
    assert len(audit_reads(emu, guild, WEBHOOK_CREATE)) == 1
    assert count(cog, guild, guild.users['mod'], 'webhook_create') == 0 and deletions(emu) == []


async def test_an_authorised_creator_ends_the_run(emu, guild, bot, cog):
    owner = emu.as_user(guild.users['owner'])
    for i in range(3):
        await owner.create_webhook(guild.channels['general'], name=f'Ok{i}')
    await emu.settle()
    # The owner's entries are the newest: the attacker's older fresh ones are not reached.
    assert count(cog, guild, guild.users['owner'], 'webhook_create') == 0
    assert count(cog, guild, guild.users['mod'], 'webhook_create') == 0
    assert deletions(emu) == []


@pytest.mark.parametrize('guild', [{'monitor_webhooks': False}, {'enabled': False}], indirect=True)
async def test_switched_off_reads_nothing(emu, guild, bot, cog, logs):
    for i in range(3):
        await emu.as_user(guild.users['mod']).create_webhook(guild.channels['general'], name=f'Spam{i}')
    await emu.settle()
    assert audit_reads(emu, guild, WEBHOOK_CREATE) == [] and deletions(emu) == [] and problems(logs) == []


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await emu.as_user(guild.users['mod']).create_webhook(guild.channels['general'])
    await emu.settle()
    expected = (('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') if fault == 'refused'
                else ('ERROR', f'Error in webhook creation monitoring: {BROKEN_TEXT}'))
    assert problems(logs) == [expected]
    assert count(cog, guild, guild.users['mod'], 'webhook_create') == 0


async def test_two_members_flooding_at_once_are_each_counted_and_punished(emu, guild, bot, cog, logs):
    mod, alice = guild.users['mod'], guild.users['alice']
    made = {mod: [], alice: []}
    for n in range(3):
        for who in (mod, alice):
            channel = guild.channels['general' if who == mod else 'memes']
            made[who].append(int((await emu.as_user(who).create_webhook(channel, name=f'{who}-{n}'))['id']))
    await emu.settle()

    for who in (mod, alice):
        assert count(cog, guild, who, 'webhook_create') == 3
        assert len(removed(emu, guild, who)) == 1
        assert not set(made[who]) & set(guild.state.webhooks)
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []


async def test_a_webhook_edited_twice_is_one_creation(emu, guild, bot, cog):
    mod = guild.users['mod']
    hook = await emu.as_user(mod).create_webhook(guild.channels['general'], name='Spam')
    g = guild.state
    for name in ('Spam 2', 'Spam 3'):
        emu.world.edit_webhook(g, mod, hook['id'], {'name': name})
    await emu.settle()
    # Three events read the one creation: it is counted once, below the threshold of 3.
    assert count(cog, guild, mod, 'webhook_create') == 1
    assert deletions(emu) == [] and removed(emu, guild, mod) == []
