"""Invite monitor: an invite by an author in the middle of an attack (suspicion score from the
action store) or past the invite threshold is deleted and reported; high scores and the
threshold get the author punished."""

from __future__ import annotations

import json
import time

import pytest

from tests.integration.monitor_support import (
    BROKEN_TEXT, audit_reads, break_audit_log, count, notices, problems, protected_guild, refuse_audit_log, removed,
)

INVITE_CREATE = 40
FIRE = '<a:94843fireball:1415550664897069226> '
MALICIOUS = FIRE + 'AntiNuke: Malicious Invite Deleted'
MASS = FIRE + 'AntiNuke: Mass Invite Creation Detected'
CANNOT = '🚨 AntiNuke: Suspicious Invite Creation - Cannot Delete'
RED, ORANGE = 0xE74C3C, 0xE67E22


guild = protected_guild(auto_recover=False)


def deletions(emu):
    return emu.find_requests('DELETE', '/invites/{code}')


def prepare(cog, guild, user, **lists):
    now = time.time()
    cog.recent_actions = {guild.id: {user: {k: [now - 5] * n for k, n in lists.items()}}}


async def invite(emu, guild, actor='mod', channel='general'):
    made = await emu.as_user(guild.users[actor]).create_invite(guild.channels[channel])
    await emu.settle()
    return made['code']


