"""The backup writer against the emulator: the document, the icon, the listings and the file."""

from __future__ import annotations

import asyncio
import base64
import json
import re
import resource
import signal
import socket
from typing import Any, Dict, List

import discord
import pytest

from emulator import PERMISSION_BITS

BOT_PERMS = ['view_channel', 'read_message_history', 'send_messages', 'embed_links', 'manage_webhooks',
             'ban_members', 'manage_roles', 'manage_channels', 'view_audit_log']
UNNAMED_BIT = 1 << 60  # a permission newer than the library: must survive in the integers

DESC: Dict[str, Any] = {
    'name': 'Caf\u00e9 \u2615 \U0001d50auild',
    'owner': 'owner',
    'members': ['admin', 'alice', 'bob'],
    'roles': [
        {'name': 'Member', 'members': ['alice', 'bob'], 'hoist': True, 'mentionable': True, 'color': 0x3498DB,
         'unicode_emoji': '\U0001f525'},
        {'name': 'Artist', 'icon': True},
        {'name': 'Guardian', 'members': ['@bot'], 'permissions': BOT_PERMS, 'managed': True},
    ],
    'channels': [
        {'name': 'general', 'topic': 'Hello \u2615', 'nsfw': True, 'rate_limit_per_user': 5,
         'overwrites': {'Member': (['send_messages'], ['attach_files']), 'alice': (0, ['send_messages'])}},
        'memes',
        {'name': 'secret', 'overwrites': {'Guardian': (0, ['read_message_history'])}},
        {'name': 'Staff', 'type': 'category', 'overwrites': {'@everyone': (0, ['view_channel'])},
         'channels': ['mod-log', {'name': 'stage-talk', 'type': 'voice', 'user_limit': 5, 'bitrate': 96000,
                                  'rtc_region': 'rotterdam',
                                  'overwrites': {'Artist': (UNNAMED_BIT | (1 << PERMISSION_BITS['connect']), 0),
                                                 'ghost': (0, ['speak'])}}]},
        {'name': 'help', 'type': 'forum', 'topic': 'Ask here',
         'available_tags': [{'id': '111', 'name': 'bug', 'moderated': False, 'emoji_id': None, 'emoji_name': '\U0001f41b'},
                            {'id': '112', 'name': 'idea', 'moderated': False, 'emoji_id': None, 'emoji_name': None}]},
        {'name': 'thread-one', 'type': 'thread', 'parent': 'general'},
    ],
    'emojis': ['pog'],
    'stickers': [{'name': 'wave', 'description': 'Hi \u00e9'}],
    'webhooks': [{'channel': 'general', 'name': 'Hook', 'by': 'admin'}],
    'messages': [{'channel': 'general', 'author': 'alice', 'content': f'm{i}'} for i in range(4)],
    'icon': True,
}


@pytest.fixture
def guild_spec() -> Dict[str, Any]:
    return json.loads(json.dumps(DESC))


def ban(emu, guild, name: str, reason) -> int:
    uid = emu.add_user(name)
    guild.state.bans[uid] = {'user_id': uid, 'reason': reason}
    return uid


def names(bits: int) -> List[str]:
    return [n for n, v in discord.Permissions(bits) if v]


def expected_overwrites(dg: discord.Guild, raw: Dict[str, Any]) -> List[Dict[str, Any]]:
    out = []
    for ow in raw['permission_overwrites']:
        oid, allow, deny = int(ow['id']), int(ow['allow']), int(ow['deny'])
        target = dg.get_role(oid) if ow['type'] == 0 else dg.get_member(oid)
        if target is None:
            target = discord.Object(id=oid, type=discord.Role if ow['type'] == 0 else discord.User)
        out.append({'id': oid, 'type': 'role' if isinstance(target, discord.Role) else 'member',
                    'name': getattr(target, 'name', str(target)), 'allow': allow, 'deny': deny,
                    'allow_permissions': names(allow), 'deny_permissions': names(deny)})
    return out


