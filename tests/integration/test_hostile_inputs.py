"""Hostile and broken inputs never stop the bot: settings, quarantine and backup files with
bytes that are not UTF-8 or nesting beyond the parser's bound, temporary files of an
interrupted write, names full of control characters, oversized and stalled Redis values."""

from __future__ import annotations

import asyncio
import contextlib
import gzip
import json
import os
import pickle
import socket
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from tests.integration.commands_support import say
from tests.integration.monitor_support import problems

REASON = 'AntiNuke: Suspicious administrative actions detected'
DEEP = 100_000
OTHER_GUILD = 4242

# Each bad kind of file, as the bytes written and a text its error line must show.
BAD_FILES = {
    'invalid-utf8': (b'{"enabled": true, "punishment": "\xff\xfe ban"}', '\ufffd'),
    'deep-nesting': (b'{"whitelist": ' + b'[' * DEEP + b']' * DEEP + b'}', 'nesting deeper than 512 levels'),
    'invalid-utf8-outside-strings': (b'{"enabled": \xc3\x28}', '\ufffd'),
}


def attack_is_punished(emu, guild):
    async def run():
        actor = emu.as_user(guild.users['mod'])
        for name in ('general', 'memes', 'announcements'):
            await actor.delete_channel(guild.channels[name])
            await emu.settle()
        bans = emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')
        assert [r.path.rsplit('/', 1)[1] for r in bans] == [str(guild.users['mod'])]
        assert bans[0].reason == REASON
    return run()


@pytest.fixture(params=sorted(BAD_FILES))
def bad_files(request, settings, data_dir, guild):
    """The test guild protected by a good file; another guild's settings file and the
    quarantine file both bad in the same way."""
    settings(guild.id, enabled=True, punishment='ban', auto_recover=False)
    content, shown = BAD_FILES[request.param]
    config = data_dir / 'config'
    (config / f'{OTHER_GUILD}_config.json').write_bytes(content)
    (config / 'quarantined_users.json').write_bytes(content)
    return content, shown


async def test_bad_settings_and_quarantine_files_are_kept_aside(bad_files, emu, guild, bot, cog, logs, data_dir):
    content, shown = bad_files
    errors = [m for lvl, m in logs if lvl == 'ERROR']
    [settings_error] = [m for m in errors if m.startswith(f'Error loading AntiNuke config for guild {OTHER_GUILD}: ')]
    [quarantine_error] = [m for m in errors if m.startswith('Error loading quarantined users data: ')]
    assert shown in settings_error and shown in quarantine_error
    # The unreadable guild runs on defaults, the table is empty, and both files are kept.
    other = cog.get_guild_config(OTHER_GUILD)
    assert other.enabled is False and other.whitelist == [bot.user.id] and cog.quarantined_users == {}
    config = data_dir / 'config'
    for name in (f'{OTHER_GUILD}_config.json', 'quarantined_users.json'):
        [kept] = list(config.glob(f'{name}.unreadable-*'))
        assert kept.read_bytes() == content
    # Every other guild is still protected.
    await attack_is_punished(emu, guild)


async def test_temporary_files_of_an_interrupted_write_are_removed_at_start(data_dir, emu, guild, logs):
    from tests.integration.harness import make_bot, start_bot, stop_bot

    config, backups = data_dir / 'config', data_dir / 'backups'
    config.mkdir()
    backups.mkdir()
    gone = subprocess.Popen(['true'])
    gone.wait()  # reaped: its pid names no process
    dead, alive = gone.pid, os.getppid()
    # A name of this process's own id that it is not writing is an earlier run's: a container's
    # main process has the same id at every start.
    stale = [config / f'123_config.json.{dead}.7.tmp', config / f'quarantined_users.json.{dead}.1.tmp',
             backups / f'backup_{guild.id}_20250101_000000.json.{dead}.3.tmp',
             config / f'123_config.json.{os.getpid()}.9.tmp', config / f'quarantined_users.json.{os.getpid()}.1.tmp']
    # Not names of this system's writes, or a write of another process that still runs
    # (sharing the data directory, its rename is yet to come): left alone.
    foreign = [config / 'notes.tmp', config / '123_config.json.tmp', config / 'x.json.abc.1.tmp',
               config / '123_config.txt.55.1.tmp',
               config / f'quarantined_users.json.{alive}.2.tmp', config / '5_config.json.1.1.tmp']
    for path in stale + foreign:
        path.write_text('{"half": ')

    bot = make_bot(strict=True)
    runner = await start_bot(emu, bot)
    try:
        assert [p for p in stale if p.exists()] == []
        assert all(p.exists() for p in foreign)
        removed = sorted(m for lvl, m in logs if lvl == 'INFO' and m.startswith('Removed the temporary file '))
        assert removed == sorted(f'Removed the temporary file {p} of an interrupted write' for p in stale)
    finally:
        await stop_bot(bot, runner)