@pytest.mark.parametrize('guild', [{'thresholds': {'invite_create': 2}}], indirect=True)
async def test_the_invite_at_the_threshold_is_deleted_and_punished(emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    first = await invite(emu, guild)
    assert first in guild.state.invites and deletions(emu) == []
    assert ('INFO', f'AntiNuke: User {mod} created invite in guild {guild.id} - no malicious activity detected, '
                    'allowing invite') in logs

    second = await invite(emu, guild)
    [d] = deletions(emu)
    assert d.path == f'/invites/{second}' and d.reason == 'AntiNuke: mass invite creation threshold exceeded'
    assert first in guild.state.invites and second not in guild.state.invites
    [report] = notices(emu, guild, MASS)
    assert report['color'] == ORANGE
    assert report['description'] == f'User <@{mod}> had their invite deleted due to suspicious behavior.'
    assert report['fields'] == [
        {'name': 'Invite Details', 'value': f"Channel: <#{guild.channels['general']}>\nCode: {second}", 'inline': True},
        {'name': 'Action Taken', 'value': 'Invite deleted due to mass invite creation threshold exceeded.', 'inline': False}]
    assert ('WARNING', f'AntiNuke: User {mod} exceeded invite creation threshold in guild {guild.id}') in logs
    assert ('INFO', f'AntiNuke: Deleted suspicious invite {second} from user {mod} in guild {guild.id}') in logs
    assert len(removed(emu, guild, mod)) == 1


@pytest.mark.parametrize('lists, score, lines, punished', [
    ({'channel_delete': 2, 'role_create': 1}, 6, ['2 channel delete actions', '1 role create actions'], False),
    ({'everyone_pings': 1, 'webhook_create': 1}, 7, ['1 webhook creations', '1 @everyone pings'], False),
    ({'everyone_pings': 2}, 8, ['2 @everyone pings'], True),
])
async def test_a_suspicious_author_loses_the_invite(emu, guild, bot, cog, logs, lists, score, lines, punished):
    mod = guild.users['mod']
    prepare(cog, guild, mod, **lists)
    code = await invite(emu, guild)
    [d] = deletions(emu)
    assert d.reason == f'AntiNuke: malicious user creating invites (suspicion score: {score})'
    [report] = notices(emu, guild, MALICIOUS)
    assert report['color'] == RED
    assert report['fields'][2] == {'name': 'Other Malicious Activity', 'inline': False,
                                   'value': '\n'.join('• ' + line for line in lines)}
    assert ('WARNING', f'AntiNuke: Deleting invite from malicious user {mod} in guild {guild.id} - '
                       + ', '.join(lines)) in logs
    assert code not in guild.state.invites and count(cog, guild, mod, 'invite_create') == 1
    assert len(removed(emu, guild, mod)) == (1 if punished else 0)


@pytest.mark.parametrize('status', [403, 404])
async def test_a_failed_deletion_still_punishes(emu, guild, bot, cog, logs, status):
    mod = guild.users['mod']
    prepare(cog, guild, mod, everyone_pings=2)
    emu.fail('DELETE', '/invites/{code}', status=status, times=1,
             body={'message': 'Missing Permissions', 'code': 50013} if status == 403
             else {'message': 'Unknown Invite', 'code': 10006})
    await invite(emu, guild)
    assert notices(emu, guild, MALICIOUS) == []
    if status == 403:
        assert ('ERROR', 'AntiNuke: Failed to delete invite - insufficient permissions') in logs
        [alert] = notices(emu, guild, CANNOT)
        assert alert['color'] == RED
        assert alert['description'] == f'User <@{mod}> is creating suspicious invites but bot cannot delete them!'
    else:
        # Already gone: silently, no report and no error line.
        assert notices(emu, guild, CANNOT) == [] and [r for r in problems(logs) if r[0] == 'ERROR'] == []
    assert len(removed(emu, guild, mod)) == 1


async def test_another_deletion_error_ends_in_the_general_line(emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    prepare(cog, guild, mod, everyone_pings=2)
    emu.fail('DELETE', '/invites/{code}', status=400, times=1, body={'message': 'Invalid Form Body', 'code': 50035})
    await invite(emu, guild)
    assert problems(logs)[-1] == ('ERROR', 'Error in invite creation monitoring: 400 Bad Request (error code: 50035): '
                                           'Invalid Form Body')
    assert removed(emu, guild, mod) == [] and count(cog, guild, mod, 'invite_create') == 1


@pytest.mark.parametrize('guild', [{'thresholds': {'invite_create': 1}}, {'enabled': False}], indirect=True)
async def test_authorised_authors_and_protection_off(emu, guild, bot, cog):
    enabled = cog.get_guild_config(guild.id).enabled
    await invite(emu, guild, actor='owner')
    assert deletions(emu) == [] and count(cog, guild, guild.users['owner'], 'invite_create') == 0
    assert len(audit_reads(emu, guild, INVITE_CREATE)) == (1 if enabled else 0)


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await invite(emu, guild)
    expected = (('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') if fault == 'refused'
                else ('ERROR', f'Error in invite creation monitoring: {BROKEN_TEXT}'))
    assert problems(logs) == [expected] and count(cog, guild, guild.users['mod'], 'invite_create') == 0


def with_uncached_channel():
    from tests.integration.harness import DEFAULT_GUILD
    layout = json.loads(json.dumps(DEFAULT_GUILD))
    layout['channels'].append('secret')
    layout['uncached_channels'] = ['secret']
    return layout


@pytest.mark.parametrize('guild_spec', [with_uncached_channel()])
async def test_an_invite_on_a_channel_the_bot_never_cached(emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    assert bot.get_channel(guild.channels['secret']) is None
    prepare(cog, guild, mod, everyone_pings=2)
    code = await invite(emu, guild, channel='secret')
    [d] = deletions(emu)
    assert d.path == f'/invites/{code}' and code not in guild.state.invites
    [report] = notices(emu, guild, MALICIOUS)
    assert report['fields'][0] == {'name': 'Invite Details', 'value': f'Channel: Unknown\nCode: {code}', 'inline': True}
    assert ('INFO', f'AntiNuke: Deleted suspicious invite {code} from user {mod} in guild {guild.id}') in logs
    assert [r for r in problems(logs) if r[0] == 'ERROR'] == []
    assert len(removed(emu, guild, mod)) == 1


@pytest.mark.parametrize('guild', [{'thresholds': {'invite_create': 3}}], indirect=True)
async def test_two_members_making_invites_at_once_are_each_counted(emu, guild, bot, cog):
    mod, alice = guild.users['mod'], guild.users['alice']
    codes = {mod: [], alice: []}
    for _ in range(3):
        for who in (mod, alice):
            codes[who].append((await emu.as_user(who).create_invite(guild.channels['general']))['code'])
    await emu.settle()
    # Each invite is counted for the member who made it; the one whose count reached the
    # threshold is deleted (the runs of a burst count in whatever order their reads answer).
    for who in (mod, alice):
        assert count(cog, guild, who, 'invite_create') == 3
        assert sum(c not in guild.state.invites for c in codes[who]) == 1
        assert len(removed(emu, guild, who)) == 1
