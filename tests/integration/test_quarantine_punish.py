"""Quarantine as a punishment: the role, its overwrites, the swap of roles and the record."""

import json

import pytest
from emulator import PERMISSION_BITS

from tests.integration.harness import DEFAULT_GUILD

MISSING = {'message': 'Missing Permissions', 'code': 50013}
DENIED = ['send_messages', 'add_reactions', 'speak', 'stream', 'connect', 'use_application_commands',
          'create_public_threads', 'create_private_threads', 'send_messages_in_threads']
TAKEN = 'User has been quarantined. Their roles have been removed and they cannot interact with the server.'

pytestmark = pytest.mark.protection(punishment='quarantine', auto_recover=False)


def quarantine_file(data_dir):
    return json.loads((data_dir / 'config' / 'quarantined_users.json').read_text())


def role_ids(emu, guild, user):
    return emu.guild(guild.id).members[user]['roles']


async def test_creates_role_denies_everywhere_and_swaps_roles(protected, emu, guild, bot, cog, dguild, data_dir,
                                                             logs):
    mod = guild.users['mod']
    await emu.as_user(guild.users['owner']).add_role(mod, guild.roles['Member'])
    await emu.settle()
    member = dguild.get_member(mod)
    former = [r.id for r in member.roles if not r.is_default()]
    assert len(former) == 2

    assert await cog.apply_punishment(dguild, member) is True
    await emu.settle()

    [create] = emu.find_requests('POST', '/guilds/{guild_id}/roles')
    assert create.reason == 'AntiNuke: Creating quarantine role'
    assert create.json['name'] == 'Quarantined' and int(create.json['permissions']) == 0
    qid = cog.get_guild_config(guild.id).quarantine_role_id
    assert json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())['quarantine_role_id'] == qid

    # Every channel gets the overwrite: nine denials, nothing allowed (viewing stays unset).
    puts = emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}')
    assert sorted(int(r.path.split('/')[2]) for r in puts) == sorted(c.id for c in dguild.channels)
    deny = sum(1 << PERMISSION_BITS[p] for p in DENIED)
    for r in puts:
        assert r.path.endswith(f'/{qid}') and r.reason == 'AntiNuke: Setting up quarantine role permissions'
        assert (int(r.json['allow']), int(r.json['deny'])) == (0, deny)

    # One edit takes the roles away, then the quarantine role is given.
    [patch] = emu.find_requests('PATCH', '/guilds/{guild_id}/members/{user_id}')
    assert patch.json['roles'] == [] and patch.reason == 'AntiNuke: Quarantining user'
    [add] = emu.find_requests('PUT', '/guilds/{guild_id}/members/{user_id}/roles/{role_id}')
    assert add.path.endswith(f'/{mod}/roles/{qid}') and add.reason == 'AntiNuke: Quarantining user'
    assert role_ids(emu, guild, mod) == [str(qid)]

    record = cog.quarantined_users[guild.id][mod]
    assert record['roles'] == former and 'T' in record['timestamp']
    assert quarantine_file(data_dir) == {str(guild.id): {str(mod): record}}
    assert [m for lvl, m in logs if m.startswith('AntiNuke: Quarantined')] == [
        f'AntiNuke: Quarantined user {mod} in guild {guild.id}']


@pytest.mark.parametrize('conf', [{'quarantine_role_id': 0}])
async def test_existing_role_is_used_without_overwrites(protected, emu, guild, bot, cog, dguild, data_dir):
    cog.get_guild_config(guild.id).quarantine_role_id = guild.roles['Member']
    bob = guild.users['bob']
    carol = dguild.get_member(guild.users['carol'])
    # carol already holds the role that is now the quarantine role: nothing to do.
    assert await cog.apply_punishment(dguild, carol) is True
    assert emu.find_requests('PATCH', '/guilds/{guild_id}/members/{user_id}') == []
    await emu.as_user(guild.users['owner']).remove_role(bob, guild.roles['Member'])
    await emu.settle()
    assert await cog.apply_punishment(dguild, dguild.get_member(bob)) is True
    await emu.settle()
    assert emu.find_requests('POST', '/guilds/{guild_id}/roles') == []
    assert emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}') == []
    # A member with only the default role: no removal, and an empty record.
    assert emu.find_requests('PATCH', '/guilds/{guild_id}/members/{user_id}') == []
    assert role_ids(emu, guild, bob) == [str(guild.roles['Member'])]
    assert cog.quarantined_users[guild.id][bob]['roles'] == []


