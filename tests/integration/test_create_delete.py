"""The channel and role create/delete monitors, end to end: an actor changes the guild in the
emulator, the bot reads the audit log, counts, and punishes at the threshold."""

import pytest

RED = 0xE74C3C
AUDIT = ('GET', '/guilds/{guild_id}/audit-logs')
REASON = 'AntiNuke: Suspicious administrative actions detected'


pytestmark = pytest.mark.protection(punishment='ban', auto_recover=False)


def calls(emu, start):
    return [(r.method, r.route) for r in emu.requests[start:]]


def notices(emu, guild):
    return [m.embeds[0] for m in emu.messages_to(guild.channels['mod-log'])]


async def delete_channels(emu, guild, who, names):
    actor = emu.as_user(guild.users[who])
    for name in names:
        await actor.delete_channel(guild.channels[name])
        await emu.settle()


@pytest.mark.parametrize('conf', [{'punishment': 'ban'}, {'punishment': 'kick'}, {'punishment': 'quarantine'}])
async def test_third_channel_deletion_is_punished(protected, emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    start = len(emu.requests)
    await delete_channels(emu, guild, 'mod', ['general', 'memes'])
    # Below the threshold the bot only looks at the audit log.
    assert calls(emu, start) == [AUDIT, AUDIT]
    assert not any(level == 'WARNING' for level, _ in logs)

    mark = len(emu.requests)
    await delete_channels(emu, guild, 'mod', ['announcements'])
    assert (f'WARNING', f'AntiNuke: User {mod} in guild {guild.id} exceeded channel_delete threshold (3/3)') in logs

    kind = protected['punishment']
    if kind == 'ban':
        [req] = emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')
        assert req.path.endswith(f'/bans/{mod}') and req.reason == REASON
        assert req.params.get('delete_message_seconds', '0') == '0'
        assert 'delete_message_days' not in (req.json or {})
        assert ('INFO', f'AntiNuke: Banned user {mod} from guild {guild.id}') in logs
        taken = 'User has been banned from the server.'
    elif kind == 'kick':
        [req] = emu.find_requests('DELETE', '/guilds/{guild_id}/members/{user_id}')
        assert req.path.endswith(f'/members/{mod}') and req.reason == REASON
        assert ('INFO', f'AntiNuke: Kicked user {mod} from guild {guild.id}') in logs
        taken = 'User has been kicked from the server.'
    else:
        member_roles = emu.guild(guild.id).members[mod]['roles']
        qid = cog.get_guild_config(guild.id).quarantine_role_id
        assert member_roles == [str(qid)]
        assert ('INFO', f'AntiNuke: Quarantined user {mod} in guild {guild.id}') in logs
        taken = ('User has been quarantined. Their roles have been removed and they cannot interact with the '
                 'server.')
    assert calls(emu, mark)[0] == AUDIT

    [notice] = notices(emu, guild)
    assert notice['title'] == '<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered'
    assert notice['description'] == f'Suspicious activity detected from <@{mod}> ({mod})'
    assert notice['color'] == RED
    assert 'timestamp' in notice
    assert [(f['name'], f['value'], f['inline']) for f in notice['fields']] == [
        ('Detected Actions (Last Hour)', '• Channel Delete: 3 actions', False),
        ('Action Taken', taken, False),
    ]


@pytest.mark.parametrize('who, conf', [
    ('owner', {}),
    ('mod', {'whitelist': lambda emu, g: [g.users['mod']]}),
    ('@bot', {}),
])
async def test_exempt_actors_pass(protected, emu, guild, bot, cog, who, logs):
    actor = who
    start = len(emu.requests)
    await delete_channels(emu, guild, actor, ['general', 'memes', 'announcements', 'help'])
    assert calls(emu, start) == [AUDIT] * 4
    assert cog.recent_actions == {}
    assert not [m for lvl, m in logs if lvl in ('WARNING', 'ERROR')]


@pytest.mark.parametrize('conf', [{'enabled': False}])
async def test_protection_off_reads_nothing(protected, emu, guild, bot, logs):
    start = len(emu.requests)
    logged = len(logs)
    mod = emu.as_user(guild.users['mod'])
    await delete_channels(emu, guild, 'mod', ['general', 'memes', 'announcements'])
    await mod.create_role('one')
    await mod.delete_role(guild.roles['Member'])
    await emu.settle()
    assert calls(emu, start) == []
    assert logs[logged:] == []


async def test_refused_audit_log_read_only_warns(protected, emu, guild, bot, cog, logs):
    emu.fail('GET', '/guilds/{guild_id}/audit-logs', status=403, times=4,
             body={'message': 'Missing Permissions', 'code': 50013})
    logged = len(logs)
    mod = emu.as_user(guild.users['mod'])
    await delete_channels(emu, guild, 'mod', ['general', 'memes'])
    await mod.create_role('spam')
    await mod.delete_role(guild.roles['Member'])
    await emu.settle()
    assert logs[logged:] == [('WARNING', f'Missing permissions to check audit logs in guild {guild.id}')] * 4
    assert cog.recent_actions == {}


@pytest.mark.parametrize('conf', [{'thresholds': {'channel_delete': 5, 'role_create': 5, 'multiple_actions': 4}}])
async def test_combined_limit_across_action_types(protected, emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    actor = emu.as_user(mod)
    await delete_channels(emu, guild, 'mod', ['general', 'memes'])
    await actor.create_role('r1')
    await emu.settle()
    assert emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}') == []
    await actor.create_role('r2')
    await emu.settle()
    assert ('WARNING', f'AntiNuke: User {mod} in guild {guild.id} exceeded combined actions threshold (4/4)') in logs
    assert len(emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')) == 1
    [notice] = notices(emu, guild)
    assert notice['fields'][0]['value'] == '• Channel Delete: 2 actions\n• Role Create: 2 actions'


# An author who cannot be resolved to a member (one who left, say) is counted without the
# member's authorisation test; the executor then tests their id against the whitelist, and bans
# one who is not on it by id.
@pytest.mark.parametrize('conf, whitelisted', [
    ({'whitelist': lambda emu, g: [emu.add_user('ghost')]}, True),
    ({'whitelist': lambda emu, g: [g.users['owner']]}, False),
], ids=['whitelisted', 'not-whitelisted'])
async def test_author_not_a_member_is_counted_and_dealt_with_by_id(protected, emu, guild, bot, cog, logs,
                                                                   whitelisted):
    ghost = protected['whitelist'][0] if whitelisted else emu.add_user('ghost')
    actor = emu.as_user(ghost)
    for name in ('general', 'memes'):
        await actor.delete_channel(guild.channels[name])
        await emu.settle()
    assert not any('Could not resolve' in m for _, m in logs)
    await actor.delete_channel(guild.channels['announcements'])
    await emu.settle()
    assert ('WARNING', 'AntiNuke: Could not resolve audit log user to Member for channel_delete; skipping punishment') in logs
    assert len(cog.recent_actions[guild.id][ghost]['channel_delete']) == 3
    fetches = emu.find_requests('GET', '/guilds/{guild_id}/members/{user_id}')
    bans = emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')
    if whitelisted:
        # One member fetch per event, and nobody punished.
        assert ('INFO', f'AntiNuke: User {ghost} is authorised in guild {guild.id}; not punished') in logs
        assert len(fetches) == 3 and bans == [] and notices(emu, guild) == []
    else:
        # The executor's own look-up finds them gone: banned by id, and the notice says so.
        assert len(fetches) == 4
        assert [r.path.rsplit('/', 1)[1] for r in bans] == [str(ghost)]
        [notice] = notices(emu, guild)
        assert [f['name'] for f in notice['fields']] == ['Detected Actions (Last Hour)', 'User Left', 'Action Taken']


async def test_role_monitors_and_channel_creation(protected, emu, guild, bot, cog, logs):
    mod = guild.users['mod']
    actor = emu.as_user(mod)
    await actor.create_channel('a')
    await actor.create_channel('b')
    await actor.create_role('x')
    await actor.delete_role(guild.roles['Member'])
    await emu.settle()
    # Four actions: below every per-type limit and the stored combined limit of 5.
    entry = cog.recent_actions[guild.id][mod]
    assert {k: len(v) for k, v in entry.items()} == {'channel_create': 2, 'role_create': 1, 'role_delete': 1}
    assert emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}') == []
    await actor.create_channel('c')
    await emu.settle()
    assert ('WARNING', f'AntiNuke: User {mod} in guild {guild.id} exceeded channel_create threshold (3/3)') in logs
    assert len(emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')) == 1


async def test_any_other_failure_is_logged_with_the_monitor_name(protected, emu, guild, bot, cog, logs):
    emu.fail('GET', '/guilds/{guild_id}/audit-logs', status=400, times=1, body={'message': 'Bad', 'code': 0})
    await emu.as_user(guild.users['mod']).delete_role(guild.roles['Member'])
    await emu.settle()
    errors = [m for lvl, m in logs if lvl == 'ERROR']
    assert len(errors) == 1 and errors[0].startswith('Error in role delete monitoring: 400 Bad Request')
