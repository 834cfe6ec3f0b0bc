"""The antinuke command tree as administrators type it: displays, switches and setters."""

import asyncio
import json
import os

import discord
import pytest

from tests.integration.commands_support import (BLUE, CHECK, CLOCK, CLOSE, DOCS, FIRE, GOLD, RED, WARN, field_rows,
                                                fields, say, short_waits, stored)


def config_path(data_dir, guild):
    return data_dir / 'config' / f'{guild.id}_config.json'


async def test_overview_and_help_for_a_new_guild(emu, guild, bot, data_dir):
    for text in ('.antinuke', '.antinuke nonsense'):
        [msg] = await say(emu, guild, text)
        [embed] = msg.embeds
        assert (embed['title'], embed['description'], embed['color']) == (
            f'{FIRE} AntiNuke Protection System', 'Protect your server from malicious administrative actions', BLUE)
        rows = field_rows(embed)
        assert rows[:6] == [
            ('Status', f'{CLOSE} Disabled', False), ('Punishment', '👢 Kick (Remove from server)', True),
            ('Log Channel', 'None', True), ('Whitelisted Users', '0 users', True),
            ('Backups', f'{CHECK} Enabled', True),
            ('Monitoring', '• Bot Additions\n• Webhook Creation\n• Integration Changes\n• Mass Mentions', False)]
        assert rows[6][1].splitlines()[0] == '`.antinuke enable` - Enable protection'
    assert not config_path(data_dir, guild).exists()

    [msg] = await say(emu, guild, '.antinuke help')
    embed = msg.embeds[0]
    assert embed['title'] == f'{FIRE} AntiNuke Help' and embed['color'] == BLUE
    assert [f['name'] for f in embed['fields']] == ['Basic Commands', 'Configuration', 'Whitelist Management',
                                                     'Backup Management', 'Recovery Options', '🔹 Tips']
    assert '`.antinuke quarantine role` - Manage quarantine role' in fields(embed)['Configuration']


async def test_overview_reads_the_stored_settings(settings, emu, guild, bot):
    settings(guild.id, punishment='mute', log_channel_id=1234, monitor_bots=False, monitor_webhooks=False,
             monitor_integrations=False, monitor_mentions=True, whitelist=[])
    [msg] = await say(emu, guild, '.antinuke')
    f = fields(msg.embeds[0])
    assert (f['Punishment'], f['Log Channel'], f['Whitelisted Users'], f['Monitoring'], f['Backups']) == (
        'Unknown', 'Invalid Channel', '0 users', '• Mass Mentions', f'{CLOSE} Disabled')


@pytest.mark.parametrize('text', ['.antinuke', '.antinuke enable', '.antinuke status', '.antinuke whitelist list',
                                  '.antinuke backup create', '.antinuke config monitors', '.antinuke thresholds'])
async def test_members_without_administrator_get_nothing(emu, guild, bot, text):
    errors = []

    async def on_command_error(ctx, error):
        errors.append(error)

    bot.add_listener(on_command_error, 'on_command_error')
    assert await say(emu, guild, text, user='alice') == []
    assert len(errors) == 1 and isinstance(errors[0], discord.ext.commands.MissingPermissions)


