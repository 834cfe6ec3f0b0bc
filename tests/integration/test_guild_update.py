"""Server name and icon monitor: an unauthorised rename or icon change is undone at once (the
icon from the guild's backup), reported, counted, and punished at the threshold; and the
lookup of the icon to restore."""

from __future__ import annotations

import base64
import json

import pytest

from emulator.model import png_bytes
from tests.integration.monitor_support import (
    BROKEN_TEXT, audit_reads, break_audit_log, count, notices, problems, protected_guild, refuse_audit_log, removed,
)

GUILD_UPDATE = 1
FIRE = '<a:94843fireball:1415550664897069226> '
NAME_TITLE = FIRE + 'AntiNuke: Server Name Auto-Reverted'
ICON_TITLE = FIRE + 'AntiNuke: Server Icon Auto-Reverted'
RED, ORANGE = 0xE74C3C, 0xE67E22


guild = protected_guild(auto_recover=False)


def guild_edits(emu, guild):
    return [r for r in emu.find_requests('PATCH', '/guilds/{guild_id}') if r.path == f'/guilds/{guild.id}']


def write_backup(cog, guild, icon):
    path = cog.backup_dir / f'backup_{guild.id}.json'
    path.write_text(icon if isinstance(icon, str) else json.dumps({'guild_id': guild.id, 'guild_icon': icon}, indent=4))


async def rename(emu, guild, actor, name):
    await emu.as_user(guild.users[actor]).rename_guild(name)
    await emu.settle()