# --- backups -------------------------------------------------------------------------

HOSTILE_NAME = 'Evil\nGuild\r\x1b[2J\ud800'


def broken_backup(text: str, kind: str) -> bytes:
    doc = json.loads(text)
    if kind == 'invalid-utf8':
        doc['roles'][0]['name'] = '@@NAME@@'
        return json.dumps(doc, indent=4).encode().replace(b'@@NAME@@', b'Mod\xff\xc0erator')
    if kind == 'deep-role-record':
        doc['roles'][0]['tags'] = '@@DEEP@@'
        return json.dumps(doc, indent=4).encode().replace(b'"@@DEEP@@"', b'[' * DEEP + b']' * DEEP)
    if kind == 'deep-at-513':
        doc['roles'][0]['tags'] = '@@DEEP@@'
        return json.dumps(doc, indent=4).encode().replace(b'"@@DEEP@@"', b'[' * 510 + b']' * 510)
    raise AssertionError(kind)


@pytest.mark.parametrize('kind, shown', [
    ('invalid-utf8', '\ufffd'),
    ('deep-role-record', 'nesting deeper than 512 levels'),
    ('deep-at-513', 'nesting deeper than 512 levels'),
])
async def test_restore_of_a_broken_backup_answers(emu, guild, bot, cog, logs, kind, shown):
    dguild = bot.get_guild(guild.id)
    ok, path = await cog.create_backup(dguild)
    assert ok
    await emu.settle()
    backup = Path(path)
    backup.write_bytes(broken_backup(backup.read_text(), kind))
    del logs[:]

    ok, message = await cog.restore_from_backup(dguild, path)

    assert ok is False and message.startswith('Restoration failed: ') and shown in message
    errors = problems(logs)
    assert [lvl for lvl, _ in errors] == ['ERROR', 'ERROR']
    assert errors[0][1] == 'Error restoring backup: ' + message[len('Restoration failed: '):]
    assert errors[1][1].startswith('Traceback (most recent call last):\n')
    # The bot goes on answering commands.
    [reply] = await say(emu, guild, '.antinuke log')
    assert 'No log channel set' in reply.content


async def test_restore_at_the_depth_bound_reads_the_backup(emu, guild, bot, cog, logs):
    await emu.as_user(guild.users['owner']).rename_guild(HOSTILE_NAME)
    await emu.settle()
    dguild = bot.get_guild(guild.id)
    ok, path = await cog.create_backup(dguild)
    assert ok
    await emu.settle()
    backup = Path(path)
    doc = json.loads(backup.read_text())
    doc['roles'][0]['tags'] = '@@DEEP@@'
    # The document, the role list and the role record are three levels: 509 more make 512.
    backup.write_bytes(json.dumps(doc).encode().replace(b'"@@DEEP@@"', b'[' * 509 + b']' * 509))

    ok, message = await cog.restore_from_backup(dguild, path)
    await emu.settle()
    assert ok is True, message
    # The hostile guild name reaches the log line escaped, its lone surrogate replaced.
    assert ('INFO', f'Starting restoration for guild Evil\\nGuild\\r\\x1b[2J? from {backup.name}') in logs


# --- Redis ---------------------------------------------------------------------------

