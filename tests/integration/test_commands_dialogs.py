"""The commands that ask before they act: restore, quarantine role set-up, release, thresholds."""

import asyncio
import json

import discord
import pytest

from tests.integration.commands_support import (BLUE, CHECK, CLOCK, CLOSE, DOCS, FIRE, ORANGE, RED, WARN, fields,
                                                quarantine_mod, role_ids, say, short_waits, stored)

SYNC = '<:synchronize:1413693633646825482>'


def current(emu, sent):
    """A message as the channel holds it now (after the bot's edits)."""
    return emu.world.find_message(sent.channel_id, sent.message_id)


# --- restore ---------------------------------------------------------------------------

@pytest.fixture
def fake_restore(cog):
    calls = []
    answer = {'value': (True, 'Server restoration completed!\n\n• Created 1 roles\n')}

    async def restore_from_backup(guild, backup_file=None):
        calls.append((guild.id, str(backup_file)))
        await asyncio.sleep(0.05)
        return answer['value']

    cog.restore_from_backup = restore_from_backup
    return calls, answer


@pytest.mark.parametrize('command, no_backup', [
    ('.antinuke backup restore', '<:CloudHistory:1413698221703823441> No backups found for this server.'),
    ('.antinuke recover', f'{CLOSE} No backups found for this server. Cannot perform recovery.'),
])
async def test_restore_commands_without_a_backup(emu, guild, bot, fake_restore, command, no_backup):
    assert [m.content for m in await say(emu, guild, command)] == [no_backup]
    assert fake_restore[0] == []


@pytest.mark.parametrize('command, title, success, failure, has_date', [
    ('.antinuke backup restore', f'{WARN} Confirm Server Restoration', f'{CHECK} Server Restored Successfully',
     f'{CLOSE} Restoration Failed', True),
    ('.antinuke recover', f'{WARN} Confirm Recovery Operation', f'{CHECK} Recovery Completed',
     f'{CLOSE} Recovery Failed', False),
])
async def test_confirmed_restore_edits_its_progress_message(emu, guild, bot, data_dir, fake_restore, command, title,
                                                            success, failure, has_date):
    calls, answer = fake_restore
    backup = data_dir / 'backups' / f'backup_{guild.id}.json'
    backup.write_text('{}')
    asked = short_waits(bot, 5)
    for ok, expected_title, colour in ((True, success, BLUE), (False, failure, RED)):
        answer['value'] = (ok, 'Backup belongs to a different server.' if not ok else 'Server restoration completed!')
        [prompt] = await say(emu, guild, command)
        e = prompt.embeds[0]
        assert (e['title'], e['color']) == (title, ORANGE)
        assert [f['name'] for f in e['fields']] == (['Backup Date', 'Confirm'] if has_date else ['Confirm'])
        assert await say(emu, guild, 'confirm please') == []
        sent = await say(emu, guild, 'Confirm')
        progress = sent[0]
        assert progress.content.startswith(f'{SYNC} ')
        assert len(sent) == 1
        edit = current(emu, progress)
        assert edit['content'] == progress.content
        assert (edit['embeds'][0]['title'], edit['embeds'][0]['color'], edit['embeds'][0]['description']) == (
            expected_title, colour, answer['value'][1])
    assert calls == [(guild.id, str(backup))] * 2 and asked == [30.0, 30.0]


async def test_restore_cancel_and_time_out(emu, guild, bot, data_dir, fake_restore):
    (data_dir / 'backups' / f'backup_{guild.id}.json').write_text('{}')
    short_waits(bot, 0.5)
    await say(emu, guild, '.antinuke backup restore')
    assert [m.content for m in await say(emu, guild, 'CANCEL')] == [f'{CHECK} Restoration cancelled.']
    await say(emu, guild, '.antinuke backup restore')
    await emu.as_user(guild.users['owner']).send_message(guild.channels['general'], 'confirm')
    await asyncio.sleep(0.6)
    await emu.settle()
    assert emu.sent_messages[-1].content == f'⏱{CLOCK} Confirmation timed out. Restoration cancelled.'
    await say(emu, guild, '.antinuke recover')
    await asyncio.sleep(0.6)
    await emu.settle()
    assert emu.sent_messages[-1].content == f'{CLOCK} Confirmation timed out. Recovery cancelled.'
    assert fake_restore[0] == []