async def test_enable_saves_locks_down_backs_up_and_reports(emu, guild, bot, cog, data_dir):
    # A role that may use external apps loses it.
    await emu.as_user(guild.users['owner']).edit_role(guild.roles['Member'],
                                                      permissions=str(discord.Permissions(use_external_apps=True).value))
    await emu.settle()
    sent = await say(emu, guild, '.antinuke enable')
    assert [m.content for m in sent] == ['<:backup:1413697519564619897> Creating initial server backup...',
                                         f'{CHECK} Initial backup created successfully!', '']
    embed = sent[-1].embeds[0]
    assert embed['title'] == f'{FIRE} AntiNuke Protection Enabled' and embed['color'] == BLUE
    assert [f['name'] for f in embed['fields']] == ['Actions Monitored', 'Security Measures Applied', 'Next Steps']
    assert fields(embed)['Next Steps'].splitlines()[0] == '• Set a log channel: `.antinuke log #channel`'
    assert stored(data_dir, guild)['enabled'] is True
    assert (data_dir / 'backups' / f'backup_{guild.id}.json').exists()
    [edit] = emu.find_requests('PATCH', '/guilds/{guild_id}/roles/{role_id}')
    assert edit.path.endswith(str(guild.roles['Member'])) and not int(edit.json['permissions']) & (1 << 50)

    requests = len(emu.requests)
    sent = await say(emu, guild, '.antinuke enable')
    assert [m.content for m in sent] == [f'{WARN} AntiNuke protection is already enabled!']
    assert [r.method for r in emu.requests[requests:]] == ['POST']  # only the reply


@pytest.mark.parametrize('case', ['failed', 'exists', 'off'])
async def test_enable_initial_backup_cases(settings, emu, guild, bot, cog, data_dir, case):
    if case == 'off':
        settings(guild.id, backups_enabled=False)
        await bot.reload_extension('qm_antinuke.antinuke')
        cog = bot.get_cog('AntiNuke')
    if case == 'exists':
        (data_dir / 'backups' / f'backup_{guild.id}.json').write_text('{}')
    calls = []

    async def fake_backup(g):
        calls.append(g.id)
        return False, 'disk full'

    cog.create_backup = fake_backup
    bot.command_prefix = '!'
    sent = await say(emu, guild, '!antinuke enable')
    if case == 'failed':
        assert sent[1].content == (f'{WARN} Failed to create initial backup. Please run `.antinuke backup create` '
                                   'manually.')
        assert calls == [guild.id]
    else:
        assert calls == [] and len(sent) == 1
    assert sent[-1].embeds[0]['title'] == f'{FIRE} AntiNuke Protection Enabled'
    assert '`!antinuke log #channel`' in fields(sent[-1].embeds[0])['Next Steps']


@pytest.mark.parametrize('replies, outcome', [
    (['CONFIRM'], 'disabled'),
    (['Cancel'], 'cancelled'),
    (['confirm please', ' confirm', 'yes'], 'timeout'),
])
async def test_disable_dialog(settings, emu, guild, bot, data_dir, replies, outcome):
    settings(guild.id, enabled=True)
    await bot.reload_extension('qm_antinuke.antinuke')
    asked = short_waits(bot, 1.0)
    [prompt] = await say(emu, guild, '.antinuke disable')
    embed = prompt.embeds[0]
    assert (embed['title'], embed['color']) == (f'{WARN} Disable AntiNuke Protection?', GOLD)
    assert fields(embed) == {'Confirm': 'Reply with `confirm` to disable protection, or `cancel` to keep it enabled.'}
    # Another member's and another channel's answers never count.
    await emu.as_user(guild.users['mod']).send_message(guild.channels['general'], 'confirm')
    await emu.as_user(guild.users['admin']).send_message(guild.channels['memes'], 'confirm')
    sent = []
    for text in replies:
        sent += await say(emu, guild, text)
    if outcome == 'timeout':
        assert sent == []
        await asyncio.sleep(1.1)
        await emu.settle()
        sent = emu.sent_messages[-1:]
    assert asked == [30.0]
    if outcome == 'disabled':
        assert (sent[0].embeds[0]['title'], sent[0].embeds[0]['color']) == (f'{FIRE} AntiNuke Protection Disabled', RED)
        assert stored(data_dir, guild)['enabled'] is False
    else:
        expected = {'cancelled': f'{CHECK} Operation cancelled. AntiNuke protection remains enabled.',
                    'timeout': f'{CLOCK} Confirmation timed out. AntiNuke protection remains enabled.'}[outcome]
        assert [m.content for m in sent] == [expected]
        assert stored(data_dir, guild)['enabled'] is True
    assert [m.content for m in await say(emu, guild, '.antinuke disable')][0] == (
        f'{WARN} AntiNuke protection is already disabled!' if outcome == 'disabled' else '')