def gzip_bomb(size: int) -> bytes:
    """`size` zero bytes as one gzip member, built without holding them in memory."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = bytes(1 << 20)
    out = [packer.compress(chunk) for _ in range(size >> 20)]
    out.append(packer.flush())
    return b''.join(out)


async def test_a_gzip_bomb_in_redis_is_refused_under_the_cap(redis_url, emu, guild, bot, cog, logs):
    import redis
    await cog.redis_cache.connect()
    channel = guild.channels['general']
    bomb = gzip_bomb(1 << 30)
    assert len(bomb) < 2 << 20
    just_over = gzip.compress(bytes((8 << 20) + 1))
    just_under = gzip.compress(b'\x80\x04]\x94.' + bytes((8 << 20) - 6))  # a pickled [] padded to 8 MiB
    client = redis.Redis.from_url(redis_url)
    client.set(f'antinuke:messages:{channel}', bomb)
    client.set(f'antinuke:messages:{channel + 1}', just_over)
    client.set(f'antinuke:messages:{channel + 2}', just_under)

    started = time.monotonic()
    assert await cog.redis_cache.get_cached_messages(channel) == []
    # Inflating the whole gigabyte would take seconds; the cap stops after 8 MiB.
    assert time.monotonic() - started < 1.0
    assert await cog.redis_cache.get_cached_messages(channel + 1) == []
    assert await cog.redis_cache.get_cached_messages(channel + 2) == []
    refused = 'Failed to get cached messages: decompressed value is larger than 8388608 bytes'
    assert problems(logs) == [('ERROR', refused), ('ERROR', refused)]


@contextlib.asynccontextmanager
async def silent_redis():
    """A Redis stand-in that accepts connections, reads what it is sent and never answers."""
    received, writers = [], []

    async def handle(reader, writer):
        writers.append(writer)
        with contextlib.suppress(Exception):
            while data := await reader.read(65536):
                received.append(data)

    server = await asyncio.start_server(handle, '127.0.0.1', 0, family=socket.AF_INET)
    port = server.sockets[0].getsockname()[1]
    try:
        yield f'redis://127.0.0.1:{port}/0', received
    finally:
        server.close()
        for writer in writers:
            writer.close()
        await server.wait_closed()


def snapshot_tasks():
    return [t for t in asyncio.all_tasks() if not t.done() and '_cache_message_background' in repr(t.get_coro())]


@pytest.fixture
def snapshotting(settings, guild):
    settings(guild.id, enabled=True, backups_enabled=True, punishment='ban', auto_recover=False)


async def test_a_stalled_redis_keeps_the_snapshot_work_bounded(snapshotting, redis_url, emu, guild, bot, cog, logs,
                                                               monkeypatch):
    import redis
    import redis.asyncio
    channels = [guild.channels['general'], guild.channels['memes']]
    async with silent_redis() as (url, received):
        monkeypatch.setenv('QM_ANTINUKE_REDIS_URL', url)
        await cog.redis_cache.connect()
        assert cog.redis_cache.connected
        del logs[:]
        started = time.monotonic()
        for i in range(400):
            emu.world.create_message(channels[i % 2], guild.users['alice'], {'content': f'spam {i}'})
            if i % 50 == 49:
                await asyncio.sleep(0.05)
        # Every message delivered and handled (each task ends at its first step or waits).
        while any(not s.queue.empty() or s.sending for s in emu.sessions):
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.5)

        # Per channel one write in flight and one waiting, however many messages came.
        assert received, 'the writes never reached the stand-in'
        assert 0 < len(snapshot_tasks()) <= 2 * len(channels)
        assert problems(logs) == []

        # Redis comes back while the first writes still wait for their answers: they time out,
        # and the waiting writes then store each channel's newest messages.
        cog.redis_cache.redis_client = redis.asyncio.Redis.from_url(redis_url)
        deadline = started + 20
        while snapshot_tasks() and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        assert snapshot_tasks() == []
        # Both channels timed out at nearly the same moment: one line says so.
        assert problems(logs) == [('ERROR', 'Failed to get cached messages: Redis did not answer within 5 seconds')]
        await cog.redis_cache.redis_client.aclose()

    stored = redis.Redis.from_url(redis_url)
    for n, ch in enumerate(channels):
        snaps = pickle.loads(gzip.decompress(stored.get(f'antinuke:messages:{ch}')))
        assert [s['content'] for s in snaps] == [f'spam {i}' for i in (398 + n, 396 + n, 394 + n)]


# --- recovery ------------------------------------------------------------------------

@pytest.fixture
def recovering(settings, guild):
    settings(guild.id, enabled=False, punishment='ban', auto_recover=True)


async def test_recovery_message_cleanup_skips_the_channels_it_deleted(recovering, emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    dguild = bot.get_guild(guild.id)
    ok, _ = await cog.create_backup(dguild)
    assert ok
    await emu.settle()
    attacker = emu.as_user(mod)
    made = [await attacker.create_channel(f'raid-{i}') for i in range(3)]
    for channel in made:
        await attacker.send_message(channel['id'], 'raid here')
    await attacker.send_message(guild.channels['general'], 'raid there')
    await emu.settle()
    del logs[:]

    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    await emu.settle()

    assert all(int(c['id']) not in guild.state.channels for c in made)
    assert ('INFO', f'Cleaned up 1 malicious messages from {mod} in guild {guild.id}') in logs
    assert problems(logs) == []
    gone = {c['id'] for c in made}
    reads = [r.path for r in emu.find_requests('GET', '/channels/{channel_id}/messages')]
    assert reads and not [p for p in reads if p.split('/')[2] in gone]


@pytest.fixture
def protecting_with_recovery(settings, guild):
    settings(guild.id, enabled=True, punishment='ban', auto_recover=True)


@pytest.mark.parametrize('kind, shown', [('invalid-utf8', '\ufffd'), ('deep-role-record', 'nesting deeper')])
async def test_a_broken_backup_leaves_the_punishment_standing(protecting_with_recovery, emu, guild, bot, cog, logs,
                                                              kind, shown):
    ok, path = await cog.create_backup(bot.get_guild(guild.id))
    assert ok
    await emu.settle()
    backup = Path(path)
    backup.write_bytes(broken_backup(backup.read_text(), kind))

    await attack_is_punished(emu, guild)
    await emu.settle()
    [line] = [m for lvl, m in logs if lvl == 'ERROR' and m.startswith('Error loading backup for recovery: ')]
    assert shown in line