def expected_document(emu, guild, dg: discord.Guild, timestamp: str) -> Dict[str, Any]:
    """The document built from the emulator's own records (and the library's URLs)."""
    g = guild.state
    chans = g.channels
    def raw(cid): return chans[int(cid)]
    def cat_name(c): return raw(c['parent_id'])['name'] if c.get('parent_id') else None
    def cat_id(c): return int(c['parent_id']) if c.get('parent_id') else None
    by_pos = lambda t: sorted((c for c in chans.values() if c['type'] in t), key=lambda c: (c['position'], int(c['id'])))
    icon_hash = g.data['icon']
    return {
        'timestamp': timestamp,
        'guild_id': guild.id,
        'guild_name': DESC['name'],
        'guild_icon': {'url': str(dg.icon.url), 'hash': icon_hash, 'animated': False,
                       'data': base64.b64encode(emu.world.assets[icon_hash]).decode(), 'format': 'png'},
        'roles': [{'id': int(r['id']), 'name': r['name'], 'permissions': int(r['permissions']), 'color': r['color'],
                   'hoist': r['hoist'], 'mentionable': r['mentionable'], 'position': r['position'],
                   'icon': str(dg.get_role(int(r['id'])).icon.url) if r['icon'] else None,
                   'unicode_emoji': r['unicode_emoji']}
                  for r in sorted(g.roles.values(), key=lambda r: (r['position'], int(r['id']))) if int(r['id']) != guild.id],
        'categories': [{'id': int(c['id']), 'name': c['name'], 'position': c['position'],
                        'overwrites': expected_overwrites(dg, c)} for c in by_pos((4,))],
        'text_channels': [{'id': int(c['id']), 'name': c['name'], 'topic': c['topic'], 'position': c['position'],
                           'category_id': cat_id(c), 'category_name': cat_name(c), 'nsfw': c['nsfw'],
                           'slowmode_delay': c['rate_limit_per_user'],
                           'default_auto_archive_duration': c['default_auto_archive_duration'],
                           'default_thread_slowmode_delay': c['default_thread_rate_limit_per_user'],
                           'overwrites': expected_overwrites(dg, c)} for c in by_pos((0, 5))],
        'voice_channels': [{'id': int(c['id']), 'name': c['name'], 'position': c['position'],
                            'category_id': cat_id(c), 'category_name': cat_name(c), 'bitrate': c['bitrate'],
                            'user_limit': c['user_limit'], 'rtc_region': c['rtc_region'],
                            'video_quality_mode': c['video_quality_mode'],
                            'overwrites': expected_overwrites(dg, c)} for c in by_pos((2,))],
        'thread_channels': [{'id': int(c['id']), 'name': c['name'], 'parent_id': int(c['parent_id']),
                             'slowmode_delay': 0, 'archived': False, 'auto_archive_duration': 1440, 'locked': False,
                             'type': 11} for c in chans.values() if c['type'] == 11],
        'forum_channels': [{'id': int(c['id']), 'name': c['name'], 'position': c['position'],
                            'category_id': cat_id(c), 'category_name': cat_name(c), 'nsfw': c['nsfw'],
                            'topic': c['topic'], 'overwrites': expected_overwrites(dg, c),
                            'available_tags': [{'id': int(t['id']), 'name': t['name'], 'emoji': t['emoji_name']}
                                               for t in c['available_tags']]} for c in by_pos((15,))],
        'emojis': [{'id': int(e['id']), 'name': e['name'], 'url': str(dg.get_emoji(int(e['id'])).url),
                    'animated': False, 'available': True, 'managed': False} for e in g.emojis.values()],
        'stickers': [{'id': int(s['id']), 'name': s['name'], 'description': s['description'],
                      'url': f"{discord.asset.Asset.BASE}/stickers/{s['id']}.png", 'format': 1}
                     for s in g.stickers.values()],
        'webhooks': [{'id': int(w['id']), 'name': w['name'], 'channel_id': int(w['channel_id']), 'type': 1}
                     for w in g.webhooks.values()],
        'bans': [{'user_id': uid, 'user_name': emu.world.users[uid]['username'], 'reason': b['reason']}
                 for uid, b in sorted(g.bans.items())],
    }


