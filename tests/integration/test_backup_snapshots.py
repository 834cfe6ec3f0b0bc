"""Recent-message snapshots: the refresh, the per-message task, Redis and memory stores."""

from __future__ import annotations

import asyncio
import pickle
import gzip

import pytest
import redis

DESC = {
    'name': 'Snap Guild', 'owner': 'owner', 'members': ['alice', 'bob'],
    'channels': ['general', 'quiet'],
    'messages': [{'channel': 'general', 'author': 'alice', 'content': f'old{i}'} for i in range(4)],
}


@pytest.fixture
def guild_spec():
    return dict(DESC)


def contents(snaps):
    return [s['content'] for s in snaps]


def redis_list(redis_url, channel_id):
    raw = redis.Redis.from_url(redis_url).get(f'antinuke:messages:{channel_id}')
    return None if raw is None else pickle.loads(gzip.decompress(raw))


async def post(emu, guild, bot, channel, author, content, **body):
    msg = emu.world.create_message(guild.channels[channel], guild.users[author], dict({'content': content}, **body))
    await emu.settle()
    return next(m for m in bot.cached_messages if m.id == int(msg['id']))


async def test_refresh_keeps_the_three_newest_with_the_snapshot_fields(emu, guild, bot, cog, logs):
    attachments = [{'id': str(i), 'filename': f'f{i}.png', 'size': 1, 'url': f'https://files.example/f{i}.png',
                    'proxy_url': f'https://files.example/p{i}.png'} for i in (1, 2)]
    await post(emu, guild, bot, 'general', 'bob', 'with files', attachments_out=attachments,
               embeds=[{'title': 'E', 'description': 'd'}])
    channel = bot.get_channel(guild.channels['general'])

    snaps = await cog.backup_channel_messages(channel)

    assert contents(snaps) == ['with files', 'old3', 'old2']
    assert cog.message_cache[channel.id] == snaps
    first, newest_raw = snaps[0], emu.world.channel_messages(channel.id)[-1]
    bob = bot.get_guild(guild.id).get_member(guild.users['bob'])
    assert list(first) == ['id', 'author_id', 'author_name', 'author_avatar', 'content', 'timestamp', 'attachments',
                           'embeds', 'is_bot']
    assert first['id'] == int(newest_raw['id']) and first['author_id'] == bob.id
    assert first['author_name'] == bob.display_name and first['author_avatar'] == str(bob.display_avatar.url)
    assert first['timestamp'].endswith('+00:00')
    assert first['attachments'] == ['https://files.example/f1.png', 'https://files.example/f2.png']
    assert [e['title'] for e in first['embeds']] == ['E'] and first['is_bot'] is False
    assert snaps[1]['attachments'] == [] and snaps[1]['embeds'] == []
    # An empty channel replaces what the channel had with an empty list.
    quiet = bot.get_channel(guild.channels['quiet'])
    assert await cog.backup_channel_messages(quiet) == [] and cog.message_cache[quiet.id] == []


async def test_refresh_under_rate_limit_and_refusal(emu, guild, bot, cog, logs):
    channel = bot.get_channel(guild.channels['general'])
    cid = channel.id
    # Two 429s, then success: waits of 1 and 2 seconds, the list of the third attempt only.
    emu.fail('GET', '/channels/{channel_id}/messages', status=429, times=2)
    assert contents(await cog.backup_channel_messages(channel)) == ['old3', 'old2', 'old1']
    assert [m for lvl, m in logs if lvl == 'WARNING'] == [
        f'Rate limited on channel {cid}, waiting 1.00s (attempt 1/3)',
        f'Rate limited on channel {cid}, waiting 2.00s (attempt 2/3)']
    reads = emu.find_requests('GET', '/channels/{channel_id}/messages')
    assert [round(b.at - a.at) for a, b in zip(reads, reads[1:])] == [1, 2]
    kept = cog.message_cache[cid]

    # A refused read: one attempt, the HTTP error line, nothing stored.
    logs.clear()
    emu.fail('GET', '/channels/{channel_id}/messages', status=403, body={'message': 'Missing Access', 'code': 50001})
    assert await cog.backup_channel_messages(channel) == []
    assert logs == [('ERROR', f'HTTP error backing up messages for channel {cid}: 403 Forbidden (error code: 50001): '
                              'Missing Access')]
    assert cog.message_cache[cid] == kept

    # Three 429s: waits of 1, 2 and 4 seconds, then it gives up; nothing stored.
    logs.clear()
    emu.fail('GET', '/channels/{channel_id}/messages', status=429, times=3)
    assert await cog.backup_channel_messages(channel) == []
    assert logs == [('WARNING', f'Rate limited on channel {cid}, waiting {w}s (attempt {n}/3)')
                    for n, w in ((1, '1.00'), (2, '2.00'), (3, '4.00'))] + [
        ('ERROR', f'Failed to backup messages for channel {cid} after 3 retries')]
    assert cog.message_cache[cid] == kept


