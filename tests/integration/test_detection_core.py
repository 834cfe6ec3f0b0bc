"""The detection core on the cog: exemption, attribution, counting, the log embed and one
pruning pass."""

import time

import discord
import pytest

ORANGE = 0xE67E22
MISSING = {'message': 'Missing Permissions', 'code': 50013}


pytestmark = pytest.mark.protection(whitelist=lambda emu, guild: [guild.users['alice']])


@pytest.mark.parametrize('conf', [{}, {'enabled': False}])
async def test_is_authorized(protected, emu, guild, bot, cog, dguild):
    member = dguild.get_member
    on = protected['enabled']
    # Owner, whitelisted and the bot pass; an administrator is not exempt for that alone.
    assert await cog.is_authorized(member(guild.users['owner'])) is True
    assert await cog.is_authorized(member(guild.users['alice'])) is True
    assert await cog.is_authorized(dguild.me) is True
    assert await cog.is_authorized(member(guild.users['admin'])) is (not on)
    assert await cog.is_authorized(member(guild.users['mod'])) is (not on)
    # A plain user object never passes, not even the owner, and not even with protection off.
    for name in ('owner', 'alice', '@bot'):
        assert await cog.is_authorized(await bot.fetch_user(guild.users[name])) is False
    assert await cog.is_authorized(None) is False
    # A member appended to the whitelist in place is exempt at once.
    cog.get_guild_config(guild.id).whitelist.append(guild.users['mod'])
    assert await cog.is_authorized(member(guild.users['mod'])) is True


@pytest.mark.parametrize('guild_spec', [dict(__import__('tests.integration.harness', fromlist=['DEFAULT_GUILD'])
                                             .DEFAULT_GUILD, uncached=['carol'])])
async def test_resolve_member(protected, emu, guild, bot, cog, dguild):
    members_route = ('GET', '/guilds/{guild_id}/members/{user_id}')
    mod = dguild.get_member(guild.users['mod'])
    assert await cog._resolve_member(dguild, mod) is mod
    assert await cog._resolve_member(None, await bot.fetch_user(guild.users['mod'])) is None
    # Cached: no request.
    cached = await cog._resolve_member(dguild, await bot.fetch_user(guild.users['mod']))
    assert cached.id == mod.id and emu.find_requests(*members_route) == []
    # Not cached: one fetch.
    carol = await cog._resolve_member(dguild, await bot.fetch_user(guild.users['carol']))
    assert isinstance(carol, discord.Member) and carol.id == guild.users['carol']
    assert len(emu.find_requests(*members_route)) == 1
    # Not a member: none, silently.
    ghost = emu.add_user('ghost')
    assert await cog._resolve_member(dguild, await bot.fetch_user(ghost)) is None
    assert len(emu.find_requests(*members_route)) == 2


@pytest.mark.parametrize('conf', [{'thresholds': {'bot_add': 1, 'channel_delete': 3}}])
async def test_record_action(protected, guild, bot, cog, logs):
    gid, uid = guild.id, guild.users['mod']
    assert await cog.record_action(gid, uid, 'bot_add') is True
    assert ('WARNING', f'AntiNuke: User {uid} in guild {gid} exceeded bot_add threshold (1/1)') in logs
    # A key without a limit is stored and only counts toward the combined limit (8 here).
    now = time.time()
    cog.recent_actions = {gid: {uid: {'channel_delete': [now - 3600, now - 3599], 'mentions': [now] * 5,
                                      'channel_ids': set(range(50)), 'bot_status': {'is_bot': 1, 'is_webhook': 0}}}}
    assert await cog.record_action(gid, uid, 'channel_delete') is False      # 2 recent: 3599 s and now
    assert await cog.record_action(gid, uid, 'something_new') is True        # 2 + 5 + 1 = 8
    assert ('WARNING', f'AntiNuke: User {uid} in guild {gid} exceeded combined actions threshold (8/8)') in logs
    assert await cog.record_action(gid, uid, 'channel_delete') is True       # answers again past the limit
    assert len(cog.recent_actions[gid][uid]['channel_delete']) == 4


@pytest.mark.parametrize('conf', [{'enabled': False}])
async def test_record_action_with_protection_off_stores_nothing(protected, guild, bot, cog, logs):
    logged = len(logs)
    assert await cog.record_action(guild.id, guild.users['mod'], 'ban') is False
    assert cog.recent_actions == {} and logs[logged:] == []


