"""The punishment executor: the in-progress guard, the hierarchy check, refusals, the notice
and the hand-over to recovery."""

import asyncio

import pytest

RED = 0xE74C3C
BAN = ('PUT', '/guilds/{guild_id}/bans/{user_id}')
MISSING = {'message': 'Missing Permissions', 'code': 50013}

pytestmark = pytest.mark.protection(punishment='ban', auto_recover=False)


def log_notices(emu, guild):
    return [m.embeds[0] for m in emu.messages_to(guild.channels['mod-log'])]


async def until(predicate, timeout=5.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        assert loop.time() < deadline, 'condition not reached'
        await asyncio.sleep(0.01)


async def test_member_above_the_bot_gets_the_hierarchy_alert(protected, emu, guild, bot, cog, logs):
    admin = guild.users['admin']
    actor = emu.as_user(admin)
    for name in ('general', 'memes', 'announcements'):
        await actor.delete_channel(guild.channels[name])
        await emu.settle()
    assert ('ERROR', f"AntiNuke: Cannot manage user {admin} - their role is higher than bot's role") in logs
    assert emu.find_requests(*BAN) == []
    [alert] = log_notices(emu, guild)
    assert alert['title'] == '<:alert:1396827200677871667> AntiNuke: Permission Hierarchy Issue'
    assert alert['description'] == f"Cannot manage <@{admin}> - their highest role is above the bot's role!"
    assert alert['color'] == RED
    assert [(f['name'], f['value'], f['inline']) for f in alert['fields']] == [
        ('Required Action', "Move the AntiNuke bot's role above all moderator/admin roles to enable proper protection.",
         False),
        ('User Details', f"User: <@{admin}>\nTop Role: <@&{guild.roles['Admin']}>\n"
                         f"Bot Top Role: <@&{guild.roles['Guardian']}>", False),
    ]
    assert cog._active_punishments == set()


@pytest.mark.parametrize('conf', [{'auto_recover': True, 'punishment': 'quarantine'}])
async def test_second_trigger_while_punishment_runs(protected, emu, guild, bot, cog, dguild, logs):
    mod = guild.users['mod']
    release = asyncio.Event()
    seen = []

    async def slow_recovery(g, member):
        seen.append(member.id)
        await release.wait()

    cog.recover_changes = slow_recovery
    actor = emu.as_user(mod)
    for name in ('general', 'memes', 'announcements'):
        await actor.delete_channel(guild.channels[name])
        if name != 'announcements':
            await emu.settle()
    await until(lambda: seen)
    assert cog._active_punishments == {f'{guild.id}_{mod}_punishment'}

    await actor.delete_channel(guild.channels['help'])
    busy = f'AntiNuke: Punishment already in progress for user {mod} in guild {guild.id}'
    await until(lambda: ('INFO', busy) in logs)
    release.set()
    await emu.settle()
    assert seen == [mod]
    assert len(log_notices(emu, guild)) == 1
    assert cog._active_punishments == set()


async def test_a_hosts_in_progress_set_is_used_as_python_uses_it(protected, emu, guild, bot, cog, dguild, logs):
    """A set subclass the host assigns: its own membership test, add and discard are what run."""
    mod = guild.users['mod']
    key = f'{guild.id}_{mod}_punishment'

    class Tracked(set):
        busy = True

        def __contains__(self, item):
            seen.append(('in', item))
            return self.busy

        def add(self, item):
            seen.append(('add', item))
            super().add(item)

        def discard(self, item):
            seen.append(('discard', item))
            super().discard(item)

    seen = []
    cog._active_punishments = held = Tracked()
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    assert ('INFO', f'AntiNuke: Punishment already in progress for user {mod} in guild {guild.id}') in logs
    assert seen == [('in', key)] and emu.find_requests(*BAN) == []

    seen.clear()
    held.busy = False
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    assert seen == [('in', key), ('add', key), ('discard', key)]
    assert len(emu.find_requests(*BAN)) == 1 and set(held) == set()


@pytest.mark.parametrize('conf, route', [
    ({'punishment': 'ban'}, BAN),
    ({'punishment': 'kick'}, ('DELETE', '/guilds/{guild_id}/members/{user_id}')),
], ids=['ban', 'kick'])
async def test_refused_punishment_posts_nothing(protected, emu, guild, bot, cog, dguild, logs, conf, route):
    mod = guild.users['mod']
    emu.fail(*route, status=403, body=MISSING)
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is False
    assert ('ERROR', f'AntiNuke: Failed to {conf["punishment"]} user {mod} - missing permissions') in logs
    assert log_notices(emu, guild) == []
    assert cog._active_punishments == set()


async def test_other_ban_error_is_caught_with_its_trace(protected, emu, guild, bot, cog, dguild, logs):
    emu.fail('PUT', '/guilds/{guild_id}/bans/{user_id}', status=400, body={'message': 'Nope', 'code': 0})
    assert await cog.apply_punishment(dguild, dguild.get_member(guild.users['mod'])) is False
    errors = [m for lvl, m in logs if lvl == 'ERROR']
    assert errors[0] == 'Error applying punishment: 400 Bad Request (error code: 0): Nope'
    assert 'Traceback' in errors[1] and 'HTTPException' in errors[1]
    assert log_notices(emu, guild) == []
    # The key is released: the next run acts.
    assert await cog.apply_punishment(dguild, dguild.get_member(guild.users['mod'])) is True


BY_ID = 'User has been banned by ID, so they cannot rejoin the server.'
LEFT = ('User Left', 'The user had already left the server when the punishment was applied.', False)


# An author the bot does not hold as a member, as the monitors hand one over: a plain user still
# in the guild is punished as the member they are; one who left is dealt with by id as far as
# the punishment reaches them; a whitelisted one is left alone, as a whitelisted member is.
@pytest.mark.parametrize('conf, leaves, form, taken', [
    ({'punishment': 'ban'}, False, 'user', 'User has been banned from the server.'),
    ({'punishment': 'ban'}, True, 'user', BY_ID),
    ({'punishment': 'ban'}, True, 'id', BY_ID),
    ({'punishment': 'kick'}, True, 'id', 'None: the user is no longer in the server, so there is nobody to kick.'),
    ({'punishment': 'quarantine'}, True, 'user',
     'None: the user is no longer in the server, so there is nobody to quarantine.'),
    ({'punishment': 'ban', 'whitelist': lambda emu, g: [g.users['alice']]}, True, 'user', None),
], ids=['still-a-member', 'left-ban-user', 'left-ban-id', 'left-kick', 'left-quarantine', 'left-whitelisted'])
async def test_an_author_who_is_no_member_to_the_bot(protected, emu, guild, bot, cog, dguild, logs, leaves, form,
                                                     taken):
    import discord
    alice = guild.users['alice']
    if leaves:
        await emu.as_user(alice).leave()
        await emu.settle()
    author = await bot.fetch_user(alice) if form == 'user' else discord.Object(id=alice)
    start = len(emu.requests)
    assert await cog.apply_punishment(dguild, author) is True
    await emu.settle()

    acted = [(r.method, r.route) for r in emu.requests[start:] if r.method != 'GET']
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []
    if taken is None:
        assert ('INFO', f'AntiNuke: User {alice} is authorised in guild {guild.id}; not punished') in logs
        assert acted == [] and log_notices(emu, guild) == []
        return
    [notice] = log_notices(emu, guild)
    assert notice['description'] == f'Suspicious activity detected from <@{alice}> ({alice})'
    assert [(f['name'], f['value'], f['inline']) for f in notice['fields']] == (
        [LEFT] if leaves else []) + [('Action Taken', taken, False)]
    punishment = protected['punishment']
    assert acted == ([BAN] if punishment == 'ban' else []) + [('POST', '/channels/{channel_id}/messages')]
    if punishment == 'ban':
        assert set(guild.state.bans) == {alice}
    if leaves:
        # The burst's later events reach the executor with the author gone: nothing more is done.
        assert await cog.apply_punishment(dguild, author) is True
        assert ('INFO', f'AntiNuke: User {alice} was removed from guild {guild.id} moments ago; nothing more to do') \
            in logs
        assert len(log_notices(emu, guild)) == 1
    assert cog._active_punishments == set()


@pytest.mark.parametrize('conf', [{'punishment': 'Ban', 'auto_recover': True}])
async def test_unknown_punishment_only_notifies_and_recovers(protected, emu, guild, bot, cog, dguild, logs):
    ran = []

    async def recovery(g, member):
        ran.append(member.id)
        raise RuntimeError('backup unreadable')

    cog.recover_changes = recovery
    mod = guild.users['mod']
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    assert ran == [mod]
    assert ('ERROR', 'Error during auto-recovery: backup unreadable') in logs
    [notice] = log_notices(emu, guild)
    assert 'fields' not in notice or notice['fields'] == []
    assert emu.find_requests(*BAN) == []


async def test_failed_notice_send_is_logged_and_run_succeeds(protected, emu, guild, bot, cog, dguild, logs):
    cog.recent_actions = {guild.id: {guild.users['mod']: {'channel_delete': [0.0]}}}
    emu.fail('POST', '/channels/{channel_id}/messages', status=403, body=MISSING)
    assert await cog.apply_punishment(dguild, dguild.get_member(guild.users['mod'])) is True
    assert len(emu.find_requests(*BAN)) == 1
    assert ('ERROR', 'Failed to send AntiNuke notification: 403 Forbidden (error code: 50013): Missing Permissions') \
        in logs


async def test_detected_actions_count_only_the_last_hour(protected, emu, guild, bot, cog, dguild):
    import time
    now = time.time()
    mod = guild.users['mod']
    cog.recent_actions = {guild.id: {mod: {
        'channel_delete': [now - 3600, now - 10],
        'ban': [now - 4000],
        'channel_ids': {1, 2},
        'everyone_pings': [now - 5, now - 4],
        'bot_status': {'is_bot': False, 'is_webhook': False},
    }}}
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    [notice] = log_notices(emu, guild)
    assert notice['fields'][0] == {'name': 'Detected Actions (Last Hour)',
                                   'value': '• Channel Delete: 1 actions\n• Everyone Pings: 2 actions',
                                   'inline': False}


@pytest.fixture
def guild_spec(guild_spec):
    guild_spec['members'] += ['dave', 'erin']
    return guild_spec


# The moderator changes four members' nicknames and times out three, 0.2 s apart, with the
# gateway 3 s or 5 s late: his later events are handled while the bot's cache still holds him as
# a member, after its ban or kick of him went through. They count as before, but he is removed
# once, with one notice, and the damage is repaired once.
KICK = ('DELETE', '/guilds/{guild_id}/members/{user_id}')


@pytest.mark.parametrize('conf, lag', [
    ({'auto_recover': True, 'punishment': 'ban'}, 3.0),
    ({'auto_recover': True, 'punishment': 'ban'}, 5.0),
    ({'auto_recover': True, 'punishment': 'kick'}, 3.0),
], ids=['ban-3s', 'ban-5s', 'kick-3s'])
async def test_a_member_the_bot_removed_is_punished_and_recovered_once(protected, emu, guild, bot, cog, dguild, logs,
                                                                      lag):
    mod = guild.users['mod']
    ok, _path = await cog.create_backup(dguild)
    assert ok
    await emu.settle()
    emu.delay_events(lag)
    actor = emu.as_user(mod)
    changes = [('nick', name) for name in ('alice', 'bob', 'carol', 'dave')] + \
              [('timeout', name) for name in ('alice', 'bob', 'erin')]
    for n, (what, name) in enumerate(changes):
        if n:
            await asyncio.sleep(0.2)
        if what == 'nick':
            await actor.set_nick(guild.users[name], f'raided-{n}')
        else:
            await actor.timeout(guild.users[name], 3600)
    await emu.settle(timeout=40)

    route = BAN if protected['punishment'] == 'ban' else KICK
    assert [r.path for r in emu.find_requests(*route)] == [f'/guilds/{guild.id}/{route[1].split("/")[3]}/{mod}']
    notices = [e for e in log_notices(emu, guild) if e['title'].endswith('Anti-Nuke System Triggered')]
    assert len(notices) == 1
    runs = [m for lvl, m in logs if m == f'AntiNuke: Analyzing audit logs for malicious actions by {mod}']
    assert len(runs) == 1
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []
    # His later events still count.
    counted = cog.recent_actions[guild.id][mod]
    assert (len(counted['nickname_change']), len(counted['mass_timeout'])) == (4, 3)