def backup_text(cog, guild) -> str:
    return (cog.backup_dir / f'backup_{guild.id}.json').read_text(encoding='ascii')


async def test_backup_writes_the_whole_document(emu, guild, bot, cog, logs, monkeypatch):
    ban(emu, guild, 'raider', 'nuked us')
    ban(emu, guild, 'spammer', None)
    log_channel = guild.channels['mod-log']
    cog.get_guild_config(guild.id).log_channel_id = log_channel
    dg = bot.get_guild(guild.id)

    ok, path = await cog.create_backup(dg)
    await emu.settle()

    assert ok is True
    assert path == cog.backup_dir / f'backup_{guild.id}.json'
    text = path.read_text(encoding='ascii')
    doc = json.loads(text)
    assert re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?', doc['timestamp'])
    expected = expected_document(emu, guild, dg, doc['timestamp'])
    # Byte for byte what json.dump(indent=4) gives: key order, \u escapes, no trailing newline.
    assert text == json.dumps(expected, indent=4)
    assert '\\u00e9' in text and '\\ud835\\udd0a' in text
    assert [o['name'] for o in doc['voice_channels'][0]['overwrites']][1].startswith('<Object id=')
    assert doc['voice_channels'][0]['overwrites'][0]['allow'] & UNNAMED_BIT
    assert guild.id not in [r['id'] for r in doc['roles']]
    # No webhook credential anywhere: not in the file, not in a log line.
    token = guild.state.webhooks[guild.webhooks['Hook']]['token']
    assert token not in text and all(token not in m for _, m in logs)

    notices = emu.messages_to(log_channel)
    assert [(m.embeds[0]['title'], m.embeds[0]['description'], m.embeds[0]['color'], m.content) for m in notices] == [
        ('<a:94843fireball:1415550664897069226> Server Backup Created',
         'A backup of the server configuration has been created.', discord.Color.blue().value, '')]
    assert 'timestamp' in notices[0].embeds[0]

    # Snapshots: readable text channels were refreshed, the unreadable one was skipped.
    history = emu.find_requests('GET', '/channels/{channel_id}/messages')
    assert sorted(int(r.path.split('/')[2]) for r in history) == sorted(
        guild.channels[n] for n in ('general', 'memes', 'mod-log'))
    assert [s['content'] for s in cog.message_cache[guild.channels['general']]] == ['m3', 'm2', 'm1']
    assert cog.message_cache[guild.channels['memes']] == []
    assert guild.channels['secret'] not in cog.message_cache
    assert ('DEBUG', 'No permission to read message history in secret') in logs
    assert ('DEBUG', 'Backed up 3 messages from general') in logs
    assert ('INFO', 'Message backup completed: 3 messages from 4 text channels'.replace(' text channels', ' channels')) in logs
    assert ('INFO', f'Backup for {DESC["name"]} completed and saved to {path}') in logs
    assert ('DEBUG', 'Backed up category: Staff with 1 permission overwrites') in logs

    # A newer backup whose write fails half-way leaves the previous file as it was.
    before = path.read_bytes()
    await emu.as_user(guild.users['owner']).create_role('Newcomer')
    await emu.settle()
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) // 2, hard))
    try:
        ok2, error = await cog.create_backup(dg)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)
    assert ok2 is False and 'File too large' in error
    assert path.read_bytes() == before
    assert [p.name for p in cog.backup_dir.iterdir()] == [path.name]
    errors = [m for lvl, m in logs if lvl == 'ERROR']
    assert errors[-2] == f'Error creating backup for guild {guild.id}: {error}'
    assert errors[-1].startswith('Traceback')
    # The traceback names the error the write met, as Python's own file calls raise it.
    assert errors[-1].splitlines()[-1] == f'OSError: {error}'


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