async def test_log_action_embed(protected, emu, guild, bot, cog, dguild):
    alice = dguild.get_member(guild.users['alice'])
    await cog.log_action(dguild, 'Title', 'Body', user=alice,
                         fields=[{'name': 'Only a name'}, {'name': 'N', 'value': 'V', 'inline': True, 'x': 1}])
    await cog.log_action(guild=dguild, title='Red', description='D', color=discord.Color.red(), fields=[])
    # An explicit None is an embed without colour; a lone surrogate is shown as U+FFFD.
    await cog.log_action(dguild, 'T\ud800', 'D', color=None)
    first, second, third = [m.embeds[0] for m in emu.messages_to(guild.channels['mod-log'])]
    assert third['title'] == 'T\ufffd' and 'color' not in third
    assert (first['title'], first['description'], first['color']) == ('Title', 'Body', ORANGE)
    assert first['author']['name'] == f'{alice} ({alice.id})'
    assert first['author']['icon_url'] == alice.display_avatar.url
    # Discord refuses an empty field value: it is sent as "None".
    assert first['fields'] == [{'name': 'Only a name', 'value': 'None', 'inline': False},
                               {'name': 'N', 'value': 'V', 'inline': True}]
    assert 'timestamp' in first
    assert second['color'] == 0xE74C3C and 'author' not in second and not second.get('fields')


@pytest.mark.parametrize('conf', [{'log_channel_id': None},
                                  {'log_channel_id': lambda emu, g: emu.add_user('not-a-channel')}])
async def test_log_action_without_a_log_channel_is_silent(protected, emu, guild, bot, cog, dguild, logs):
    logged, calls = len(logs), len(emu.requests)
    await cog.log_action(dguild, 'T', 'D')
    assert emu.requests[calls:] == [] and logs[logged:] == []


async def test_log_action_refused_send_is_logged(protected, emu, guild, bot, cog, dguild, logs):
    emu.fail('POST', '/channels/{channel_id}/messages', status=403, body=MISSING)
    await cog.log_action(dguild, 'T', 'D')
    assert ('ERROR', 'Failed to send log message: 403 Forbidden (error code: 50013): Missing Permissions') in logs
    with pytest.raises(TypeError):
        await cog.log_action(dguild, 'T', 'D', fields='not a list')


async def test_clear_old_actions_pass(protected, guild, bot, cog, logs):
    now = time.time()
    g = guild.id
    cog.recent_actions = {
        g: {1: {'channel_delete': [now - 90000, now - 100], 'ban': [now - 86401], 'channel_ids': set()},
            2: {'mentions': [now - 86500], 'channel_ids': {5}, 'bot_status': {'is_bot': False, 'is_webhook': False}}},
        g + 1: {3: {'kick': [now - 100000]}},
    }
    cog.recent_message_contents = {
        g: {1: [{'content': 'old', 'timestamp': now - 86401, 'channel_id': 1},
                {'content': 'new', 'timestamp': now - 10, 'channel_id': 1}],
            2: [{'content': 'old', 'timestamp': now - 90000, 'channel_id': 1}]},
    }
    logged = len(logs)
    await cog.clear_old_actions()
    assert cog.recent_actions == {g: {1: {'channel_delete': [now - 100], 'channel_ids': set()}}}
    assert [r['content'] for r in cog.recent_message_contents[g][1]] == ['new']
    assert list(cog.recent_message_contents[g]) == [1]
    assert logs[logged:] == []


@pytest.mark.parametrize('conf', [{'backups_enabled': True}])
async def test_pruning_drops_the_snapshots_of_channels_long_gone(protected, emu, guild, bot, cog):
    from datetime import datetime, timedelta, timezone
    owner, alice = emu.as_user(guild.users['owner']), emu.as_user(guild.users['alice'])
    general = guild.channels['general']
    tickets = [int((await owner.create_channel(f'ticket-{i}'))['id']) for i in range(4)]
    await emu.settle()
    for cid in tickets + [general]:
        await alice.send_message(cid, 'help')
    await emu.settle()
    for cid in tickets:  # a backup's refresh gives each channel its lock
        await cog.backup_channel_messages(bot.get_channel(cid))
    for cid in tickets[:3]:
        await owner.delete_channel(cid)
    await emu.settle()
    # A day later; only the last deleted ticket had a message since.
    day_ago = (datetime.now(timezone.utc) - timedelta(hours=24, seconds=1)).isoformat()
    for cid in tickets[:2] + tickets[3:] + [general]:
        for snap in cog.message_cache[cid]:
            snap['timestamp'] = day_ago
    snapshots, locks = set(cog.message_cache), set(cog.message_cache_locks)
    assert set(tickets) <= snapshots & locks and general in snapshots

    await cog.clear_old_actions()
    # Live channels keep theirs, however old; a deleted one keeps its recent snapshots.
    assert set(cog.message_cache) == snapshots - set(tickets[:2])
    assert set(cog.message_cache_locks) == locks - set(tickets[:2])