async def test_already_quarantined_member_is_left_alone(protected, emu, guild, bot, cog, dguild, logs, data_dir):
    mod = guild.users['mod']
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    await emu.settle()
    first = cog.quarantined_users[guild.id][mod]
    posted = len(emu.messages_to(guild.channels['mod-log']))
    calls = len(emu.requests)
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    assert ('INFO', f'AntiNuke: User {mod} already quarantined, skipping duplicate quarantine') in logs
    assert emu.requests[calls:] == []
    assert cog.quarantined_users[guild.id][mod] == first
    assert len(emu.messages_to(guild.channels['mod-log'])) == posted


async def test_refused_role_creation(protected, emu, guild, bot, cog, dguild, logs):
    emu.fail('POST', '/guilds/{guild_id}/roles', status=403, body=MISSING)
    assert await cog.apply_punishment(dguild, dguild.get_member(guild.users['mod'])) is False
    assert ('ERROR', 'AntiNuke: Failed to create quarantine role - missing permissions') in logs
    assert cog.get_guild_config(guild.id).quarantine_role_id is None
    assert role_ids(emu, guild, guild.users['mod']) == [str(guild.roles['Moderator'])]
    assert cog.quarantined_users == {} and emu.messages_to(guild.channels['mod-log']) == []


async def test_refused_channel_is_skipped(protected, emu, guild, bot, cog, dguild, logs):
    emu.fail('PUT', f'/channels/{guild.channels["general"]}/permissions/*', status=403, body=MISSING)
    emu.fail('PUT', f'/channels/{guild.channels["memes"]}/permissions/*', status=400, body={'message': 'x', 'code': 0})
    assert await cog.apply_punishment(dguild, dguild.get_member(guild.users['mod'])) is True
    errors = [m for lvl, m in logs if lvl == 'ERROR']
    assert errors == ['Error setting channel permissions for quarantine role: 400 Bad Request (error code: 0): x']
    assert len(emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}')) == len(dguild.channels)


@pytest.mark.parametrize('status, text', [
    (403, 'missing permissions: 403 Forbidden (error code: 50013): Missing Permissions'),
    (503, 'API error: 503 Service Unavailable (error code: 0): boom'),
])
async def test_refused_removal_keeps_roles_and_records_nothing(protected, emu, guild, bot, cog, dguild, logs,
                                                               status, text):
    mod = guild.users['mod']
    body = MISSING if status == 403 else {'message': 'boom', 'code': 0}
    emu.fail('PATCH', '/guilds/{guild_id}/members/{user_id}', status=status, times=5, body=body)
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is False
    assert ('ERROR', f'AntiNuke: Failed to quarantine user {mod} - {text}') in logs
    assert emu.find_requests('PUT', '/guilds/{guild_id}/members/{user_id}/roles/{role_id}') == []
    assert role_ids(emu, guild, mod) == [str(guild.roles['Moderator'])]
    assert cog.quarantined_users == {} and emu.messages_to(guild.channels['mod-log']) == []


async def test_failed_grant_after_removal_still_records_former_roles(protected, emu, guild, bot, cog, dguild, logs,
                                                                     data_dir):
    mod = guild.users['mod']
    emu.fail('PUT', '/guilds/{guild_id}/members/{user_id}/roles/{role_id}', status=403, body=MISSING)
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is False
    assert ('ERROR', f'AntiNuke: Failed to quarantine user {mod} - missing permissions: '
                     '403 Forbidden (error code: 50013): Missing Permissions') in logs
    assert role_ids(emu, guild, mod) == []
    # Without the record nobody could give the Moderator role back.
    assert cog.quarantined_users[guild.id][mod]['roles'] == [guild.roles['Moderator']]
    assert quarantine_file(data_dir)[str(guild.id)][str(mod)]['roles'] == [guild.roles['Moderator']]
    assert emu.messages_to(guild.channels['mod-log']) == []


# --- managed roles -----------------------------------------------------------------------

# Discord refuses to take a managed role from a member: a booster's role, a bot's own role, a
# linked subscription's role. Below the bot's role, so the bot may act on their holders.
MANAGED_GUILD = dict(DEFAULT_GUILD, members=[*DEFAULT_GUILD['members'], {'name': 'helper', 'bot': True}], roles=[
    {'name': 'Server Booster', 'members': ['mod', 'alice'], 'managed': True, 'tags': {'premium_subscriber': None}},
    {'name': 'Subscriber', 'members': ['bob', 'carol'], 'managed': True, 'permissions': ['mention_everyone']},
    {'name': 'helper', 'members': ['helper'], 'managed': True, 'permissions': 'administrator'},
    *DEFAULT_GUILD['roles'][:2],
    {'name': 'Helpers', 'members': ['helper', 'bob']},
    *DEFAULT_GUILD['roles'][2:],
])
KEPT = 'Discord does not allow removing these roles:\n'


# (the member, the roles a quarantine takes, the managed role it leaves, that role's line in
# the notice, the role's permissions afterwards)
MANAGED_CASES = [
    pytest.param('mod', ['Moderator'], 'Server Booster', '', [], id='booster'),
    # A bot's own role is its alone: what makes it dangerous is taken from the role itself.
    pytest.param('helper', ['Helpers'], 'helper', ': removed administrator from it', [], id='bot-with-admin'),
    # Other members hold the role too: clearing it would strip them, so it is reported instead.
    pytest.param('bob', ['Member', 'Helpers'], 'Subscriber', ': still grants mention everyone, other members hold it too',
                 ['mention_everyone'], id='shared-role-that-pings'),
]


@pytest.mark.parametrize('guild_spec', [MANAGED_GUILD])
@pytest.mark.parametrize('who,taken,kept,line,perms_after', MANAGED_CASES)
async def test_managed_roles_stay_and_everything_else_is_taken(protected, emu, guild, bot, cog, dguild, data_dir, logs,
                                                               who, taken, kept, line, perms_after):
    user, kept_id = guild.users[who], guild.roles[kept]
    assert await cog.apply_punishment(dguild, dguild.get_member(user)) is True
    await emu.settle()

    qid = cog.get_guild_config(guild.id).quarantine_role_id
    [patch] = emu.find_requests('PATCH', '/guilds/{guild_id}/members/{user_id}')
    assert patch.status == 200 and [int(r) for r in patch.json['roles']] == [kept_id]
    assert sorted(role_ids(emu, guild, user)) == sorted([str(kept_id), str(qid)])
    # The record lists what was taken, so a release gives back exactly that.
    expected = [guild.roles[name] for name in taken]
    assert cog.quarantined_users[guild.id][user]['roles'] == expected
    assert quarantine_file(data_dir)[str(guild.id)][str(user)]['roles'] == expected

    [notice] = emu.messages_to(guild.channels['mod-log'])
    assert {f['name']: f['value'] for f in notice.embeds[0]['fields']} == {
        'Action Taken': TAKEN, 'Managed Roles Kept': f'{KEPT}\u2022 <@&{kept_id}>{line}'}
    edits = emu.find_requests('PATCH', '/guilds/{guild_id}/roles/{role_id}')
    role = emu.guild(guild.id).roles[kept_id]
    assert int(role['permissions']) == sum(1 << PERMISSION_BITS[p] for p in perms_after)
    if 'removed' in line:
        assert [(r.path.rsplit('/', 1)[1], r.reason) for r in edits] == [(str(kept_id), 'AntiNuke: Quarantining user')]
    else:
        assert edits == []
    assert not [m for lvl, m in logs if lvl == 'ERROR']


@pytest.mark.parametrize('guild_spec', [MANAGED_GUILD])
async def test_a_managed_role_that_cannot_be_changed_is_reported(protected, emu, guild, bot, cog, dguild, logs):
    helper = guild.users['helper']
    emu.fail('PATCH', '/guilds/{guild_id}/roles/{role_id}', status=403, body=MISSING)
    assert await cog.apply_punishment(dguild, dguild.get_member(helper)) is True
    await emu.settle()
    assert ('WARNING', f'No permission to edit role helper in guild {guild.id}') in logs
    # The quarantine itself stands; the notice says the role still grants what it did.
    assert cog.quarantined_users[guild.id][helper]['roles'] == [guild.roles['Helpers']]
    [notice] = emu.messages_to(guild.channels['mod-log'])
    assert {f['name']: f['value'] for f in notice.embeds[0]['fields']}['Managed Roles Kept'] == (
        f"{KEPT}\u2022 <@&{guild.roles['helper']}>: still grants administrator, it could not be changed")


# --- cancellation and shutdown ------------------------------------------------------------

def quarantine_save(fn, data=b'', *args, **kwargs):
    """The write of the quarantine file among the writes handed to threads."""
    return isinstance(data, bytes) and b'"roles"' in data


def role_denied_on(emu, guild, role_id):
    """The channels whose overwrite for the role took."""
    return {int(r.path.split('/')[2]) for r in emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}')
            if r.path.endswith(f'/{role_id}') and 200 <= r.status < 300}


# (the call the quarantine is cancelled at, which of its calls, held before it is sent or after
# it was answered)
CANCEL_POINTS = [
    ('http.create_role', 1, False), ('http.create_role', 1, True),
    ('http.edit_channel_permissions', 1, False), ('http.edit_channel_permissions', 4, True),
    ('to_thread', 1, False),
    ('http.edit_member', 1, False), ('http.edit_member', 1, True),
    ('http.add_role', 1, False), ('http.add_role', 1, True),
]


@pytest.mark.parametrize('call,nth,after', CANCEL_POINTS)
async def test_cancelled_quarantine_leaves_a_record_and_a_whole_role(protected, emu, guild, bot, cog, dguild, data_dir,
                                                                     monkeypatch, call, nth, after):
    import asyncio
    from tests.integration.harness import pause_call
    owner, name = (bot.http, call[5:]) if call.startswith('http.') else (asyncio, call)
    pause = pause_call(monkeypatch, owner, name, nth, after, **({'when': quarantine_save} if name == 'to_thread' else {}))
    mod = guild.users['mod']
    task = asyncio.create_task(cog.apply_punishment(dguild, dguild.get_member(mod)))
    await asyncio.wait_for(pause.reached.wait(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    pause.release.set()
    await emu.settle()

    # Whenever the roles are gone, the record to give them back exists, in memory and on disk.
    if str(guild.roles['Moderator']) not in role_ids(emu, guild, mod):
        assert cog.quarantined_users[guild.id][mod]['roles'] == [guild.roles['Moderator']]
        assert quarantine_file(data_dir)[str(guild.id)][str(mod)]['roles'] == [guild.roles['Moderator']]
    # A saved quarantine role is denied on every channel.
    saved = json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())['quarantine_role_id']
    if saved:
        assert role_denied_on(emu, guild, saved) == {c.id for c in dguild.channels}
    # The next quarantine finishes what the cancelled one began.
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    qid = cog.get_guild_config(guild.id).quarantine_role_id
    assert role_ids(emu, guild, mod) == [str(qid)] and role_denied_on(emu, guild, qid) == {c.id for c in dguild.channels}


BIG_GUILD = dict(DEFAULT_GUILD, channels=DEFAULT_GUILD['channels'] + [f'ticket-{i}' for i in range(40)])


@pytest.mark.parametrize('guild_spec', [BIG_GUILD])
async def test_closing_the_bot_mid_quarantine_stops_with_one_line(protected, emu, guild, bot, cog, dguild, data_dir,
                                                                   logs, monkeypatch):
    import asyncio
    from tests.integration.harness import pause_call
    pause = pause_call(monkeypatch, bot.http, 'edit_channel_permissions', nth=3)
    mod = guild.users['mod']
    task = asyncio.create_task(cog.apply_punishment(dguild, dguild.get_member(mod)))
    await asyncio.wait_for(pause.reached.wait(), 10)
    logs.clear()
    closing = asyncio.create_task(bot.close())
    await asyncio.sleep(0.05)
    pause.release.set()
    await closing
    assert await asyncio.wait_for(task, 10) is False

    [qid] = [r['id'] for r in emu.guild(guild.id).roles.values() if r['name'] == 'Quarantined']
    assert len(role_denied_on(emu, guild, qid)) == 2 and role_ids(emu, guild, mod) == [str(guild.roles['Moderator'])]
    assert [(lvl, m) for lvl, m in logs if lvl in ('WARNING', 'ERROR')] == [
        ('WARNING', f"Stopped setting the quarantine role's channel permissions in guild {guild.id} after 2 of "
                    f"{len(dguild.channels)} channels: the client is closed")]
    # The half-denied role is not kept: the next quarantine, after a restart, makes a whole one.
    assert json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())['quarantine_role_id'] is None


# --- a reload while the punishment is on its way ------------------------------------------

# (the punishment, whether the guild names a quarantine role already, the call the reload lands
# at, which of its calls, held before it is sent or after it was answered). Without a call the
# reload lands before the punishment's first step.
RELOAD_POINTS = [
    ('ban', True, 'http.ban', 1, False),
    ('kick', True, 'http.kick', 1, False),
    ('quarantine', True, None, 0, False),
    ('quarantine', True, 'to_thread', 1, False),  # the record is in the table, its write on its way
    ('quarantine', True, 'http.edit_member', 1, False),  # the record is written, the roles not yet taken
    ('quarantine', False, None, 0, False),
    ('quarantine', False, 'http.create_role', 1, False),
    ('quarantine', False, 'http.create_role', 1, True),
    ('quarantine', False, 'http.edit_channel_permissions', 2, False),
    ('quarantine', False, 'to_thread', 1, False),
    ('quarantine', False, 'http.edit_member', 1, False),
]


def punished_by(kind, named):
    return {'punishment': kind, 'quarantine_role_id': (lambda emu, guild: guild.roles['Member']) if named else None}


def reload_point_id(kind, named, call, nth, after):
    at = f"{call}-{nth}-{'answered' if after else 'sent'}" if call else 'first step'
    return f"{kind}-{'named' if named else 'made'}-{at}"


@pytest.mark.parametrize('kind,named,call,nth,after,conf',
                         [pytest.param(*row, punished_by(*row[:2]), id=reload_point_id(*row)) for row in RELOAD_POINTS])
async def test_a_punishment_decided_before_a_reload_is_carried_out(protected, emu, guild, bot, dguild, data_dir, logs,
                                                                   monkeypatch, kind, named, call, nth, after):
    import asyncio
    from tests.integration.harness import pause_call, unload_around
    old = bot.get_cog('AntiNuke')  # not the fixture, which would hold it
    mod, bob = guild.users['mod'], guild.users['bob']
    pause = None
    if call:
        owner, name = (bot.http, call[5:]) if call.startswith('http.') else (asyncio, call)
        pause = pause_call(monkeypatch, owner, name, nth, after,
                           **({'when': quarantine_save} if name == 'to_thread' else {}))
    task = asyncio.create_task(old.apply_punishment(dguild, dguild.get_member(mod)))
    if pause:
        await asyncio.wait_for(pause.reached.wait(), 10)
    await unload_around(bot.reload_extension('qm_antinuke.antinuke'), pause, call == 'to_thread')
    assert await asyncio.wait_for(task, 10) is True
    await emu.settle()

    live = bot.get_cog('AntiNuke')
    assert live is not old
    assert not [m for lvl, m in logs if lvl in ('WARNING', 'ERROR') and 'Quarantine of user' in m]
    if kind == 'ban':
        assert [r.path for r in emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')] == [
            f'/guilds/{guild.id}/bans/{mod}']
        return
    if kind == 'kick':
        assert [r.path for r in emu.find_requests('DELETE', '/guilds/{guild_id}/members/{user_id}')] == [
            f'/guilds/{guild.id}/members/{mod}']
        return
    # The roles are taken, and the record to give them back is the live cog's and in its file.
    qid = live.get_guild_config(guild.id).quarantine_role_id
    assert role_ids(emu, guild, mod) == [str(qid)]
    assert live.quarantined_users[guild.id][mod]['roles'] == [guild.roles['Moderator']]
    assert quarantine_file(data_dir)[str(guild.id)][str(mod)]['roles'] == [guild.roles['Moderator']]
    [notice] = emu.messages_to(guild.channels['mod-log'])
    assert {f['name']: f['value'] for f in notice.embeds[0]['fields']}['Action Taken'] == TAKEN
    # A role made meanwhile is whole, and the live settings and their file name it: the next
    # quarantine uses it rather than making another.
    made = [r['id'] for r in emu.guild(guild.id).roles.values() if r['name'] == 'Quarantined']
    assert made == ([] if named else [str(qid)])
    assert json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())['quarantine_role_id'] == qid
    if not named:
        assert role_denied_on(emu, guild, qid) == {c.id for c in dguild.channels}
    assert await live.apply_punishment(dguild, dguild.get_member(bob)) is True
    await emu.settle()
    assert role_ids(emu, guild, bob) == [str(qid)]
    assert [r['id'] for r in emu.guild(guild.id).roles.values() if r['name'] == 'Quarantined'] == made


# (whether the guild names a quarantine role, the call the unload lands at, which of its calls,
# held before it is sent or after it was answered). Without a call the unload lands before the
# punishment's first step.
UNLOAD_POINTS = [
    (True, None, 1, False),
    (True, 'to_thread', 1, False),
    (True, 'http.edit_member', 1, False),
    (False, 'http.create_role', 1, True),  # the role is made, and named nowhere yet
    (False, 'http.edit_channel_permissions', 2, False),  # the role's channel pass
]


@pytest.mark.parametrize('named,call,nth,after,conf', [
    pytest.param(*row, punished_by('quarantine', row[0]), id=reload_point_id('quarantine', *row)) for row in UNLOAD_POINTS])
async def test_a_quarantine_after_the_last_unload_is_recorded_in_the_file(protected, emu, guild, bot, dguild, data_dir,
                                                                          monkeypatch, named, call, nth, after):
    """No cog is loaded to take the record, or the role a punishment made: they go into the
    files, which the next cog reads."""
    import asyncio
    from tests.integration.commands_support import FIRE, say
    from tests.integration.harness import pause_call, unload_around
    old = bot.get_cog('AntiNuke')
    old.quarantined_users = {guild.id: {guild.users['bob']: {'roles': [], 'timestamp': 't'}}}
    assert await old.save_quarantined_users() is True
    mod = guild.users['mod']
    pause = None
    if call:
        owner, name = (bot.http, call[5:]) if call.startswith('http.') else (asyncio, call)
        pause = pause_call(monkeypatch, owner, name, nth, after,
                           **({'when': quarantine_save} if name == 'to_thread' else {}))
    task = asyncio.create_task(old.apply_punishment(dguild, dguild.get_member(mod)))
    if pause:
        await asyncio.wait_for(pause.reached.wait(), 10)
    await unload_around(bot.unload_extension('qm_antinuke.antinuke'), pause, call == 'to_thread')
    assert await asyncio.wait_for(task, 10) is True
    await emu.settle()

    made = [int(r['id']) for r in emu.guild(guild.id).roles.values() if r['name'] == 'Quarantined']
    qid = guild.roles['Member'] if named else made[0]
    assert len(made) == (0 if named else 1)
    assert role_ids(emu, guild, mod) == [str(qid)]
    on_disk = quarantine_file(data_dir)[str(guild.id)]
    assert on_disk[str(mod)]['roles'] == [guild.roles['Moderator']] and str(guild.users['bob']) in on_disk
    # The settings file names the role, which is whole.
    assert json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())['quarantine_role_id'] == qid
    if not named:
        assert role_denied_on(emu, guild, qid) == {c.id for c in dguild.channels}
    await bot.load_extension('qm_antinuke.antinuke')
    assert bot.get_cog('AntiNuke').quarantined_users[guild.id][mod]['roles'] == [guild.roles['Moderator']]
    # So the release finds the role and the record.
    sent = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    assert [e['title'] for m in sent for e in m.embeds][:1] == [f'{FIRE} User Unquarantined']
    assert role_ids(emu, guild, mod) == [str(guild.roles['Moderator'])]


@pytest.mark.parametrize('conf', [punished_by('quarantine', False)])
@pytest.mark.parametrize('reload', [True, False], ids=['reloaded', 'not reloaded'])
async def test_the_quarantine_role_the_admin_chose_during_the_pass_stands(protected, emu, guild, bot, dguild, data_dir,
                                                                          monkeypatch, reload):
    """A quarantine makes its role; during the role's channel pass the admin chooses another one.
    When the pass ends, the admin's role is the setting, in the cog and in its file."""
    import asyncio
    from tests.integration.harness import pause_call, until
    old = bot.get_cog('AntiNuke')
    pause = pause_call(monkeypatch, bot.http, 'edit_channel_permissions', nth=2)
    task = asyncio.create_task(old.apply_punishment(dguild, dguild.get_member(guild.users['mod'])))
    await asyncio.wait_for(pause.reached.wait(), 10)
    if reload:
        await bot.reload_extension('qm_antinuke.antinuke')
    live = bot.get_cog('AntiNuke')
    chosen = guild.roles['Member']
    admin = emu.as_user(guild.users['admin'])
    general = guild.channels['general']
    await admin.send_message(general, f'.antinuke quarantine <@&{chosen}>')
    await until(lambda: any(e.get('title', '').endswith('Quarantine Role Set')
                            for m in emu.messages_to(general) for e in m.embeds))
    await admin.send_message(general, 'no')
    await until(lambda: any(m.content == 'Permissions setup skipped.' for m in emu.messages_to(general)))
    pause.release.set()
    assert await asyncio.wait_for(task, 10) is True
    await emu.settle()

    assert live.get_guild_config(guild.id).quarantine_role_id == chosen
    assert json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())['quarantine_role_id'] == chosen


# --- one writer of the file across a reload ------------------------------------------------

@pytest.mark.parametrize('conf', [punished_by('quarantine', True)])
@pytest.mark.parametrize('end', ['unload', 'close'])
async def test_a_write_held_at_a_reload_lands_before_the_next_cog_reads(protected, emu, guild, bot, dguild, data_dir,
                                                                      monkeypatch, end):
    """A slow disk holds the old cog's write of mod's record across a reload: the reload waits for
    it, and what the live cog does next (bob quarantined, mod released) is what the file keeps."""
    import asyncio
    from tests.integration.commands_support import say
    from tests.integration.harness import pause_call, unload_around
    old = bot.get_cog('AntiNuke')  # not the fixture, which would hold it
    mod, bob = guild.users['mod'], guild.users['bob']
    await emu.as_user(guild.users['owner']).remove_role(bob, guild.roles['Member'])  # not quarantined yet
    await emu.settle()
    pause = pause_call(monkeypatch, asyncio, 'to_thread', when=quarantine_save)
    task = asyncio.create_task(old.apply_punishment(dguild, dguild.get_member(mod)))
    await asyncio.wait_for(pause.reached.wait(), 10)
    await unload_around(bot.reload_extension('qm_antinuke.antinuke'), pause, write_held=True)
    assert await asyncio.wait_for(task, 10) is True
    await emu.settle()
    live = bot.get_cog('AntiNuke')
    assert live.quarantined_users[guild.id][mod]['roles'] == [guild.roles['Moderator']]

    assert await live.apply_punishment(dguild, dguild.get_member(bob)) is True
    await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    assert role_ids(emu, guild, mod) == [str(guild.roles['Moderator'])]
    if end == 'close':
        await bot.close()
    else:
        await bot.unload_extension('qm_antinuke.antinuke')
    on_disk = quarantine_file(data_dir)[str(guild.id)]
    assert str(bob) in on_disk and str(mod) not in on_disk


@pytest.mark.parametrize('conf', [punished_by('quarantine', True)])
async def test_a_file_edit_made_with_no_cog_is_ordered_with_the_next_cogs_writes(protected, emu, guild, bot, dguild,
                                                                                data_dir, monkeypatch):
    """mod's record goes into the file while no cog is loaded; its write is held while a cog is
    loaded and quarantines bob: the two writes land in the order they were asked for, so once
    the file holds bob's record, no later text of it drops the record."""
    import asyncio
    from tests.integration.harness import pause_call
    old = bot.get_cog('AntiNuke')
    mod, bob = guild.users['mod'], guild.users['bob']
    await emu.as_user(guild.users['owner']).remove_role(bob, guild.roles['Member'])  # not quarantined yet
    await emu.settle()
    await bot.unload_extension('qm_antinuke.antinuke')
    pause = pause_call(monkeypatch, asyncio, 'to_thread', when=quarantine_save)
    held, texts = asyncio.to_thread, []

    async def recorded(fn, *args, **kwargs):  # each text the file takes, as it lands
        answer = await held(fn, *args, **kwargs)
        if quarantine_save(fn, *args, **kwargs):
            texts.append(set(quarantine_file(data_dir).get(str(guild.id), {})))
        return answer

    monkeypatch.setattr(asyncio, 'to_thread', recorded)
    task = asyncio.create_task(old.apply_punishment(dguild, dguild.get_member(mod)))
    await asyncio.wait_for(pause.reached.wait(), 10)  # the file's edit is made, its write on its way
    await bot.load_extension('qm_antinuke.antinuke')
    live = bot.get_cog('AntiNuke')
    quarantining = asyncio.create_task(live.apply_punishment(dguild, dguild.get_member(bob)))
    await asyncio.sleep(0.1)  # bob's record waits for its write
    pause.release.set()
    assert await asyncio.wait_for(task, 10) is True
    assert await asyncio.wait_for(quarantining, 10) is True
    await emu.settle()

    first = next(i for i, members in enumerate(texts) if str(bob) in members)
    assert all(str(bob) in members for members in texts[first:]), texts
    on_disk = quarantine_file(data_dir)[str(guild.id)]
    assert on_disk[str(bob)]['roles'] == live.quarantined_users[guild.id][bob]['roles']
    assert on_disk[str(mod)]['roles'] == [guild.roles['Moderator']]


@pytest.mark.parametrize('end', ['reload', 'close'])
async def test_a_record_whose_save_failed_is_written_by_the_unload(protected, emu, guild, bot, cog, dguild, data_dir,
                                                                   logs, end):
    """The disk refused the record's write (full, say); once it takes writes again, the unload
    writes the record: the member's roles can still be given back by the next cog."""
    path = data_dir / 'config' / 'quarantined_users.json'
    if path.exists():
        path.unlink()
    path.mkdir()
    mod = guild.users['mod']
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    assert ('ERROR', f"Error saving quarantined users data: [Errno 21] Is a directory: '{path}'") in logs
    path.rmdir()
    if end == 'reload':
        await bot.reload_extension('qm_antinuke.antinuke')
        assert bot.get_cog('AntiNuke').quarantined_users[guild.id][mod]['roles'] == [guild.roles['Moderator']]
    else:
        await bot.close()
    assert quarantine_file(data_dir)[str(guild.id)][str(mod)]['roles'] == [guild.roles['Moderator']]