@pytest.mark.parametrize('case', ['no icon', '404', 'refused', 'animated'])
async def test_server_icon_paths(emu, guild, bot, cog, logs, monkeypatch, case):
    dg = bot.get_guild(guild.id)
    icon_hash = guild.state.data['icon']
    if case == 'no icon':
        monkeypatch.setattr(dg, '_icon', None)
    elif case == '404':
        del emu.world.assets[icon_hash]
    elif case == 'refused':
        monkeypatch.setattr(discord.asset.Asset, 'BASE', f'http://127.0.0.1:{closed_port()}/cdn')
    else:
        emu.world.assets['a_' + icon_hash] = b'GIF89a animated'
        monkeypatch.setattr(dg, '_icon', 'a_' + icon_hash)
    icon = dg.icon

    ok, path = await cog.create_backup(dg)

    assert ok is True
    record = json.loads(path.read_text())['guild_icon']
    cdn_calls = [m for lvl, m in logs if 'server icon' in m]
    if case == 'no icon':
        assert record is None
        assert ('DEBUG', f'No server icon to backup for guild {DESC["name"]}') in logs
        assert cdn_calls == [f'No server icon to backup for guild {DESC["name"]}']
        return
    head = {'url': str(icon.url), 'hash': icon.key, 'animated': case == 'animated'}
    if case == '404':
        assert record == head
        assert ('WARNING', 'Failed to download server icon for backup: HTTP 404') in logs
    elif case == 'refused':
        assert record == head
        assert [lvl for lvl, m in logs if m.startswith('Error backing up server icon: ')] == ['ERROR']
        assert 'Cannot connect to host' in next(m for m in cdn_calls if m.startswith('Error backing up'))
    else:
        assert record == dict(head, data=base64.b64encode(b'GIF89a animated').decode(), format='gif')
        assert ('INFO', f'Backed up server icon with data for guild {DESC["name"]}') in logs


async def test_listings_refused_or_failing_still_write_the_file(emu, guild, bot, cog, logs):
    ban(emu, guild, 'raider', 'x')
    emu.fail('GET', '/guilds/{guild_id}/webhooks', status=403, body={'message': 'Missing Permissions', 'code': 50013})
    emu.fail('GET', '/guilds/{guild_id}/bans', status=503)
    dg = bot.get_guild(guild.id)

    ok, path = await cog.create_backup(dg)

    assert ok is True
    doc = json.loads(path.read_text())
    assert doc['webhooks'] == [] and doc['bans'] == []
    assert ('WARNING', f'No permission to fetch webhooks in {DESC["name"]}') in logs
    http = [m for lvl, m in logs if lvl == 'ERROR' and m.startswith('HTTP error while fetching bans')]
    assert http == [f'HTTP error while fetching bans in {DESC["name"]}: 503 Service Unavailable (error code: 0): '
                    '503: Emulated failure']
    assert len(emu.find_requests('GET', '/guilds/{guild_id}/webhooks')) == 1
    assert len(emu.find_requests('GET', '/guilds/{guild_id}/bans')) == 1