async def test_log_action_fits_oversized_texts_to_discords_limits(protected, emu, guild, bot, cog, dguild, logs):
    # Each part over its own limit, and 30 fields of 1,000 characters: far past 6,000 in all.
    many = [{'name': f'F{i}', 'value': 'v' * 1000} for i in range(30)]
    await cog.log_action(dguild, 'T' * 300, 'D' * 5000, fields=[{'name': 'n' * 300, 'value': 'x' * 2000}] + many)
    [sent] = emu.find_requests('POST', '/channels/{channel_id}/messages')
    assert sent.status == 200 and not [r for r in logs if r[0] == 'ERROR']
    [embed] = [m.embeds[0] for m in emu.messages_to(guild.channels['mod-log'])]
    assert embed['title'] == 'T' * 253 + '...' and embed['description'] == 'D' * 4093 + '...'
    first = embed['fields'][0]
    assert first['name'] == 'n' * 253 + '...' and first['value'] == 'x' * 1021 + '...'
    size = sum(len(embed[k]) for k in ('title', 'description')) + sum(
        len(f['name']) + len(f['value']) for f in embed['fields'])
    assert size <= 6000 and len(embed['fields']) <= 25
    assert embed['fields'][-1]['value'].endswith('...')  # the last one that fits takes what is left


# ---- the monitors call the cog's methods through the cog -----------------------------------

# What a host's replacement notes of its arguments, and what it answers: the opposite of the
# cog's own method here (the actor is neither exempt nor spared), so that the punishment that
# does not follow shows whose answer the monitor acted on.
REPLACEMENTS = {
    'is_authorized': lambda member: (member.id, True),
    'record_action': lambda guild_id, user_id, action_type: ((guild_id, user_id, action_type), False),
    'apply_punishment': lambda guild, member: ((guild.id, member.id), False),
    # A plain method: the texts measured as unlike, so the similar-messages signal stays off.
    '_check_message_similarity': lambda guild_id, user_id: ((guild_id, user_id), 0.0),
}


def replace(cog, name, how):
    """Replaces cog.<name> as a host would: a subclass that overrides it, or a wrapper set on
    the instance. Answers the list of what the replacement was called with."""
    calls = []

    def note(*args):
        seen, answer = REPLACEMENTS[name](*args)
        calls.append(seen)
        return answer

    async def awaited(*args):
        return note(*args)
    replacement = note if name == '_check_message_similarity' else awaited

    if how == 'instance':
        setattr(cog, name, replacement)
    else:
        class HostAntiNuke(type(cog)):
            pass

        async def awaited_override(self, *args):
            return await replacement(*args)

        def plain_override(self, *args):
            return replacement(*args)
        setattr(HostAntiNuke, name, plain_override if name == '_check_message_similarity' else awaited_override)
        cog.__class__ = HostAntiNuke
    return calls


@pytest.mark.parametrize('conf', [{'punishment': 'kick', 'log_channel_id': None,
                                   'thresholds': {'channel_delete': 1, 'everyone_ping': 1}}])
@pytest.mark.parametrize('name, path, how', [
    *[(name, 'structural', how) for name in ('is_authorized', 'record_action', 'apply_punishment')
      for how in ('subclass', 'instance')],
    # The message monitor counts its own keys: it never calls record_action.
    *[(name, 'message', how) for name in ('is_authorized', 'apply_punishment') for how in ('subclass', 'instance')],
    # The same text with a ping in three channels: pings across channels and similar messages.
    *[('_check_message_similarity', 'similar', how) for how in ('subclass', 'instance')],
    # Without a replacement the same event is punished.
    (None, 'structural', None), (None, 'message', None), (None, 'similar', None),
])
async def test_monitors_call_the_cogs_methods_through_the_cog(protected, emu, guild, bot, cog, name, path, how):
    calls = replace(cog, name, how) if name else None
    if path == 'structural':
        actor = guild.users['mod']
        await emu.as_user(actor).delete_channel(guild.channels['general'])
    elif path == 'message':
        actor = guild.users['bob']
        await emu.as_user(actor).send_message(guild.channels['general'], '@everyone look')
    else:
        actor = guild.users['bob']
        for channel in ('general', 'memes', 'mod-log'):
            await emu.as_user(actor).send_message(guild.channels[channel], f'free nitro <@{guild.users["carol"]}>')
            await emu.settle()
    await emu.settle()
    kicks = [r.path for r in emu.find_requests('DELETE', '/guilds/{guild_id}/members/{user_id}')]
    if name is None:
        assert kicks == [f'/guilds/{guild.id}/members/{actor}']
        return
    expected = {'is_authorized': actor, 'record_action': (guild.id, actor, 'channel_delete'),
                'apply_punishment': (guild.id, actor), '_check_message_similarity': (guild.id, actor)}[name]
    # The similarity is measured for each of the three messages.
    assert calls == [expected] * (3 if path == 'similar' else 1)
    assert kicks == []


# A monitor whose audit-log read is on its way when the bot shuts down: the read fails as every
# request of a closed client does, which is no fault of the guild's and no error line.
async def test_a_read_cut_off_by_the_bot_closing_logs_no_error(protected, emu, guild, bot, cog, logs, monkeypatch):
    from tests.integration.harness import pause_call
    held = pause_call(monkeypatch, bot.http, 'get_audit_logs')
    await emu.as_user(guild.users['mod']).delete_channel(guild.channels['memes'])
    await held.reached.wait()
    await bot.close()
    held.release.set()
    await emu.settle()
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []
    assert any(m.endswith('stopped: the client is closed') for lvl, m in logs if lvl == 'DEBUG')