async def test_refresh_whose_redis_write_fails_counts_nothing(emu, guild, bot, cog, logs, redis_url, monkeypatch):
    await cog.redis_cache.connect()
    channel = bot.get_channel(guild.channels['general'])
    assert contents(await cog.backup_channel_messages(channel)) == ['old3', 'old2', 'old1']
    ttl = redis.Redis.from_url(redis_url).ttl(f'antinuke:messages:{channel.id}')
    assert 1790 <= ttl <= 1800
    await post(emu, guild, bot, 'general', 'alice', 'newer')

    async def broken_set(*args, **kwargs):
        raise ConnectionError('redis went away')
    monkeypatch.setattr(cog.redis_cache.redis_client, 'set', broken_set)
    assert await cog.backup_channel_messages(channel) == []
    assert ('ERROR', 'Failed to cache channel messages: redis went away') in logs
    assert contents(redis_list(redis_url, channel.id)) == ['old3', 'old2', 'old1']
    assert channel.id not in cog.message_cache


@pytest.mark.parametrize('store', ['memory', 'redis'])
async def test_concurrent_messages_keep_three_newest_in_order(emu, guild, bot, cog, store, request):
    if store == 'redis':
        redis_url = request.getfixturevalue('redis_url')
        await cog.redis_cache.connect()
    msgs = [await post(emu, guild, bot, 'general', 'alice', f'new{i}') for i in range(4)]
    bot_msg = await post(emu, guild, bot, 'general', '@bot', 'from the bot')
    await asyncio.gather(*(cog._cache_message_background(m) for m in msgs))
    cid = guild.channels['general']
    stored = redis_list(redis_url, cid) if store == 'redis' else cog.message_cache[cid]
    assert contents(stored) == ['new3', 'new2', 'new1']
    if store == 'redis':
        assert cid not in cog.message_cache
        assert 1790 <= redis.Redis.from_url(redis_url).ttl(f'antinuke:messages:{cid}') <= 1800
    # A refresh and then a task for a message the refresh already holds: no duplicate.
    snaps = await cog.backup_channel_messages(bot.get_channel(cid))
    assert contents(snaps) == ['from the bot', 'new3', 'new2'] and snaps[0]['is_bot'] is True
    await cog._cache_message_background(bot_msg)
    stored = redis_list(redis_url, cid) if store == 'redis' else cog.message_cache[cid]
    assert contents(stored) == ['from the bot', 'new3', 'new2']
    assert list(cog.message_cache_locks) == [cid]


async def test_task_with_failing_redis_read_starts_a_new_list(emu, guild, bot, cog, logs, redis_url, monkeypatch):
    await cog.redis_cache.connect()
    channel = bot.get_channel(guild.channels['general'])
    await cog.backup_channel_messages(channel)
    msg = await post(emu, guild, bot, 'general', 'bob', 'fresh')

    async def broken_get(*args, **kwargs):
        raise ConnectionError('read failed')
    monkeypatch.setattr(cog.redis_cache.redis_client, 'get', broken_get)
    await cog._cache_message_background(msg)
    monkeypatch.undo()
    assert contents(redis_list(redis_url, channel.id)) == ['fresh']
    assert ('ERROR', 'Failed to get cached messages: read failed') in logs


@pytest.mark.parametrize('stop', ['close', 'cancel'])
async def test_refresh_stopped_mid_read_leaves_the_channel_lock_free(emu, guild, bot, cog, logs, monkeypatch, stop):
    channel = bot.get_channel(guild.channels['general'])
    reading, go_on = asyncio.Event(), asyncio.Event()
    real_logs_from = bot.http.logs_from

    async def slow_logs_from(*args, **kwargs):
        reading.set()
        await go_on.wait()
        return await real_logs_from(*args, **kwargs)
    monkeypatch.setattr(bot.http, 'logs_from', slow_logs_from)
    logs.clear()

    if stop == 'close':
        # Driven by hand: the first step runs into the history read and suspends there.
        coro = cog.backup_channel_messages(channel)
        coro.send(None)
        assert reading.is_set() and cog.message_cache_locks[channel.id].locked()
        coro.close()
    else:
        task = asyncio.create_task(cog.backup_channel_messages(channel))
        await reading.wait()
        assert cog.message_cache_locks[channel.id].locked()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert not cog.message_cache_locks[channel.id].locked()
    assert channel.id not in cog.message_cache and logs == []

    # The next refresh of the channel is not kept waiting.
    go_on.set()
    snaps = await asyncio.wait_for(cog.backup_channel_messages(channel), 5)
    assert contents(snaps) == ['old3', 'old2', 'old1']


async def test_snapshot_timestamp_is_the_messages_creation_time(emu, guild, bot, cog):
    import discord
    cid = guild.channels['general']
    channel = bot.get_channel(cid)
    ms = [1420070400000, 1420070400001, 1700000000000, 1700000000123, 1700000000999, 2000000000500]
    for i, t in enumerate(ms):
        data = emu.world.create_message(cid, guild.users['alice'], {'content': 'x'}, store=False)
        data['id'] = str(((t - 1420070400000) << 22) + i)
        message = discord.Message(state=bot._connection, channel=channel, data=data)
        await cog._cache_message_background(message)
        assert cog.message_cache[cid][0]['timestamp'] == message.created_at.isoformat()
