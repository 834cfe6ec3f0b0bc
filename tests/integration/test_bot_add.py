"""Bot-addition monitor: bots added by members who may not add them are kicked and their
adders punished."""

from __future__ import annotations

import pytest

from tests.integration.monitor_support import (
    BROKEN_TEXT, audit_reads, break_audit_log, count, notices, problems, protected_guild, refuse_audit_log, removed,
)

TITLE = '<a:94843fireball:1415550664897069226> AntiNuke: Suspicious Bot Removed'
ORANGE = 0xE67E22
BOT_ADD = 28


@pytest.fixture
def guild_spec(guild_spec):
    guild_spec['uncached'] = ['carol']
    return guild_spec


guild = protected_guild(whitelist=('alice', 'carol'))


async def test_unauthorised_bot_is_kicked_reported_and_its_adder_punished(emu, guild, bot, cog):
    mod = guild.users['mod']
    added = await emu.as_user(mod).add_bot('Nuker')
    await emu.settle()

    kicks = removed(emu, guild, added)
    assert [k.reason for k in kicks] == ['AntiNuke: Unauthorized bot addition']
    [notice] = notices(emu, guild, TITLE)
    assert notice['title'] == TITLE
    assert notice['description'] == f'Bot <@{added}> was added by unauthorized user <@{mod}> and has been removed.'
    assert notice['color'] == ORANGE
    assert f'({mod})' in notice['author']['name']
    assert count(cog, guild, mod, 'bot_add') == 1
    # The addition's read, and the role monitor's for the bot's own managed role.
    assert len(audit_reads(emu, guild, BOT_ADD)) <= 2
    # The bot's own kick of the added bot is not counted as a kick by anyone.
    assert count(cog, guild, emu.bot_id, 'kick') == 0
    assert len(removed(emu, guild, mod)) == 1


@pytest.mark.parametrize('adder, counted', [
    ('owner', False), ('alice', False), ('@bot', False),
    ('carol', True),  # whitelisted, but a plain user to the bot
])
async def test_adders_who_may_add_bots(emu, guild, bot, cog, adder, counted):
    uid = emu.bot_id if adder == '@bot' else guild.users[adder]
    added = await emu.as_user(uid).add_bot('Helper')
    await emu.settle()
    assert count(cog, guild, uid, 'bot_add') == (1 if counted else 0)
    assert len(removed(emu, guild, added)) == (1 if counted else 0)


@pytest.mark.parametrize('guild', [{'thresholds': {'bot_add': 2}}], indirect=True)
async def test_below_the_threshold_the_bot_stays(emu, guild, bot, cog, logs):
    added = await emu.as_user(guild.users['mod']).add_bot('Helper')
    await emu.settle()
    assert count(cog, guild, guild.users['mod'], 'bot_add') == 1
    assert removed(emu, guild, added) == [] and notices(emu, guild, TITLE) == []


@pytest.mark.parametrize('adders', [('mod', 'mod'), ('mod', 'bob')], ids=['one adder', 'two adders'])
async def test_two_bots_added_together_are_each_handled(emu, guild, bot, cog, adders):
    added = [await emu.as_user(guild.users[who]).add_bot(f'Bot{n}') for n, who in enumerate(adders)]
    await emu.settle()
    # Each join finds the entry naming its own bot, whichever was added last.
    assert all(len(removed(emu, guild, b)) == 1 for b in added)
    for who in set(adders):
        assert count(cog, guild, guild.users[who], 'bot_add') == adders.count(who)
        assert len(removed(emu, guild, guild.users[who])) == 1


@pytest.mark.parametrize('status, body', [
    (403, {'message': 'Missing Permissions', 'code': 50013}),
    (404, {'message': 'Unknown Member', 'code': 10007}),   # the bot already left
])
async def test_a_kick_that_fails_still_punishes_the_adder(emu, guild, bot, cog, logs, status, body):
    emu.fail('DELETE', '/guilds/{guild_id}/members/{user_id}', status=status, times=1, body=body)
    added = await emu.as_user(guild.users['mod']).add_bot('Nuker')
    await emu.settle()

    assert notices(emu, guild, TITLE) == []
    assert ('WARNING', f'Failed to kick suspicious bot {added} in guild {guild.id}') in problems(logs)
    assert not any('bot addition monitoring' in m for _, m in logs)
    assert len(removed(emu, guild, guild.users['mod'])) == 1


@pytest.mark.parametrize('guild', [{'monitor_bots': False}, {'enabled': False}], indirect=True)
async def test_switched_off_reads_nothing(emu, guild, bot, cog, logs):
    added = await emu.as_user(guild.users['mod']).add_bot('Helper')
    await emu.settle()
    # With protection on, the bot's own managed role is still looked at by the role monitor.
    assert removed(emu, guild, added) == []
    if not cog.guild_configs[guild.id].enabled:
        assert audit_reads(emu, guild) == []
    assert count(cog, guild, guild.users['mod'], 'bot_add') == 0


async def test_a_human_joining_is_ignored(emu, guild, bot, cog):
    await emu.as_user(emu.add_user('newcomer')).join(guild.id)
    await emu.settle()
    assert audit_reads(emu, guild) == []


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await emu.as_user(guild.users['owner']).add_bot('Helper')  # an exempt adder: no integration count
    await emu.settle()

    mine = [r for r in problems(logs) if 'integration' not in r[1]]
    if fault == 'refused':
        assert ('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') in mine
        assert all(m == f'Missing permissions to check audit logs in guild {guild.id}' for _, m in mine)
    else:
        assert ('ERROR', f'Error in bot addition monitoring: {BROKEN_TEXT}') in mine
    assert count(cog, guild, guild.users['owner'], 'bot_add') == 0
