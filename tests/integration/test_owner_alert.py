"""The owner alert after recovery: DM first, the log channel only when the DM is refused."""

from __future__ import annotations

import discord
import pytest

TITLE = '🚨 AntiNuke Alert: Attack Detected & Stopped'
STATUS = ('<:check:1328304584464273449> **Threat Neutralized**\n<:check:1328304584464273449> **Server Restored**\n'
          '<:check:1328304584464273449> **Protection Active**')
ADVICE = ("• Review your server's admin permissions\n• Consider updating your whitelist\n"
          '• Check recent role/permission changes\n• Monitor for any suspicious activity')
BIN, ADD, SYNC = '<:bin:1328304504675897374>', '<:adduser:1413693945468157992>', '<:synchronize:1413693633646825482>'


def setup(bot, guild):
    dg = bot.get_guild(guild.id)
    return dg, dg.get_member(guild.users['mod'])


@pytest.mark.parametrize('actions, summary', [
    ([], None),
    (['Reverted permissions of role: Member'], 'No recovery actions needed'),
    (['Restored deleted text channel: general', 'Restored deleted voice channel: Lounge', 'Restored deleted category: Info'],
     f'{SYNC} Restored 2 deleted channels'),
    (['Restored deleted role: channel-mods'], f'{SYNC} Restored 1 deleted channels\n{SYNC} Restored 1 deleted roles'),
    (['Deleted malicious channel: a', 'Deleted malicious channel: b', 'Unbanned user: bob', 'Deleted malicious role: r'],
     f'{BIN} Removed 2 malicious channels\n{BIN} Removed 1 malicious roles\n{ADD} Unbanned 1 users'),
])
async def test_alert_reaches_the_owner_by_dm(emu, guild, bot, cog, logs, actions, summary):
    dg, attacker = setup(bot, guild)
    cog.get_guild_config(guild.id).log_channel_id = guild.channels['mod-log']
    await cog.send_owner_alert(dg, attacker, actions)
    await emu.settle()

    dms = emu.dms_to(guild.users['owner'])
    assert len(dms) == 1 and emu.messages_to(guild.channels['mod-log']) == []
    embed = dms[0].embeds[0]
    fields = [(f['name'], f['value'], f.get('inline', False)) for f in embed['fields']]
    expected = [('🎯 Attacker', f'{attacker.mention} ({attacker.id})\n**Username:** {attacker.name}', True),
                ('🏰 Server', f'**{dg.name}**\nID: {dg.id}', True)]
    if summary is not None:
        expected.append(('<:check:1328304584464273449> Recovery Actions Completed', summary, False))
    expected += [('<a:94843fireball:1415550664897069226> Current Status', STATUS, False),
                 ('💡 Recommendations', ADVICE, False)]
    assert fields == expected
    assert embed['title'] == TITLE
    assert embed['description'] == f'**{dg.name}** was under attack but has been successfully protected!'
    assert embed['color'] == discord.Color.red().value and 'timestamp' in embed
    assert embed['footer'] == {'text': 'Quellmark AntiNuke System', 'icon_url': str(dg.me.display_avatar.url)}
    owner = dg.owner
    assert ('INFO', f'Sent attack alert DM to guild owner {owner.name} ({owner.id}) for guild {dg.name}') in logs


@pytest.mark.parametrize('log_channel', [True, False])
async def test_refused_dm_goes_to_the_log_channel_retitled(emu, guild, bot, cog, logs, log_channel):
    dg, attacker = setup(bot, guild)
    emu.dm_closed.add(guild.users['owner'])
    if log_channel:
        cog.get_guild_config(guild.id).log_channel_id = guild.channels['mod-log']
    logs.clear()
    await cog.send_owner_alert(dg, attacker, ['Deleted malicious channel: x'])
    await emu.settle()

    owner = dg.owner
    assert logs[0] == ('WARNING', f'Could not send DM to guild owner {owner.name} - DMs disabled')
    posted = emu.messages_to(guild.channels['mod-log'])
    if not log_channel:
        assert posted == [] and logs == logs[:1]
        return
    assert len(posted) == 1
    embed = posted[0].embeds[0]
    assert embed['title'] == f'🚨 Guild Owner Alert: {TITLE}'
    assert embed['description'] == f'{owner.mention} - **{dg.name}** was under attack but has been successfully protected!'
    assert len(embed['fields']) == 5
    assert logs[1:] == [('INFO', f'Sent attack alert to log channel for guild {dg.name}')]


async def test_other_dm_failure_sends_nothing_more(emu, guild, bot, cog, logs):
    dg, attacker = setup(bot, guild)
    cog.get_guild_config(guild.id).log_channel_id = guild.channels['mod-log']
    emu.fail('POST', '/channels/*/messages', status=503)
    logs.clear()
    await cog.send_owner_alert(dg, attacker, [])
    await emu.settle()
    assert emu.messages_to(guild.channels['mod-log']) == []
    assert [lvl for lvl, _ in logs] == ['ERROR', 'ERROR']
    assert logs[0][1].startswith('Error sending owner alert: 503 Service Unavailable')
    assert logs[1][1].startswith('Traceback')


@pytest.fixture
def guild_spec(guild_spec, request):
    if 'uncached_owner' in request.node.name:  # test_uncached_owner_gets_nothing
        guild_spec['uncached'] = ['owner']
    return guild_spec


async def test_uncached_owner_gets_nothing(emu, guild, bot, cog, logs):
    dg, attacker = setup(bot, guild)
    assert dg.owner is None
    cog.get_guild_config(guild.id).log_channel_id = guild.channels['mod-log']
    logs.clear()
    await cog.send_owner_alert(dg, attacker, ['Unbanned user: a'])
    await emu.settle()
    assert logs == [('WARNING', f'Could not find guild owner for {dg.name} ({dg.id})')]
    assert emu.sent_messages == []




async def test_recovery_actions_must_be_a_list(emu, guild, bot, cog):
    dg, attacker = setup(bot, guild)
    with pytest.raises(TypeError):
        await cog.send_owner_alert(dg, attacker, ('Unbanned user: a',))
    await emu.settle()
    assert emu.sent_messages == []