async def test_a_second_restore_waits_for_the_first(emu, guild, bot, cog, data_dir):
    (data_dir / 'backups' / f'backup_{guild.id}.json').write_text('{}')
    running, overlaps = [], []

    async def restore_from_backup(guild, backup_file=None):
        overlaps.append(len(running))
        running.append(1)
        await asyncio.sleep(0.2)
        running.pop()
        return True, 'done'

    cog.restore_from_backup = restore_from_backup
    # Two dialogs of the same member in the same channel: one reply answers both.
    await say(emu, guild, '.antinuke backup restore')
    await say(emu, guild, '.antinuke recover')
    await say(emu, guild, 'confirm')
    edits = emu.find_requests('PATCH', '/channels/{channel_id}/messages/{message_id}')
    assert overlaps == [0, 0] and len(edits) == 2


# --- quarantine role -------------------------------------------------------------------

async def test_quarantine_role_views_and_refusals(emu, guild, bot, cog, data_dir):
    [msg] = await say(emu, guild, '.antinuke quarantine')
    assert msg.content == f'{DOCS} No quarantine role set. Use `.antinuke quarantine @role` to set one.'
    for role in (guild.roles['Guardian'], guild.roles['Admin']):
        [msg] = await say(emu, guild, f'.antinuke quarantine <@&{role}>')
        assert msg.content == f'{WARN} The quarantine role must be below my highest role in the hierarchy!'
    [msg] = await say(emu, guild, f'.antinuke quarantine {guild.id}')  # the default role's id
    assert msg.content == f'{WARN} The default role cannot be used as the quarantine role!'
    assert cog.get_guild_config(guild.id).quarantine_role_id is None
    cog.get_guild_config(guild.id).quarantine_role_id = 77
    [msg] = await say(emu, guild, '.antinuke quarantine')
    assert msg.content == f'{WARN} Current quarantine role is invalid or deleted.'


@pytest.mark.parametrize('reply, outcome', [('Y', 'set'), ('no', 'skipped'), (None, 'timeout')])
async def test_quarantine_role_dialog(emu, guild, bot, cog, data_dir, logs, reply, outcome):
    role = guild.roles['Moderator']
    asked = short_waits(bot, 0.5)
    # Discord refuses one channel: skipped without a log line.
    emu.fail('PUT', f"/channels/{guild.channels['memes']}/permissions/*", status=403,
             body={'message': 'Missing Permissions', 'code': 50013})
    [msg] = await say(emu, guild, '.antinuke quarantine Moderator')
    e = msg.embeds[0]
    assert (e['title'], e['description']) == (f'{FIRE} Quarantine Role Set',
                                              f'AntiNuke will now use <@&{role}> to quarantine suspicious users')
    assert stored(data_dir, guild)['quarantine_role_id'] == role
    assert await say(emu, guild, ' yes') == []  # a leading blank does not count
    if reply is None:
        await asyncio.sleep(0.6)
        await emu.settle()
        assert emu.sent_messages[-1].content == f'{CLOCK} Permissions setup skipped due to timeout.'
    else:
        sent = await say(emu, guild, reply)
        if outcome == 'skipped':
            assert [m.content for m in sent] == ['Permissions setup skipped.']
        else:
            channels = bot.get_guild(guild.id).channels
            assert sent[0].content == f'{SYNC} Setting up permissions... This may take a moment.'
            assert len(sent) == 1
            assert current(emu, sent[0])['content'] == f'{CHECK} Permissions set up in {len(channels) - 1} channels.'
            puts = emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}')
            assert len(puts) == len(channels)
            assert all(r.reason == 'AntiNuke: Setting up quarantine role permissions' for r in puts)
            assert not [m for lvl, m in logs if lvl == 'ERROR']
    if outcome != 'set':
        assert emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}') == []
    assert asked == [30.0]


# --- unquarantine ----------------------------------------------------------------------