async def test_status_report(settings, emu, guild, bot, data_dir):
    members = [guild.users[n] for n in ('owner', 'admin', 'mod', 'alice', 'bob', 'carol')] + [42]
    settings(guild.id, enabled=True, punishment='ban', log_channel_id=999, quarantine_role_id=guild.roles['Member'],
             backup_interval=1, whitelist=members, thresholds={'ban': 2, 'channel_delete': 5}, auto_recover=False)
    backup = data_dir / 'backups' / f'backup_{guild.id}.json'
    backup.parent.mkdir(parents=True, exist_ok=True)
    backup.write_text('{}')
    os.utime(backup, (1700000000, 1700000000))
    await bot.reload_extension('qm_antinuke.antinuke')
    dg = bot.get_guild(guild.id)
    await dg.chunk()
    [msg] = await say(emu, guild, '.antinuke status')
    embed = msg.embeds[0]
    rows = field_rows(embed)
    import datetime
    latest = datetime.datetime.fromtimestamp(1700000000).strftime('%Y-%m-%d %H:%M:%S')
    assert rows[:7] == [
        ('Status', f'{CHECK} Enabled', True), ('Punishment', '🔨 Ban', True), ('Log Channel', 'Invalid Channel', True),
        ('Quarantine Role', f"<@&{guild.roles['Member']}>", True),
        ('Backups', f'Status: {CLOSE} Disabled\nLatest: {latest}', True), ('Backup Interval', 'Every 1 hours', True),
        ('Action Thresholds', '• Ban: 2\n• Channel Delete: 5', False)]
    name, value, _ = rows[7]
    assert name == 'Whitelist (8 users)'  # the bot was added at load
    lines = value.splitlines()
    assert lines[0] == f"<@{guild.users['owner']}> ({guild.users['owner']})" and lines[-1] == '... and 3 more'
    assert len(lines) == 6
    assert rows[8][1].splitlines()[-1] == f'{CLOSE} Auto-Recovery'


async def test_log_channel_command(emu, guild, bot, data_dir):
    [msg] = await say(emu, guild, '.antinuke log')
    assert msg.content == f'{DOCS} No log channel set. Use `.antinuke log #channel` to set one.'
    log_id = guild.channels['mod-log']
    sent = await say(emu, guild, f'.antinuke log <#{log_id}>')
    assert sent[0].embeds[0]['description'] == f'AntiNuke alerts will now be sent to <#{log_id}>'
    alert = sent[1]
    assert alert.channel_id == log_id and alert.embeds[0]['title'] == f'{FIRE} AntiNuke Test Alert'
    assert fields(alert.embeds[0])['Status'] == f"{CHECK} Logging configured successfully by <@{guild.users['admin']}>"
    assert 'timestamp' in alert.embeds[0]
    assert stored(data_dir, guild)['log_channel_id'] == log_id
    [msg] = await say(emu, guild, '.antinuke log')
    assert msg.content == f'{DOCS} Current log channel: <#{log_id}>'

    # The bot may write but not embed in #memes: refused, the log channel stays.
    owner = emu.as_user(guild.users['owner'])
    guardian = guild.roles['Guardian']
    await owner.edit_role(guardian, permissions=str(discord.Permissions(view_channel=True, send_messages=True,
                                                                        manage_roles=True).value))
    await owner.set_overwrite(guild.channels['memes'], guardian, deny=discord.Permissions(embed_links=True).value, type=0)
    await emu.settle()
    [msg] = await say(emu, guild, f".antinuke log <#{guild.channels['memes']}>")
    assert msg.content == (f"{WARN} I need permissions to send messages and embed links in <#{guild.channels['memes']}>!")
    assert stored(data_dir, guild)['log_channel_id'] == log_id

    await owner.delete_channel(log_id)
    await emu.settle()
    [msg] = await say(emu, guild, '.antinuke log')
    assert msg.content == f'{WARN} Current log channel is invalid or deleted.'