async def test_rate_limited_listings_wait_and_retry(emu, guild, bot, cog, logs):
    """429 once for webhooks (one 5 s wait), 429 on every attempt for bans (5 s, 10 s, give up)."""
    ban(emu, guild, 'raider', 'x')
    emu.fail('GET', '/guilds/{guild_id}/webhooks', status=429, times=1)
    emu.fail('GET', '/guilds/{guild_id}/bans', status=429, times=3)
    dg = bot.get_guild(guild.id)

    ok, path = await cog.create_backup(dg)

    assert ok is True
    doc = json.loads(path.read_text())
    assert [w['name'] for w in doc['webhooks']] == ['Hook']
    assert doc['bans'] == []
    lines = [(lvl, m) for lvl, m in logs if 'fetch' in m]
    assert lines[:4] == [
        ('WARNING', 'Rate limited while fetching webhooks, retrying in 5s (attempt 1/3)'),
        ('WARNING', 'Rate limited while fetching bans, retrying in 5s (attempt 1/3)'),
        ('WARNING', 'Rate limited while fetching bans, retrying in 10s (attempt 2/3)'),
        ('ERROR', 'Failed to fetch bans after 3 attempts due to rate limiting'),
    ]
    assert lines[4][0] == 'ERROR' and lines[4][1].startswith(f'HTTP error while fetching bans in {DESC["name"]}: 429')
    hooks = emu.find_requests('GET', '/guilds/{guild_id}/webhooks')
    bans = emu.find_requests('GET', '/guilds/{guild_id}/bans')
    assert [r.status for r in hooks] == [429, 200] and [r.status for r in bans] == [429, 429, 429]
    assert hooks[1].at - hooks[0].at == pytest.approx(5, abs=0.5)
    assert [round(b.at - a.at) for a, b in zip(bans, bans[1:])] == [5, 10]


async def test_an_error_in_the_structure_fails_without_touching_the_file(emu, guild, bot, cog, logs, monkeypatch):
    dg = bot.get_guild(guild.id)
    ok, path = await cog.create_backup(dg)
    before = path.read_bytes()
    emoji = dg.emojis[0]
    monkeypatch.setattr(type(emoji), 'url', property(lambda self: 1 / 0))

    ok2, error = await cog.create_backup(dg)

    assert (ok2, error) == (False, 'division by zero')
    assert path.read_bytes() == before
    assert not emu.find_requests('GET', '/guilds/{guild_id}/webhooks')[1:]  # ended before the listings


@pytest.mark.parametrize('guild_spec', [dict(DESC, channels=DESC['channels'] + [f'ticket-{i}' for i in range(30)])])
async def test_closing_the_bot_stops_a_backup_with_one_line(emu, guild, bot, cog, logs, monkeypatch, data_dir):
    from tests.integration.harness import pause_call
    dg = bot.get_guild(guild.id)
    reading = pause_call(monkeypatch, bot.http, 'logs_from', nth=2)
    run = asyncio.create_task(cog.create_backup(dg))
    await asyncio.wait_for(reading.reached.wait(), 10)
    logs.clear()
    await bot.close()
    reading.release.set()

    # At the backup pacing the other 30 channels would have taken 15 seconds.
    assert await asyncio.wait_for(run, 2) == (False, 'the client is closed')
    assert [(lvl, m) for lvl, m in logs if lvl in ('WARNING', 'ERROR')] == [
        ('WARNING', f'Backup for guild {dg.name} ({guild.id}) stopped: the client is closed')]
    assert len(emu.find_requests('GET', '/channels/{channel_id}/messages')) == 1
    assert not (data_dir / 'backups' / f'backup_{guild.id}.json').exists()


async def test_notice_failures_do_not_fail_the_backup(emu, guild, bot, cog, logs):
    dg = bot.get_guild(guild.id)
    cfg = cog.get_guild_config(guild.id)
    cfg.log_channel_id = 424242  # a channel that no longer exists
    assert (await cog.create_backup(dg))[0] is True
    cfg.log_channel_id = guild.channels['mod-log']
    emu.fail('POST', '/channels/{channel_id}/messages', status=403, body={'message': 'Missing Access', 'code': 50001})
    assert (await cog.create_backup(dg))[0] is True
    assert emu.messages_to(guild.channels['mod-log']) == []
    assert [m for lvl, m in logs if m.startswith('Failed to send backup notification')] == [
        'Failed to send backup notification: 403 Forbidden (error code: 50001): Missing Access']