async def test_unquarantine_gives_roles_back(emu, guild, bot, cog, data_dir):
    qrole, mod = await quarantine_mod(emu, guild, cog)
    msg, alert = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    e = msg.embeds[0]
    assert (e['title'], e['description']) == (f'{FIRE} User Unquarantined', f'<@{mod}> has been removed from quarantine')
    assert fields(e) == {'Roles Restored': f"<@&{guild.roles['Moderator']}>"}
    assert role_ids(emu, guild, mod) == [guild.roles['Moderator']]
    assert cog.quarantined_users[guild.id] == {}
    assert json.loads((data_dir / 'config' / 'quarantined_users.json').read_text()) == {str(guild.id): {}}
    assert alert.channel_id == guild.channels['mod-log'] and alert.embeds[0]['author']['name'].endswith(f'({mod})')
    assert alert.embeds[0]['description'] == f"<@{mod}> was removed from quarantine by <@{guild.users['admin']}>"

    [msg] = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    assert msg.content == f'{WARN} <@{mod}> is not quarantined!'


async def test_unquarantine_without_record_or_role(emu, guild, bot, cog, data_dir, logs):
    qrole, mod = await quarantine_mod(emu, guild, cog)
    bob = guild.users['bob']  # holds the quarantine role, no record
    saves = logs.count(('INFO', 'Saved quarantined users data'))
    msg, _alert = await say(emu, guild, f'.antinuke unquarantine <@{bob}>')
    assert fields(msg.embeds[0]) == {'Note': 'No previous roles were found to restore.'}
    assert qrole not in [r.id for r in bot.get_guild(guild.id).get_member(bob).roles]
    assert logs.count(('INFO', 'Saved quarantined users data')) == saves  # nothing to delete, nothing written
    assert mod in cog.quarantined_users[guild.id]
    cog.get_guild_config(guild.id).quarantine_role_id = 999
    [msg] = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    assert msg.content == f'{WARN} Quarantine role not found or deleted.'
    cog.get_guild_config(guild.id).quarantine_role_id = None
    [msg] = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    assert msg.content == f'{WARN} No quarantine role set for this server.'


async def test_refused_release_leaves_the_member_quarantined_with_the_record(emu, guild, bot, cog):
    qrole, mod = await quarantine_mod(emu, guild, cog)
    emu.fail('PATCH', '/guilds/{guild_id}/members/{user_id}', status=403,
             body={'message': 'Missing Permissions', 'code': 50013})
    [msg] = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    assert msg.content == f"{CLOSE} I don't have permission to manage this user's roles."
    assert role_ids(emu, guild, mod) == [qrole]
    assert mod in cog.quarantined_users[guild.id]
    # Once the bot may act again, the same command completes the release.
    msg, _alert = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    assert fields(msg.embeds[0]) == {'Roles Restored': f"<@&{guild.roles['Moderator']}>"}


# --- thresholds ------------------------------------------------------------------------

async def test_threshold_dialog(emu, guild, bot, cog, data_dir):
    asked = short_waits(bot, 5)
    [msg] = await say(emu, guild, '.antinuke thresholds')
    embed_id = msg.message_id
    lines = fields(msg.embeds[0])['Current Thresholds'].splitlines()
    assert lines[0] == '• Channel Create: 3' and len(lines) == 18
    names = ', '.join(f'`{k}`' for k in cog.get_guild_config(guild.id).thresholds)
    cases = [
        ('Channel_Delete 5', f'{CHECK} Set threshold for `channel_delete` to **5**'),
        ('channel_delete 5 7', f'{WARN} Threshold must be a number.'),
        ('ban 99999999999999999999', f'{WARN} Threshold must be a number.'),
        ('nuke many', f'{WARN} Invalid action name. Valid actions are: {names}'),
        ('done now', f'{WARN} Invalid action name. Valid actions are: {names}'),
        ('channel_delete', f'{WARN} Invalid format. Use `action_name number` (e.g., `channel_delete 5`).'),
        ('ban 0', f'{WARN} Threshold must be at least 1.'),
        ('ban -2', f'{WARN} Threshold must be at least 1.'),
        ('ban\t+07 ', f'{CHECK} Set threshold for `ban` to **7**'),
    ]
    for text, expected in cases:
        sent = await say(emu, guild, text)
        assert sent[0].content == expected, text
        if expected.startswith(CHECK):
            value = text.split()[1].lstrip('+0')
            assert f'{value}' in fields(current(emu, msg)['embeds'][0])['Current Thresholds']
    # Another member's message is no reply.
    await emu.as_user(guild.users['mod']).send_message(guild.channels['general'], 'cancel')
    await emu.settle()
    assert [m.content for m in await say(emu, guild, 'DONE')] == [f'{CHECK} Threshold configuration saved.']
    saved = stored(data_dir, guild)['thresholds']
    assert (saved['channel_delete'], saved['ban']) == (5, 7) and list(saved)[0] == 'channel_create'
    assert '• Ban: 7\n' in fields(current(emu, msg)['embeds'][0])['Current Thresholds']
    assert set(asked) == {120.0}


async def test_threshold_dialog_cancel_keeps_values_and_times_out(emu, guild, bot, data_dir):
    short_waits(bot, 0.5)
    await say(emu, guild, '.antinuke thresholds')
    await say(emu, guild, 'kick 9')
    assert [m.content for m in await say(emu, guild, 'Cancel')] == [f'{CHECK} Threshold configuration cancelled.']
    assert stored(data_dir, guild)['thresholds']['kick'] == 9
    await say(emu, guild, '.antinuke thresholds')
    await asyncio.sleep(0.6)
    await emu.settle()
    assert emu.sent_messages[-1].content == f'{CLOCK} Threshold configuration timed out.'


async def test_unquarantine_of_many_roles_fits_the_field(emu, guild, bot, cog, data_dir):
    qrole, mod = await quarantine_mod(emu, guild, cog)
    owner = emu.as_user(guild.users['owner'])
    many = [int((await owner.create_role(f'team-{i}'))['id']) for i in range(60)]
    await emu.settle()
    cog.quarantined_users = {guild.id: {mod: {'roles': many, 'timestamp': '2024-01-01T00:00:00'}}}
    msg, alert = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    value = fields(msg.embeds[0])['Roles Restored']
    assert len(value) <= 1024 and value.endswith('...') and value.startswith(f'<@&{many[0]}>, ')
    assert '<@&' not in value[value.rindex('>') + 1:]  # no mention cut in half
    assert set(many) <= set(role_ids(emu, guild, mod))


# --- a dialog answered after its administrator was demoted ------------------------------

REFUSED = f'{WARN} Only an administrator can answer this dialog.'


# (the command that opens the dialog, the answer, whether the answer took effect)
DIALOGS = [
    ('.antinuke thresholds', 'ban 9', lambda t: t.cog.get_guild_config(t.guild.id).thresholds['ban'] == 9),
    ('.antinuke disable', 'confirm', lambda t: t.cog.get_guild_config(t.guild.id).enabled is False),
    ('.antinuke quarantine Moderator', 'yes',
     lambda t: t.emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}') != []),
    ('.antinuke backup restore', 'confirm', lambda t: t.restores != []),
    ('.antinuke recover', 'confirm', lambda t: t.restores != []),
]


@pytest.mark.parametrize('command, answer, took_effect', DIALOGS)
async def test_a_demoted_administrator_cannot_answer_an_open_dialog(emu, guild, bot, cog, data_dir, fake_restore,
                                                                    command, answer, took_effect):
    from types import SimpleNamespace
    t = SimpleNamespace(emu=emu, guild=guild, cog=cog, restores=fake_restore[0])
    cog.get_guild_config(guild.id).enabled = True
    (data_dir / 'backups' / f'backup_{guild.id}.json').write_text('{}')
    asked = short_waits(bot, 5)
    await say(emu, guild, command)
    owner, admin = emu.as_user(guild.users['owner']), guild.users['admin']
    await owner.remove_role(admin, guild.roles['Admin'])
    await emu.settle()
    assert [m.content for m in await say(emu, guild, answer)] == [REFUSED]
    assert not took_effect(t) and len(asked) == 1
    # The refused reply neither ended the dialog nor started a new wait: promoted again
    # within the same wait, the same answer is taken.
    await owner.add_role(admin, guild.roles['Admin'])
    await emu.settle()
    sent = await say(emu, guild, answer)
    assert REFUSED not in [m.content for m in sent]
    assert took_effect(t)