async def test_punishment_command(emu, guild, bot, data_dir):
    options = '`quarantine`, `kick`, `ban`'
    [msg] = await say(emu, guild, '.antinuke punishment')
    assert msg.content == f'{DOCS} Current punishment type: `kick`\nValid options: {options}'
    [msg] = await say(emu, guild, '.antinuke punishment mute')
    assert msg.content == f'{WARN} Invalid punishment type. Please use one of: {options}'
    assert not (data_dir / 'config' / f'{guild.id}_config.json').exists()
    [msg] = await say(emu, guild, '.antinuke punishment BAN')
    embed = msg.embeds[0]
    assert (embed['title'], embed['description']) == (f'{FIRE} AntiNuke Punishment Updated', 'Punishment type set to: **ban**')
    assert fields(embed) == {'Description': 'Users will be banned from the server'}
    assert stored(data_dir, guild)['punishment'] == 'ban'


async def test_whitelist_commands(settings, emu, guild, bot, data_dir):
    # A loaded settings file gets the bot's own id.
    settings(guild.id)
    await bot.reload_extension('qm_antinuke.antinuke')
    cog = bot.get_cog('AntiNuke')
    me = bot.user.id
    await bot.get_guild(guild.id).chunk()
    for text in ('.antinuke whitelist', '.antinuke whitelist list', '.antinuke whitelist whatever'):
        [msg] = await say(emu, guild, text)
        assert fields(msg.embeds[0]) == {'Whitelisted Users 1/1': f'<@{me}> ({me})'}
        assert msg.embeds[0]['footer']['text'] == 'Total whitelisted users: 1'

    alice = guild.users['alice']
    [msg] = await say(emu, guild, f'.antinuke whitelist add <@{alice}>')
    assert msg.embeds[0]['description'] == f'<@{alice}> has been added to the whitelist'
    assert msg.embeds[0]['footer']['text'] == 'Total whitelisted users: 2'
    assert stored(data_dir, guild)['whitelist'] == [me, alice]
    [msg] = await say(emu, guild, f'.antinuke whitelist add <@{alice}>')
    assert msg.content == f'{WARN} <@{alice}> is already whitelisted!'

    owner = guild.users['owner']
    [msg] = await say(emu, guild, f'.antinuke whitelist remove {owner}')
    assert msg.content == f'{WARN} User (ID: {owner}) is not in the whitelist!'
    cfg = cog.get_guild_config(guild.id)
    cfg.whitelist = [*cfg.whitelist, owner]
    [msg] = await say(emu, guild, f'.antinuke whitelist remove {owner}')
    assert msg.content == f'{WARN} You cannot remove the server owner from the whitelist!'
    [msg] = await say(emu, guild, f'.antinuke whitelist remove <@{me}>')
    assert msg.content == f'{WARN} You cannot remove the AntiNuke bot from the whitelist!'

    # Someone who left: removed by bare id.
    cfg.whitelist = [*cfg.whitelist, 555]
    [msg] = await say(emu, guild, '.antinuke whitelist remove 555')
    assert msg.embeds[0]['description'] == 'User ID: 555 has been removed from the whitelist'
    [msg] = await say(emu, guild, f'.antinuke whitelist remove <@{alice}>')
    assert msg.embeds[0]['description'] == f'<@{alice}> has been removed from the whitelist'
    assert stored(data_dir, guild)['whitelist'] == [me, owner]

    cfg.whitelist = []
    [msg] = await say(emu, guild, '.antinuke whitelist')
    assert msg.content == f'{DOCS} No users are currently whitelisted.'