@pytest.mark.parametrize('guild', [{'punishment': 'ban'}], indirect=True)
async def test_renames_are_reverted_and_the_second_punished(emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    await rename(emu, guild, 'mod', 'Pwned')
    assert guild.state.data['name'] == 'Test Community'
    assert [r.reason for r in guild_edits(emu, guild)] == ['AntiNuke: Auto-reverting unauthorized server name change']
    [reverted] = notices(emu, guild)
    assert (reverted['title'], reverted['color']) == (NAME_TITLE, ORANGE)
    assert reverted['description'] == (f"Server name was changed from 'Test Community' to 'Pwned' by <@{mod}> "
                                       'and has been automatically reverted.')
    assert reverted['fields'] == [{'name': 'Action Taken', 'inline': False, 'value':
                                   'Name automatically reverted. Rapid succession attempts will result in punishment.'}]
    assert ('INFO', "AntiNuke: Server name change detected - Original: 'Test Community' -> Malicious: 'Pwned'") in logs
    assert ('INFO', f"AntiNuke: Successfully auto-reverted server name change in guild {guild.id} from 'Pwned' "
                    "back to 'Test Community'") in logs
    # The revert's own update ended at the bot's entry: one count, no ban yet.
    assert count(cog, guild, mod, 'server_name_change') == 1 and len(audit_reads(emu, guild, GUILD_UPDATE)) == 2

    await rename(emu, guild, 'mod', 'Pwned again')
    assert guild.state.data['name'] == 'Test Community'
    [punish] = notices(emu, guild, '🚨 AntiNuke: Rapid Server Name Change Attempts')
    assert punish['description'] == (f'User <@{mod}> has made multiple rapid server name change attempts. '
                                     'Taking action.')
    assert punish['fields'][0]['value'] == 'User will be banned for repeated unauthorized attempts.'
    assert [r.path.rsplit('/', 1)[1] for r in emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')] == [str(mod)]


async def test_a_refused_name_revert_is_reported_and_still_counted(emu, guild, bot, cog, logs):
    emu.fail('PATCH', '/guilds/{guild_id}', status=403, times=1, body={'message': 'Missing Permissions', 'code': 50013})
    await rename(emu, guild, 'mod', 'Pwned')
    assert guild.state.data['name'] == 'Pwned'
    assert ('ERROR', 'AntiNuke: Failed to revert server name - insufficient permissions') in logs
    [critical] = notices(emu, guild)
    assert (critical['title'], critical['color']) == ('🚨 AntiNuke: Critical Server Name Change', RED)
    assert critical['fields'][:2] == [{'name': 'Original Name', 'value': 'Test Community', 'inline': True},
                                      {'name': 'New Name', 'value': 'Pwned', 'inline': True}]
    assert count(cog, guild, guild.users['mod'], 'server_name_change') == 1


async def test_a_failed_name_revert_is_neither_reported_nor_counted(emu, guild, bot, cog, logs):
    emu.fail('PATCH', '/guilds/{guild_id}', status=400, times=1, body={'message': 'Invalid Form Body', 'code': 50035})
    await rename(emu, guild, 'mod', 'Pwned')
    assert problems(logs) == [('ERROR', 'Error in server update monitoring: 400 Bad Request (error code: 50035): '
                                        'Invalid Form Body')]
    assert notices(emu, guild) == [] and count(cog, guild, guild.users['mod'], 'server_name_change') == 0


async def test_an_icon_change_is_restored_from_the_backup(emu, guild, bot, cog, logs):
    original = guild.state.data['icon']
    ok, _ = await cog.create_backup(bot.get_guild(guild.id))
    assert ok
    await emu.as_user(guild.users['mod']).set_guild_icon('defaced')
    await emu.settle()
    # The saved bytes went back, so the icon's content hash is the original one.
    assert guild.state.data['icon'] == original
    assert [r.reason for r in guild_edits(emu, guild)] == ['AntiNuke: Auto-reverting unauthorized server icon change']
    [reverted] = notices(emu, guild, ICON_TITLE)
    assert reverted['description'] == (f"Server icon was changed by <@{guild.users['mod']}> and has been "
                                       'automatically restored from backup (base64).')
    assert ('INFO', f'AntiNuke: Successfully auto-reverted server icon change in guild {guild.id} - '
                    'restored from backup (base64)') in logs
    assert count(cog, guild, guild.users['mod'], 'server_name_change') == 1


async def test_an_icon_change_without_a_backup_removes_the_icon(emu, guild, bot, cog, logs):
    await emu.as_user(guild.users['mod']).set_guild_icon('defaced')
    await emu.settle()
    assert guild.state.data['icon'] is None
    [reverted] = notices(emu, guild, ICON_TITLE)
    assert reverted['fields'][0]['value'] == ('Icon automatically removed (server originally had no icon). '
                                              'Rapid succession attempts will result in punishment.')
    assert ('INFO', f'AntiNuke: Server icon change detected in guild {guild.id} by user {guild.users["mod"]}') in logs


@pytest.mark.parametrize('status', [403, 400])
async def test_failed_icon_reverts_are_reported_and_counted(emu, guild, bot, cog, logs, status):
    emu.fail('PATCH', '/guilds/{guild_id}', status=status, times=1,
             body={'message': 'Missing Permissions' if status == 403 else 'x' * 1500, 'code': 50013 if status == 403 else 0})
    await emu.as_user(guild.users['mod']).set_guild_icon('defaced')
    await emu.settle()
    if status == 403:
        assert ('ERROR', 'AntiNuke: Failed to revert server icon - insufficient permissions') in logs
        assert len(notices(emu, guild, '🚨 AntiNuke: Critical Server Icon Change')) == 1
    else:
        error = f'400 Bad Request (error code: 0): {"x" * 1500}'
        assert ('ERROR', f'AntiNuke: Error reverting server icon: {error}') in logs
        [failed] = notices(emu, guild, '🚨 AntiNuke: Server Icon Revert Failed')
        assert failed['fields'] == [{'name': 'Error', 'value': error[:1000], 'inline': False}]
    assert count(cog, guild, guild.users['mod'], 'server_name_change') == 1


@pytest.mark.parametrize('guild', [{}, {'enabled': False}], indirect=True)
async def test_what_is_let_through(emu, guild, bot, cog):
    # The owner's rename passes after the audit read; a description edit costs no read at all.
    enabled = cog.get_guild_config(guild.id).enabled
    await rename(emu, guild, 'owner', 'Renamed by owner')
    await emu.as_user(guild.users['mod']).edit_guild(description='just a description')
    await emu.settle()
    assert guild_edits(emu, guild) == [] and guild.state.data['name'] == 'Renamed by owner'
    assert len(audit_reads(emu, guild, GUILD_UPDATE)) == (1 if enabled else 0)


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await rename(emu, guild, 'mod', 'Pwned')
    expected = (('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') if fault == 'refused'
                else ('ERROR', f'Error in server update monitoring: {BROKEN_TEXT}'))
    assert problems(logs) == [expected] and guild_edits(emu, guild) == []


# --- the icon to restore --------------------------------------------------------------

ICON = png_bytes('saved')


@pytest.mark.parametrize('saved, image, status, line', [
    (None, None, 'removed (server originally had no icon)', 'INFO:Loaded icon backup data for guild {g}: False'),
    ({}, None, 'removed (no backup available)', 'WARNING:No icon backup data available for guild {g}'),
    ({'data': base64.b64encode(ICON).decode(), 'url': 'http://127.0.0.1:1/never'}, ICON,
     'restored from backup (base64)', 'INFO:Successfully restored icon from base64 backup data for guild {g}'),
    ({'data': '', 'url': '{cdn}/icons/{g}/{asset}.png'}, 'asset', 'restored from backup (URL)',
     'INFO:Successfully downloaded original icon from backup URL for guild {g}'),
    ({'url': '{cdn}/icons/{g}/missing.png'}, None, 'removed (backup URL expired)',
     'WARNING:Failed to download icon from backup URL: HTTP 404'),
    ({'hash': 'abc', 'animated': False}, None, 'removed (no backup data available)',
     'WARNING:No icon data or URL available in backup for guild {g}'),
    ({'data': 'not base64!'}, None, 'removed (backup restoration error)', 'ERROR:Error restoring icon from backup: '),
    ({'url': 'http://127.0.0.1:1/icon.png'}, None, 'removed (backup restoration error)',
     'ERROR:Error restoring icon from backup: '),
    (['not', 'a', 'map'], None, 'removed (backup restoration error)',
     "ERROR:Error restoring icon from backup: 'list' object has no attribute 'get'"),
], ids=['null', 'empty', 'base64-first', 'url', 'url-404', 'nothing-usable', 'bad-base64', 'no-connection', 'not-a-map'])
async def test_resolve_backup_icon(emu, guild, bot, cog, logs, saved, image, status, line):
    asset = guild.state.data['icon']
    text = json.dumps(saved).replace('{cdn}', emu.cdn_url).replace('{g}', str(guild.id)).replace('{asset}', asset)
    write_backup(cog, guild, json.loads(text))
    got_image, got_status = await cog._resolve_backup_icon(guild.id)
    expected = emu.world.assets[asset] if image == 'asset' else image
    assert (got_image, got_status) == (expected, status)
    level, _, text = line.partition(':')
    text = 'AntiNuke: ' + text.format(g=guild.id)
    assert any(lvl == level and m.startswith(text) for lvl, m in logs), logs


@pytest.mark.parametrize('content', [None, '{"guild_icon": '])
async def test_no_readable_backup_means_no_icon(emu, guild, bot, cog, logs, content):
    if content is not None:
        write_backup(cog, guild, content)
    assert await cog._resolve_backup_icon(guild.id) == (None, 'removed (server originally had no icon)')
    loads = [m for _, m in logs if m.startswith('Error loading backup for icon restoration: ')]
    assert len(loads) == (0 if content is None else 1)
    assert ('INFO', f'AntiNuke: Server originally had no icon, will remove current icon for guild {guild.id}') in logs


# Two changes at once: each run finds its own change's entry, so each change is undone to the
# state before the attacker's and counted, and the second punishes (threshold 2).
@pytest.mark.parametrize('second', ['icon', 'rename', 'description'])
async def test_a_rename_and_a_second_change_at_once_are_both_undone(emu, guild, bot, cog, logs, second):
    original_name, original_icon = guild.state.data['name'], guild.state.data['icon']
    ok, _ = await cog.create_backup(bot.get_guild(guild.id))
    assert ok
    mod = guild.users['mod']
    attacker = emu.as_user(mod)
    await attacker.rename_guild('NUKED')
    if second == 'icon':
        await attacker.set_guild_icon('defaced')
    elif second == 'rename':
        await attacker.rename_guild('NUKED AGAIN')
    else:
        await attacker.edit_guild(description='raided')
    await emu.settle()

    assert (guild.state.data['name'], guild.state.data['icon']) == (original_name, original_icon)
    counted = 1 if second == 'description' else 2
    assert count(cog, guild, mod, 'server_name_change') == counted
    assert len(removed(emu, guild, mod)) == (counted == 2)
    assert count(cog, guild, emu.bot_id, 'server_name_change') == 0
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []
