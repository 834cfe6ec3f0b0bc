"""Message monitor: content records, the action store's message keys, the snapshot task,
@everyone/@here floods and mention raids scored by confidence, handed to the punishment path."""

from __future__ import annotations

import asyncio
import gc
import logging
import time

import pytest

from tests.integration.monitor_support import THRESHOLDS, notices, problems

FLOOD = 'mass @everyone/@here pings'
ALERT = '<:warningcircle:1394409293532364900> AntiNuke: Monitoring Suspicious Activity'
GOLD = 0xF1C40F

DESC = {
    'name': 'Ping Town', 'owner': 'owner',
    'members': ['admin', 'alice', 'bob', 'carol', 'dave', {'name': 'spambot', 'bot': True}],
    'roles': [
        {'name': 'Member', 'members': ['alice', 'bob', 'carol', 'dave']},
        {'name': 'Announcers', 'members': ['spambot', 'bob'], 'permissions': ['mention_everyone']},
        {'name': 'SpamBot', 'members': ['spambot'], 'permissions': 'administrator', 'managed': True},
        {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
        {'name': 'Admin', 'members': ['admin'], 'permissions': 'administrator'},
    ],
    'channels': ['general', 'memes', 'random', {'name': 'chat', 'type': 'thread', 'parent': 'general'},
                 {'name': 'Voice', 'type': 'category', 'channels': [{'name': 'lounge', 'type': 'voice'}]},
                 'mod-log'],
    'webhooks': [{'channel': 'general', 'name': 'Hook', 'by': 'admin'}],
}


# Every test's guild is protected with the default thresholds; a test's `conf` changes them.
pytestmark = [pytest.mark.protection(punishment='kick', auto_recover=False, thresholds=THRESHOLDS),
              pytest.mark.usefixtures('protected')]


@pytest.fixture
def guild_spec():
    return {k: (list(v) if isinstance(v, list) else v) for k, v in DESC.items()}


@pytest.fixture
def handed(cog):
    """What the monitor hands to the punishment path: (author id, reason, is_webhook)."""
    calls = []

    async def spy(guild, member, reason_detail, is_webhook=False):
        calls.append((member.id, reason_detail, is_webhook))
    cog._handle_ping_punishment = spy
    return calls


@pytest.fixture
def snapshots(cog):
    """Channels of the messages whose snapshot task was started."""
    seen = []

    async def spy(message):
        seen.append(message.channel.id)
    cog._cache_message_background = spy
    return seen


def entry(cog, guild, name):
    return cog.recent_actions.get(guild.id, {}).get(guild.users[name])


def mention(guild, *names):
    return ' '.join(f'<@{guild.users[n]}>' for n in names)


async def say(emu, guild, who, channel, content, **kw):
    msg = await emu.as_user(guild.users[who]).send_message(guild.channels[channel], content, **kw)
    await emu.settle()
    return msg


# ---- what is not watched ---------------------------------------------------------------------

@pytest.mark.parametrize('case, conf', [
    ('own message', {'backups_enabled': True}),
    ('direct message', {'backups_enabled': True}),
    ('protection off', {'backups_enabled': True, 'enabled': False}),
])
async def test_unwatched_messages_leave_nothing(emu, guild, bot, cog, snapshots, handed, case, conf):
    ping = mention(guild, 'alice', 'bob', 'carol') + ' @everyone'
    if case == 'own message':
        await emu.as_user(guild.users['@bot']).send_message(guild.channels['general'], ping)
    elif case == 'direct message':
        await emu.as_user(guild.users['spambot']).send_dm_to_bot(ping)
    else:
        await emu.as_user(guild.users['spambot']).send_message(guild.channels['general'], ping)
    await emu.settle()
    assert (snapshots, handed) == ([], [])
    assert cog.recent_message_contents == {} and cog.recent_actions == {}
    assert not any(cog.message_cache.values())  # the first backup sweep left empty lists only


@pytest.mark.parametrize('conf, channel, started', [
    ({'backups_enabled': True}, 'general', True),
    ({'backups_enabled': True, 'monitor_mentions': False}, 'general', True),
    ({'backups_enabled': False}, 'general', False),
    ({'backups_enabled': True}, 'lounge', False),
    ({'backups_enabled': True}, 'chat', False),
])
async def test_snapshot_only_with_backups_in_text_channels(emu, guild, bot, cog, conf, channel, started):
    msg = await say(emu, guild, 'alice', channel, 'hello ' + mention(guild, 'bob'))
    # With the memory store nothing suspends: the snapshot is taken at once, without a task.
    assert {c: [s['id'] for s in snaps] for c, snaps in cog.message_cache.items() if snaps} == (
        {guild.channels[channel]: [int(msg['id'])]} if started else {})
    # Mention monitoring off: the snapshot is all that happens.
    recorded = conf.get('monitor_mentions', True)
    assert bool(cog.recent_message_contents) == recorded
    assert bool(cog.recent_actions) == recorded


@pytest.mark.parametrize('conf', [{'backups_enabled': True}])
async def test_snapshot_task_fills_the_message_cache(emu, guild, bot, cog):
    msg = await say(emu, guild, 'alice', 'general', 'keep me')
    cached = cog.message_cache[guild.channels['general']]
    assert [s['id'] for s in cached][:1] == [int(msg['id'])]


@pytest.mark.parametrize('conf', [{'backups_enabled': True}])
async def test_snapshots_keep_message_order_while_the_channel_is_busy(emu, guild, bot, cog):
    cid = guild.channels['general']
    channel = bot.get_channel(cid)
    await cog.backup_channel_messages(channel)  # makes the channel's lock
    lock = cog.message_cache_locks[cid]

    def newest():
        return [s['content'] for s in cog.message_cache[cid]]

    # While a refresh holds the lock, snapshots wait in tasks, in the order of the messages;
    # a later message must not slip in front of them.
    await lock.acquire()
    for text in ('one', 'two'):
        emu.world.create_message(cid, guild.users['alice'], {'content': text})
    while len(bot.cached_messages) < 2 or bot.cached_messages[-1].content != 'two':
        await asyncio.sleep(0.02)
    await asyncio.sleep(0.1)
    assert 'one' not in newest() and 'two' not in newest()
    lock.release()
    await say(emu, guild, 'alice', 'general', 'three')
    await emu.settle()
    assert newest() == ['three', 'two', 'one']
    # Once they are done the next message is taken at once again.
    await say(emu, guild, 'alice', 'general', 'four')
    assert newest() == ['four', 'three', 'two']


# ---- what is recorded --------------------------------------------------------------------

async def test_content_records_keep_the_last_ten_cut_to_100_characters(emu, guild, bot, cog):
    before = time.time()
    await say(emu, guild, 'alice', 'general', 'first')
    await say(emu, guild, 'alice', 'memes', 'é' * 150)
    for i in range(9):
        await say(emu, guild, 'alice', 'general', f'msg {i}', reply_to=1 if i == 8 else None)
    # Only attachments or embeds, no text: the author's list exists, with no record.
    await say(emu, guild, 'bob', 'general', '', embeds=[{'title': 'image'}])

    records = cog.recent_message_contents[guild.id]
    assert records[guild.users['bob']] == []
    alice = records[guild.users['alice']]
    assert len(alice) == 10
    assert [r['content'] for r in alice] == ['é' * 100] + [f'msg {i}' for i in range(9)]
    assert list(alice[0]) == ['content', 'timestamp', 'channel_id', 'is_reply', 'is_bot', 'is_webhook']
    assert alice[0]['channel_id'] == guild.channels['memes']
    assert [r['is_reply'] for r in alice] == [False] * 9 + [True]
    assert before <= alice[0]['timestamp'] <= alice[-1]['timestamp'] <= time.time()
    # Plain messages without a mention reach no action-store entry.
    assert cog.recent_actions == {}


async def test_message_keys_in_the_action_store(emu, guild, bot, cog, handed):
    first = await say(emu, guild, 'carol', 'general', 'question')
    # A member's reply pinging only the one it answers counts nothing.
    await say(emu, guild, 'alice', 'general', mention(guild, 'carol') + ' thanks', reply_to=first['id'])
    assert entry(cog, guild, 'alice') is None
    # A reply pinging three users and a role counts 2 + 1.
    role = guild.roles['Member']
    await say(emu, guild, 'alice', 'memes', mention(guild, 'carol', 'bob', 'dave') + f' <@&{role}>', reply_to=first['id'])
    alice = entry(cog, guild, 'alice')
    assert [len(alice[k]) for k in ('mentions', 'everyone_pings', 'channels_pinged', 'reply_mentions')] == [1, 0, 1, 1]
    assert alice['channel_ids'] == {guild.channels['memes']}
    assert alice['bot_status'] == {'is_bot': False, 'is_webhook': False}

    # Automated senders get their entry even without a mention, without channel ids.
    await say(emu, guild, 'spambot', 'general', 'beep')
    await emu.as_user(guild.users['admin']).webhook_message(guild.webhooks['Hook'], 'hook says hi')
    await emu.settle()
    bot_entry = entry(cog, guild, 'spambot')
    hook_entry = cog.recent_actions[guild.id][guild.webhooks['Hook']]
    for e in (bot_entry, hook_entry):
        assert list(e) == ['mentions', 'everyone_pings', 'channels_pinged', 'reply_mentions', 'bot_status']
        assert all(e[k] == [] for k in ('mentions', 'everyone_pings', 'channels_pinged', 'reply_mentions'))
    assert bot_entry['bot_status'] == {'is_bot': True, 'is_webhook': False}
    # The emulator, like Discord, flags a webhook author as a bot.
    assert hook_entry['bot_status'] == {'is_bot': True, 'is_webhook': True}
    assert handed == []


# ---- @everyone/@here floods --------------------------------------------------------------

@pytest.mark.parametrize('conf, needed, shown', [
    ({}, 3, '3/3'),
    ({'thresholds': {'everyone_ping': None}}, 2, '2/2'),
])
async def test_member_everyone_flood(emu, guild, bot, cog, handed, logs, conf, needed, shown):
    alice = guild.users['alice']
    for i in range(needed - 1):
        await say(emu, guild, 'alice', 'general', f'@everyone news {i}')
    assert handed == []
    await say(emu, guild, 'alice', 'general', '@here last one ' + mention(guild, 'bob', 'carol', 'dave'))
    assert handed == [(alice, FLOOD, False)]
    assert ('WARNING', f'AntiNuke: User {alice} in guild {guild.id} exceeded @everyone ping threshold ({shown})') in logs
    # The flood ends the handling: the message's own mentions are not counted.
    assert entry(cog, guild, 'alice')['mentions'] == []
    assert len(entry(cog, guild, 'alice')['everyone_pings']) == needed


async def test_automated_senders_are_handed_over_at_their_first_ping(emu, guild, bot, cog, handed, logs):
    hook = guild.webhooks['Hook']
    await emu.as_user(guild.users['admin']).webhook_message(hook, '@everyone free stuff ' + mention(guild, 'bob'))
    await emu.settle()
    await say(emu, guild, 'spambot', 'memes', '@here look')
    assert handed == [(hook, FLOOD, True), (guild.users['spambot'], FLOOD, False)]
    # A webhook's author carries the bot flag too, so its warning says "Bot".
    assert ('WARNING', f'AntiNuke: Bot {hook} in guild {guild.id} exceeded @everyone ping threshold (1/1)') in logs
    assert cog.recent_actions[guild.id][hook]['mentions'] == []


async def test_authorised_member_crossing_the_flood_limit_is_only_scored(emu, guild, bot, cog, handed, logs):
    owner = guild.users['owner']
    for channel in ('general', 'memes', 'random'):
        await say(emu, guild, 'owner', channel, f'@everyone meeting in {channel} ' + mention(guild, 'alice'))
    assert handed == []
    assert ('WARNING', f'AntiNuke: User {owner} in guild {guild.id} exceeded @everyone ping threshold (3/3)') in logs
    # Scored on the other mentions like anyone, but neither punished nor reported.
    assert ('WARNING', f'AntiNuke: User {owner} pinging across 3 channels in guild {guild.id}') in logs
    assert len(entry(cog, guild, 'owner')['mentions']) == 3
    assert notices(emu, guild) == []


# ---- mention raids -----------------------------------------------------------------------

async def test_cross_channel_pings_are_monitored_then_punished(emu, guild, bot, cog, handed, logs):
    alice = guild.users['alice']
    await say(emu, guild, 'alice', 'general', 'hey ' + mention(guild, 'bob'))
    await say(emu, guild, 'alice', 'memes', 'yo ' + mention(guild, 'carol'))
    assert problems(logs) == [] and notices(emu, guild) == []

    # Third channel: the cross-channel signal alone scores 4, the monitoring band.
    await say(emu, guild, 'alice', 'random', 'sup ' + mention(guild, 'dave'))
    assert ('WARNING', f'AntiNuke: User {alice} pinging across 3 channels in guild {guild.id}') in logs
    assert ('INFO', f'AntiNuke: Monitoring user {alice} in guild {guild.id} for suspicious pings (confidence: 4/10)') in logs
    [alert] = notices(emu, guild, ALERT)
    assert alert['description'] == f'User <@{alice}> is showing some unusual ping behavior.'
    assert alert['color'] == GOLD and alert.get('timestamp')
    assert [(f['name'], f['value'], f['inline']) for f in alert['fields']] == [
        ('Details', 'pings in 3 different channels', False)]
    assert handed == []


@pytest.mark.parametrize('conf', [{'thresholds': {'mass_mentions': 3}}])
async def test_member_raid_reaching_confidence_six_is_handed_over(emu, guild, bot, cog, handed, logs):
    alice = guild.users['alice']
    for channel, word in (('general', 'a'), ('memes', 'b'), ('random', 'c')):
        await say(emu, guild, 'alice', channel, word + ' ' + mention(guild, 'bob'))
    assert handed == [(alice, 'suspected user raid: pings in 3 different channels, 3 total mentions', False)]
    assert ('WARNING', f'AntiNuke: User {alice} made 3 mentions in guild {guild.id}') in logs
    assert notices(emu, guild, ALERT) == []


async def test_similar_messages_with_pings(emu, guild, bot, cog, handed, logs):
    alice = guild.users['alice']
    text = 'FREE NITRO ' + mention(guild, 'bob')
    await say(emu, guild, 'alice', 'general', text)
    await say(emu, guild, 'alice', 'general', text.lower())
    assert notices(emu, guild) == []
    assert cog._check_message_similarity(guild.id, alice) == 1.0
    # Alike after lower-casing, three records: +3, monitoring band.
    await say(emu, guild, 'alice', 'general', text)
    assert ('WARNING', f'AntiNuke: User {alice} sending similar messages with pings (1.00 similarity)') in logs
    [alert] = notices(emu, guild, ALERT)
    assert alert['fields'][0]['value'] == 'identical/similar messages'
    assert handed == []


async def test_replies_reduce_a_members_confidence(emu, guild, bot, cog, handed, logs):
    first = await say(emu, guild, 'bob', 'memes', 'anyone?')
    await say(emu, guild, 'alice', 'general', 'a ' + mention(guild, 'bob'))
    await say(emu, guild, 'alice', 'memes', 'b ' + mention(guild, 'bob', 'carol'), reply_to=first['id'])
    await say(emu, guild, 'alice', 'random', 'c ' + mention(guild, 'dave'))
    # One reply among three mention messages: 4 - 3.
    assert ('INFO', 'AntiNuke: Reducing raid confidence by 3 due to 33% of messages being replies') in logs
    assert not any('Monitoring user' in m for _, m in logs)
    assert notices(emu, guild) == [] and handed == []


async def test_webhook_mass_mention_is_handed_over(emu, guild, bot, cog, handed, logs):
    hook = guild.webhooks['Hook']
    await emu.as_user(guild.users['admin']).webhook_message(hook, mention(guild, 'alice', 'bob', 'carol', 'dave'))
    await emu.settle()
    # mass_mentions 8 gives automated senders 4; 2 for the signal + 3 for a webhook.
    assert handed == [(hook, 'suspected webhook raid: 4 mentions in a single message', True)]
    assert ('WARNING', f'AntiNuke: Bot {hook} mentioned 4 users/roles in a single message in guild {guild.id}') in logs
    # The same message from a member fires nothing.
    await say(emu, guild, 'carol', 'general', mention(guild, 'alice', 'bob', 'dave', 'admin'))
    assert len(handed) == 1 and notices(emu, guild) == []


async def test_bot_bonus_alone_leads_nowhere(emu, guild, bot, cog, handed, logs):
    await say(emu, guild, 'spambot', 'general', 'hi ' + mention(guild, 'alice'))
    assert handed == [] and problems(logs) == [] and notices(emu, guild) == []


@pytest.mark.parametrize('conf', [{'thresholds': {'mass_mentions': 3, 'everyone_ping': 1}}])
@pytest.mark.parametrize('site', ['flood', 'raid'])
@pytest.mark.parametrize('answer', [True, False])
async def test_a_hosts_is_authorized_is_awaited_at_both_tests(emu, guild, bot, cog, handed, site, answer):
    alice = guild.users['alice']
    asked = []

    async def is_authorized(member):
        asked.append(member.id)
        return answer
    cog.is_authorized = is_authorized
    if site == 'flood':
        await say(emu, guild, 'alice', 'general', '@everyone ' + mention(guild, 'bob'))
        # Once the answer came, an authorised author's mentions were scored as any other's.
        assert len(entry(cog, guild, 'alice')['mentions']) == (1 if answer else 0)
        reason = FLOOD
    else:
        for channel, word in (('general', 'a'), ('memes', 'b'), ('random', 'c')):
            await say(emu, guild, 'alice', channel, word + ' ' + mention(guild, 'bob'))
        reason = 'suspected user raid: pings in 3 different channels, 3 total mentions'
    assert asked == [alice]
    assert handed == ([] if answer else [(alice, reason, False)])


async def test_refused_monitoring_alert_is_logged(emu, guild, bot, cog, handed, logs):
    emu.fail('POST', '/channels/{channel_id}/messages', status=403, times=1,
             body={'message': 'Missing Permissions', 'code': 50013})
    for channel, word in (('general', 'a'), ('memes', 'b'), ('random', 'c')):
        await say(emu, guild, 'alice', channel, word + ' ' + mention(guild, 'bob'))
    assert ('ERROR', 'Failed to send monitoring alert: 403 Forbidden (error code: 50013): Missing Permissions') in logs
    # The listener ended normally: the next message is handled as ever.
    await say(emu, guild, 'alice', 'general', 'd ' + mention(guild, 'bob'))
    assert len(notices(emu, guild, ALERT)) == 1


async def test_similarity_compares_any_script_case_insensitively(emu, guild, bot, cog):
    def record(content, is_reply=False):
        return {'content': content, 'timestamp': time.time(), 'channel_id': 1, 'is_reply': is_reply,
                'is_bot': False, 'is_webhook': False}
    cog.recent_message_contents = {guild.id: {1: [record('ПРИВЕТ'), record('привет'), record('Ärger'),
                                                  record('ÄRGER', True)]}}
    assert cog._check_message_similarity(guild.id, 1) == pytest.approx(2 / 3)
    assert cog._check_message_similarity(guild.id, 2) == 0.0


async def test_a_lone_surrogate_does_not_blind_the_monitor(emu, guild, bot, cog, handed):
    hook = guild.webhooks['Hook']
    await emu.as_user(guild.users['admin']).webhook_message(hook, '\ud800 @everyone ' + 'x' * 120)
    await emu.settle()
    assert handed == [(hook, FLOOD, True)]
    [record] = cog.recent_message_contents[guild.id][hook]
    assert record['content'] == '? @everyone ' + 'x' * 88


async def test_listener_call_is_a_coroutine_however_far_it_got(emu, guild, bot, cog, handed):
    await say(emu, guild, 'alice', 'general', 'plain words')
    await say(emu, guild, 'spambot', 'general', '@everyone now')
    plain, flood = bot.cached_messages[-2], bot.cached_messages[-1]
    del handed[:]

    # A message that needs nothing more: the call did the work, and what it answers is a
    # coroutine at its end, which every way of running one accepts once.
    done = cog.on_message(plain)
    assert asyncio.iscoroutine(done)
    with pytest.raises(StopIteration):
        done.send(None)
    with pytest.raises(RuntimeError, match='cannot reuse'):
        done.send(None)
    assert await asyncio.create_task(cog.on_message(plain)) is None
    assert await cog.on_message(plain) is None
    cog.on_message(plain).close()

    # A bot's @everyone goes on to the punishment path: the hand-over waits until awaited.
    waiting = cog.on_message(flood)
    assert handed == []
    await asyncio.create_task(waiting)
    assert handed == [(guild.users['spambot'], FLOOD, False)]


# ---- soundness ------------------------------------------------------------------------------------

async def test_a_record_removed_by_a_log_handler_leaves_the_listener_sound(emu, guild, bot, cog, logs):
    # A log handler (or a finaliser the collector runs) may remove the guild's record while a
    # message is read; the listener goes on with the record it holds. The sanitizer run
    # repeats this test, where a record freed under the listener is reported.
    class Remover(logging.Handler):
        def emit(self, record):
            if 'exceeded @everyone ping threshold' in record.getMessage():
                cog.guild_configs.pop(guild.id, None)
                gc.collect()

    remover = Remover()
    logging.getLogger('qm_antinuke').addHandler(remover)
    try:
        for _ in range(3):  # the owner is authorised: the message is scored after the warning
            await say(emu, guild, 'owner', 'general', mention(guild, 'alice', 'bob') + ' @everyone')
    finally:
        logging.getLogger('qm_antinuke').removeHandler(remover)
    assert any('exceeded @everyone ping threshold' in m for m in logs.messages('WARNING'))