@pytest.mark.parametrize('count, names', [
    (10, ['Whitelisted Users 1/1']),
    (11, ['Whitelisted Users 1/2', 'Whitelisted Users 2/2']),
])
async def test_whitelist_pages(emu, guild, bot, cog, count, names):
    cog.get_guild_config(guild.id).whitelist = list(range(1000, 1000 + count))
    [msg] = await say(emu, guild, '.antinuke whitelist list')
    assert [f['name'] for f in msg.embeds[0]['fields']] == names
    assert msg.embeds[0]['fields'][-1]['value'].splitlines()[-1] == f'Unknown User ({999 + count})'


async def test_whitelist_shows_stored_values_as_python_does(emu, guild, bot, cog):
    # Entries a hand-edited file may hold: each is shown as str() shows it.
    cog.get_guild_config(guild.id).whitelist = [2 ** 70, 1e15, True, 'abc', [1, 'x']]
    [msg] = await say(emu, guild, '.antinuke whitelist list')
    assert msg.embeds[0]['fields'][-1]['value'].splitlines() == [
        'Unknown User (1180591620717411303424)', 'Unknown User (1000000000000000.0)', 'Unknown User (True)',
        'Unknown User (abc)', "Unknown User ([1, 'x'])"]


# Stored texts with a lone surrogate (a \ud800 escape Python reads into a str): a message cannot
# carry one, so each display shows U+FFFD in its place and answers.
@pytest.mark.parametrize('typed, field, shown', [
    (['.antinuke status'], 'Action Thresholds', '• Mass\ufffdBan: 2'),
    (['.antinuke status'], 'Whitelist (2 users)', 'Unknown User (x\ufffd)'),  # the bot's id is added at load
    (['.antinuke thresholds'], 'Current Thresholds', '• Mass\ufffdBan: 2'),
    (['.antinuke thresholds', 'nuke 1'], None, f'{WARN} Invalid action name. Valid actions are: `mass\ufffdban`'),
    (['.antinuke whitelist list'], 'Whitelisted Users 1/1', 'Unknown User (x\ufffd)'),
    (['.antinuke config'], 'Punishment', 'Ban\ufffd'),
    (['.antinuke punishment'], None, f'{DOCS} Current punishment type: `ban\ufffd`'),
])
async def test_lone_surrogates_in_stored_texts_are_shown(settings, emu, guild, bot, typed, field, shown):
    settings(guild.id, whitelist=['x\udc00'], thresholds={'mass\ud800ban': 2}, punishment='ban\udfff')
    assert '\\ud800' in settings(guild.id).read_text()
    await bot.reload_extension('qm_antinuke.antinuke')
    short_waits(bot)
    for text in typed:
        [sent] = await say(emu, guild, text)
    assert shown in (sent.content if field is None else fields(sent.embeds[0])[field]).splitlines()


async def test_long_whitelist_continues_in_further_messages(emu, guild, bot, cog):
    cog.get_guild_config(guild.id).whitelist = list(range(10 ** 17, 10 ** 17 + 400))
    sent = await say(emu, guild, '.antinuke whitelist list')
    assert len(sent) > 1
    names = [f['name'] for m in sent for f in m.embeds[0]['fields']]
    assert names == [f'Whitelisted Users {i}/40' for i in range(1, 41)]
    for m in sent:
        e = m.embeds[0]
        size = len(e['title']) + len(e['description']) + len(e['footer']['text']) + sum(
            len(f['name']) + len(f['value']) for f in e['fields'])
        assert size <= 6000 and len(e['fields']) <= 25


