"""Member-update dispatch and the nickname monitor: unauthorised nickname changes are counted;
past the threshold the previous nickname is put back through a per-member throttle (a hold
after every attempt, a backoff that doubles on Discord errors) and the author is punished."""

from __future__ import annotations

import asyncio

import pytest

from tests.integration.monitor_support import (
    BROKEN_TEXT, audit_reads, break_audit_log, count, notices, problems, protected_guild, refuse_audit_log, removed,
)

MEMBER_UPDATE = 24
TITLE = '<a:94843fireball:1415550664897069226> AntiNuke: Mass Nickname Changes Detected'
REASON = 'AntiNuke: Reverting mass nickname changes'


guild = protected_guild(auto_recover=False)


def nick_edits(emu, guild):
    return [r for r in emu.find_requests('PATCH', '/guilds/{guild_id}/members/{user_id}') if 'nick' in (r.json or {})]


def nick(guild, name):
    return guild.state.members[guild.users[name]].get('nick')


async def set_nick(emu, guild, actor, target, value):
    await emu.as_user(guild.users[actor]).set_nick(guild.users[target], value)
    await emu.settle()


async def test_the_third_change_is_reverted_and_punished(emu, guild, bot, cog, logs):
    mod, alice = guild.users['mod'], guild.users['alice']
    await set_nick(emu, guild, 'mod', 'alice', 'one')
    await set_nick(emu, guild, 'mod', 'alice', 'two')
    assert nick_edits(emu, guild) == [] and notices(emu, guild, TITLE) == [] and removed(emu, guild, mod) == []

    await set_nick(emu, guild, 'mod', 'alice', 'three')
    # All three quick changes are undone, back to no nickname (discord.py sends "" for None).
    assert not nick(guild, 'alice')
    [edit] = nick_edits(emu, guild)
    assert (edit.reason, edit.json['nick']) == (REASON, '')
    [alert] = notices(emu, guild, TITLE)
    assert alert['color'] == 0xE67E22
    assert alert['description'] == f'User <@{mod}> was detected making rapid nickname changes and has been stopped.'
    assert alert['fields'] == [
        {'name': 'Target User', 'value': f'<@{alice}> ({alice})', 'inline': True},
        {'name': 'Action Taken', 'value': 'Nickname reverted and user will be punished for mass changes.', 'inline': False}]
    assert ('INFO', f'AntiNuke: Reverted nickname change for user {alice} in guild {guild.id}') in logs
    assert len(removed(emu, guild, mod)) == 1
    # A 10-second hold on the member, the backoff at its floor; the revert itself was not counted.
    hold = cog._nick_revert_cooldowns[guild.id][alice] - asyncio.get_running_loop().time()
    assert 8 < hold <= 10
    assert cog._nick_revert_backoff[guild.id][alice] == 1.5
    assert count(cog, guild, mod, 'nickname_change') == 3


@pytest.mark.parametrize('guild', [{'thresholds': {'nickname_change': 1}, 'punishment': 'none'}], indirect=True)
async def test_a_held_member_is_not_reverted_again(emu, guild, bot, cog):
    # A nickname set where there was none is removed again (discord.py sends "" for None).
    await set_nick(emu, guild, 'mod', 'alice', 'one')
    await set_nick(emu, guild, 'mod', 'bob', 'uno')
    await set_nick(emu, guild, 'mod', 'alice', 'two')
    # Alice is held after her revert; Bob's hold is his own.
    assert [(r.path.rsplit('/', 1)[1], r.json['nick']) for r in nick_edits(emu, guild)] == [
        (str(guild.users['alice']), ''), (str(guild.users['bob']), '')]
    assert nick(guild, 'alice') == 'two' and len(notices(emu, guild, TITLE)) == 2
    assert count(cog, guild, guild.users['mod'], 'nickname_change') == 3


@pytest.mark.parametrize('guild', [{'thresholds': {'nickname_change': 1}}], indirect=True)
async def test_a_refused_revert_holds_the_member_a_minute_and_still_punishes(emu, guild, bot, cog, logs):
    # Admin ranks above the bot.
    await set_nick(emu, guild, 'mod', 'admin', 'owned')
    assert nick_edits(emu, guild)[0].status == 403 and nick(guild, 'admin') == 'owned'
    assert ('ERROR', 'AntiNuke: Failed to revert nickname change - insufficient permissions') in logs
    assert notices(emu, guild, TITLE) == []
    hold = cog._nick_revert_cooldowns[guild.id][guild.users['admin']] - asyncio.get_running_loop().time()
    assert 58 < hold <= 60 and guild.users['admin'] not in cog._nick_revert_backoff.get(guild.id, {})
    assert len(removed(emu, guild, guild.users['mod'])) == 1


@pytest.mark.parametrize('guild', [{'thresholds': {'nickname_change': 1}, 'punishment': 'none'}], indirect=True)
async def test_discord_errors_back_off(emu, guild, bot, cog, logs):
    alice = guild.users['alice']
    emu.fail('PATCH', '/guilds/{guild_id}/members/{user_id}', status=400, times=2,
             body={'message': 'Invalid Form Body', 'code': 50035})
    await set_nick(emu, guild, 'mod', 'alice', 'one')
    assert ('WARNING', f'AntiNuke: nickname revert HTTP error for {alice}; backing off 2.0s') in logs
    assert cog._nick_revert_backoff[guild.id][alice] == 4.0
    await asyncio.sleep(1.2)  # with the monitor's own second, past the 2 s hold
    await set_nick(emu, guild, 'mod', 'alice', 'two')
    assert ('WARNING', f'AntiNuke: nickname revert HTTP error for {alice}; backing off 4.0s') in logs
    assert cog._nick_revert_backoff[guild.id][alice] == 8.0
    assert notices(emu, guild, TITLE) == [] and nick(guild, 'alice') == 'two'


@pytest.mark.parametrize('guild', [{'thresholds': {'nickname_change': 1}}], indirect=True)
async def test_authorised_authors_and_the_bot_pass(emu, guild, bot, cog):
    await set_nick(emu, guild, 'owner', 'alice', 'by owner')
    assert nick_edits(emu, guild) == [] and count(cog, guild, guild.users['owner'], 'nickname_change') == 0
    assert len(audit_reads(emu, guild, MEMBER_UPDATE)) == 1


@pytest.mark.parametrize('guild', [{'enabled': False}], indirect=True)
async def test_protection_off_reads_nothing(emu, guild, bot, cog):
    await set_nick(emu, guild, 'mod', 'alice', 'x')
    await emu.as_user(guild.users['mod']).timeout(guild.users['alice'], 60)
    await emu.settle()
    assert audit_reads(emu, guild) == []


async def test_an_entry_about_another_member_is_not_counted(emu, guild, bot, cog):
    mod = emu.as_user(guild.users['mod'])
    # Alice's entry is written only after her run has first read the log: Bob's, the newest then,
    # is not taken for hers, and hers is counted once it lands.
    emu.delay_audit(2.5, 'member_update', times=1)
    await mod.set_nick(guild.users['alice'], 'x')
    await mod.set_nick(guild.users['bob'], 'y')
    await emu.settle()
    assert count(cog, guild, guild.users['mod'], 'nickname_change') == 2


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await set_nick(emu, guild, 'mod', 'alice', 'x')
    expected = (('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') if fault == 'refused'
                else ('ERROR', f'Error in nickname change monitoring: {BROKEN_TEXT}'))
    assert problems(logs) == [expected]
