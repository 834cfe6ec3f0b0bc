"""Timeout monitor: newly applied timeouts are counted per author; from the threshold on each
further timeout is lifted, reported and its author punished."""

from __future__ import annotations

import pytest

from tests.integration.monitor_support import (
    BROKEN_TEXT, audit_reads, break_audit_log, count, notices, problems, protected_guild, refuse_audit_log, removed,
)

MEMBER_UPDATE = 24
TITLE = '<a:94843fireball:1415550664897069226> AntiNuke: Mass Timeout Attack Detected'
CANNOT = '🚨 AntiNuke: Mass Timeout Attack - Cannot Reverse'


guild = protected_guild(auto_recover=False)


def lifts(emu):
    return [r for r in emu.find_requests('PATCH', '/guilds/{guild_id}/members/{user_id}')
            if 'communication_disabled_until' in (r.json or {})]


def timed_out(guild, name):
    return guild.state.members[guild.users[name]].get('communication_disabled_until') is not None


async def time_out(emu, guild, actor, target, seconds=600):
    await emu.as_user(guild.users[actor]).timeout(guild.users[target], seconds)
    await emu.settle()


async def test_the_third_timeout_is_lifted_and_punished(emu, guild, bot, cog, logs):
    mod, carol = guild.users['mod'], guild.users['carol']
    await time_out(emu, guild, 'mod', 'alice')
    await time_out(emu, guild, 'mod', 'bob')
    assert lifts(emu) == [] and notices(emu, guild) == [] and problems(logs) == []

    await time_out(emu, guild, 'mod', 'carol')
    [lift] = lifts(emu)
    assert lift.reason == 'AntiNuke: Reversing mass timeout attack' and lift.json['communication_disabled_until'] is None
    assert timed_out(guild, 'alice') and timed_out(guild, 'bob') and not timed_out(guild, 'carol')
    [alert] = notices(emu, guild, TITLE)
    assert alert['color'] == 0xE74C3C
    assert alert['description'] == (f'User <@{mod}> was detected making rapid timeout/mute actions '
                                    'and has been stopped.')
    assert alert['fields'] == [
        {'name': 'Target User', 'value': f'<@{carol}> ({carol})', 'inline': True},
        {'name': 'Action Taken', 'value': 'Timeout removed and attacker will be punished.', 'inline': False}]
    assert ('INFO', f'AntiNuke: Reversed timeout for user {carol} in guild {guild.id}') in logs
    assert len(removed(emu, guild, mod)) == 1
    # The lift's own member update is no new timeout: no further audit read, nothing counted.
    assert len(audit_reads(emu, guild, MEMBER_UPDATE)) == 3 and count(cog, guild, mod, 'mass_timeout') == 3


@pytest.mark.parametrize('guild', [{'thresholds': {'mass_timeout': 1}}], indirect=True)
@pytest.mark.parametrize('status', [403, 400])
async def test_a_failed_lift(emu, guild, bot, cog, logs, status):
    emu.fail('PATCH', '/guilds/{guild_id}/members/{user_id}', status=status, times=1,
             body={'message': 'Missing Permissions' if status == 403 else 'Invalid Form Body',
                   'code': 50013 if status == 403 else 50035})
    await time_out(emu, guild, 'mod', 'alice')
    assert timed_out(guild, 'alice') and notices(emu, guild, TITLE) == []
    if status == 403:
        # Refused: the critical embed, and the author is punished all the same.
        assert ('ERROR', 'AntiNuke: Failed to remove timeout - insufficient permissions') in logs
        [alert] = notices(emu, guild, CANNOT)
        assert alert['fields'] == [{'name': 'Critical Alert', 'inline': False,
                                    'value': 'Bot lacks permissions to remove timeouts. Immediate action required!'}]
        assert len(removed(emu, guild, guild.users['mod'])) == 1
    else:
        assert problems(logs)[-1] == ('ERROR', 'Error in timeout change monitoring: 400 Bad Request '
                                               '(error code: 50035): Invalid Form Body')
        assert notices(emu, guild, CANNOT) == [] and removed(emu, guild, guild.users['mod']) == []
    assert count(cog, guild, guild.users['mod'], 'mass_timeout') == 1


@pytest.mark.parametrize('guild', [{'thresholds': {'mass_timeout': 1}}], indirect=True)
async def test_only_new_timeouts_by_unauthorised_authors_count(emu, guild, bot, cog):
    await time_out(emu, guild, 'owner', 'alice')           # authorised
    await time_out(emu, guild, 'owner', 'bob')
    reads = len(audit_reads(emu, guild, MEMBER_UPDATE))
    await time_out(emu, guild, 'mod', 'alice', 1200)       # a changed end, not a new timeout
    await time_out(emu, guild, 'mod', 'bob', None)         # a lift
    assert len(audit_reads(emu, guild, MEMBER_UPDATE)) == reads == 2
    assert lifts(emu) == [] and count(cog, guild, guild.users['mod'], 'mass_timeout') == 0


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await time_out(emu, guild, 'mod', 'alice')
    expected = (('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') if fault == 'refused'
                else ('ERROR', f'Error in timeout change monitoring: {BROKEN_TEXT}'))
    assert problems(logs) == [expected]