async def test_backup_display_toggle_and_interval(emu, guild, bot, data_dir):
    for text in ('.antinuke backup', '.antinuke backup foo'):
        [msg] = await say(emu, guild, text)
        rows = field_rows(msg.embeds[0])
        assert [r[0] for r in rows] == ['Backup Status', 'Backup Exists', 'Backup Interval', 'Backup Commands']
        assert rows[1][1] == f'{CLOSE} No' and rows[2][1] == 'Every 24 hours'

    [msg] = await say(emu, guild, '.antinuke backup toggle')
    e = msg.embeds[0]
    assert (e['title'], e['color'], list(fields(e))) == (f'{FIRE} Automatic Backups Disabled', RED, ['Note'])
    assert stored(data_dir, guild)['backups_enabled'] is False
    [msg] = await say(emu, guild, '.antinuke backup toggle')
    e = msg.embeds[0]
    assert (e['title'], e['color'], e.get('fields')) == (f'{FIRE} Automatic Backups Enabled', BLUE, None)
    assert e['description'] == 'Server backups are now **enabled**.'

    [msg] = await say(emu, guild, '.antinuke backup interval')
    assert msg.content == f'{CLOCK} Current backup interval: Every 24 hours'
    for bad in ('0', '169', '99999999999999999999999'):
        [msg] = await say(emu, guild, f'.antinuke backup interval {bad}')
        assert msg.content == f'{WARN} Backup interval must be between 1 and 168 hours (7 days).'
    # A small guild (seven members): long intervals get the smaller-server suggestion.
    for hours, suggestion in (('72', True), ('48', False), ('1', False)):
        [msg] = await say(emu, guild, f'.antinuke backup interval {hours}')
        e = msg.embeds[0]
        assert e['description'] == f'Automatic backups will now be created every {hours} hours'
        assert bool(e.get('fields')) is suggestion
        assert stored(data_dir, guild)['backup_interval'] == int(hours)


async def test_backup_create_and_display_with_a_file(emu, guild, bot, data_dir):
    sent = await say(emu, guild, '.antinuke backup create')
    assert sent[0].content == '<:backup:1413697519564619897> Creating server backup... This may take a moment.'
    done = [m for m in sent if m.embeds and m.embeds[0]['title'] == f'{CHECK} Server Backup Created']
    [done] = done
    path = data_dir / 'backups' / f'backup_{guild.id}.json'
    assert fields(done.embeds[0])['Size'] == f'{path.stat().st_size / 1024:.2f} KB'
    assert done.embeds[0]['footer']['text'] == 'This backup can be used for server recovery if needed'
    [msg] = await say(emu, guild, '.antinuke backup')
    assert [f['name'] for f in msg.embeds[0]['fields']] == ['Backup Status', 'Backup Exists', 'Backup Interval',
                                                            'Last Backup', 'Backup Size', 'Backup Commands']


async def test_backup_create_failure(emu, guild, bot, cog):
    async def fake_backup(g):
        return False, 'no space left'
    cog.create_backup = fake_backup
    sent = await say(emu, guild, '.antinuke backup create')
    assert sent[-1].content == f'{CLOSE} Failed to create backup: no space left'


async def test_config_displays_and_panels(settings, emu, guild, bot, monkeypatch):
    settings(guild.id, punishment='QUARANTINE', monitor_webhooks=False, auto_recover=False)
    await bot.reload_extension('qm_antinuke.antinuke')
    cog = bot.get_cog('AntiNuke')
    import qm_antinuke.antinuke as module
    built = []
    for name in ('MonitorsConfigView', 'RecoveryConfigView'):
        base = getattr(module, name)
        spy = type(base)(name, (base,), {'__init__': lambda self, *a, _b=base: (_b.__init__(self, *a), built.append(self))[0]})
        monkeypatch.setattr(module, name, spy)
    posted = []
    bot.command_prefix = '?'
    [msg] = await say(emu, guild, '?antinuke config extra words')
    rows = field_rows(msg.embeds[0])
    assert rows[:4] == [
        ('Status', f'{CLOSE} Disabled', True), ('Punishment', 'Quarantine', True),
        ('Monitoring', f'{CHECK} Bot Additions\n{CLOSE} Webhook Creation\n{CHECK} Integration Changes\n'
                       f'{CHECK} Mass Mentions', False),
        ('Recovery', f'{CLOSE} Auto-Recovery', True)]
    assert rows[4][1].count('`?antinuke ') == 5

    [msg] = await say(emu, guild, '?antinuke config monitors')
    posted.append(msg.message_id)
    e = msg.embeds[0]
    assert e['title'] == f'{FIRE} AntiNuke Monitor Configuration' and fields(e)['Current Settings'] == rows[2][1]
    labels = [c['label'] for row in msg.components for c in row['components']]
    assert labels == ['Toggle Bot Monitoring', 'Toggle Webhook Monitoring', 'Toggle Integration Monitoring',
                      'Toggle Mention Monitoring', 'Save & Close']
    [msg] = await say(emu, guild, '?antinuke config recovery')
    posted.append(msg.message_id)
    e = msg.embeds[0]
    assert e['title'] == f'{FIRE} AntiNuke Recovery Configuration'
    assert [f['name'] for f in e['fields']] == ['Current Settings', 'What is Auto-Recovery?', 'Instructions']
    assert fields(e)['Current Settings'] == f'{CLOSE} Auto-Recovery'
    # Each panel is built with the cog and the guild and keeps the message it was sent with.
    assert [(v.cog, v.guild_id, v.message.id) for v in built] == [(cog, guild.id, m) for m in posted]


@pytest.mark.parametrize('text, error', [
    ('.antinuke log nosuchchannel', discord.ext.commands.ChannelNotFound),
    ('.antinuke log <#{Staff}>', discord.ext.commands.ChannelNotFound),
    ('.antinuke backup interval twelve', discord.ext.commands.BadArgument),
    ('.antinuke quarantine nosuchrole', discord.ext.commands.RoleNotFound),
])
async def test_a_mistyped_argument_is_refused_before_the_command_runs(settings, emu, guild, bot, data_dir, text, error):
    settings(guild.id, log_channel_id=guild.channels['mod-log'], backup_interval=12,
             quarantine_role_id=guild.roles['Member'])
    await bot.reload_extension('qm_antinuke.antinuke')
    before = bot.antinuke.get_guild_config(guild.id).to_dict()
    errors = []

    async def on_command_error(ctx, exc):
        errors.append(exc)

    bot.add_listener(on_command_error, 'on_command_error')
    assert await say(emu, guild, text.format(Staff=guild.channels['Staff'])) == []
    [exc] = errors
    assert isinstance(exc, error) and isinstance(exc, discord.ext.commands.BadArgument)
    assert bot.antinuke.get_guild_config(guild.id).to_dict() == before


@pytest.mark.parametrize('how', ['subclass', 'instance'])
async def test_commands_read_and_save_settings_through_the_cog(emu, guild, bot, cog, data_dir, how):
    """A host's own get_guild_config and save_config are what the commands call; a save the
    host's method refuses is reported as not saved."""
    seen = []
    own_get, own_save = type(cog).get_guild_config, type(cog).save_config

    def get_guild_config(self, guild_id):
        seen.append(('get', guild_id))
        return own_get(self, guild_id)

    async def save_config(self, guild_id):
        seen.append(('save', guild_id))
        raise OSError('disk full')

    if how == 'instance':
        cog.get_guild_config = get_guild_config.__get__(cog)
        cog.save_config = save_config.__get__(cog)
    else:
        cog.__class__ = type('HostAntiNuke', (type(cog),),
                             {'get_guild_config': get_guild_config, 'save_config': save_config})
    [msg] = await say(emu, guild, '.antinuke punishment ban')
    assert msg.content == (f'{WARN} The change is in effect until the bot restarts, but it could not be saved: '
                           'disk full')
    assert set(seen) == {('get', guild.id), ('save', guild.id)}
    assert own_get(cog, guild.id).punishment == 'ban'
    assert not config_path(data_dir, guild).exists()
