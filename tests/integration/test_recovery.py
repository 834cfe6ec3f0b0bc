"""Attack recovery against the emulator: an attacker's changes undone from the audit log and
the backup, end to end through the punishment executor, and the run's guard and failures."""

from __future__ import annotations

import asyncio
import json

import discord
import pytest

from emulator import PERMISSION_BITS
from tests.integration.monitor_support import problems

BLUE = 0x3498DB
SYNC = '<:synchronize:1413693633646825482>'
MISSING = {'message': 'Missing Permissions', 'code': 50013}
HEADER = f'{SYNC} **AntiNuke Recovery**: Restoring recent messages from this channel...'
QUARANTINE_DENY = sum(1 << PERMISSION_BITS[p] for p in (
    'send_messages', 'add_reactions', 'speak', 'stream', 'connect', 'use_application_commands',
    'create_public_threads', 'create_private_threads', 'send_messages_in_threads'))


# Monitors stay off: the scenario reaches the executor directly, so no detection timing is
# involved; the executor still hands over to recovery.
pytestmark = pytest.mark.protection(enabled=False, punishment='ban', auto_recover=True)


def info_lines(logs):
    return [m for lvl, m in logs if lvl == 'INFO']


def recovery_embeds(emu, guild):
    return [e for m in emu.messages_to(guild.channels['mod-log']) for e in m.embeds
            if e.get('title') == f'{SYNC} AntiNuke: Smart Recovery Performed']


def live_channel(emu, guild, name, type_=None):
    found = [c for c in guild.state.channels.values() if c['name'] == name and (type_ is None or c['type'] == type_)]
    assert len(found) == 1, (name, found)
    return found[0]


async def delete_log_channel_and_member_role(emu, guild, who):
    """`who` deletes #mod-log and the Member role; answers their id."""
    uid = guild.users[who]
    actor = emu.as_user(uid)
    await actor.delete_channel(guild.channels['mod-log'])
    await actor.delete_role(guild.roles['Member'])
    await emu.settle()
    return uid


async def backed_up(cog, dguild, emu):
    ok, _path = await cog.create_backup(dguild)
    assert ok
    await emu.settle()


async def test_full_attack_is_undone(protected, emu, guild, bot, cog, dguild, logs):
    mod, alice = guild.users['mod'], guild.users['alice']
    alice_actor = emu.as_user(alice)
    await alice_actor.send_message(guild.channels['memes'], 'first saved @everyone')
    await alice_actor.send_message(guild.channels['memes'], 'second saved')
    await emu.settle()
    await backed_up(cog, dguild, emu)
    saved_member = dict(guild.state.roles[guild.roles['Member']])

    attacker = emu.as_user(mod)
    await attacker.send_message(guild.channels['general'], 'nuked lol')
    await attacker.send_message(guild.channels['general'], 'nuked again')
    await alice_actor.send_message(guild.channels['general'], 'innocent')
    await attacker.delete_channel(guild.channels['memes'])
    await attacker.delete_channel(guild.channels['lounge'])
    await attacker.delete_channel(guild.channels['Voice'])
    await attacker.delete_role(guild.roles['Member'])
    spam = await attacker.create_channel('nuked-by-mod')
    raid = await attacker.create_role('raid-role')
    await attacker.ban(guild.users['bob'])
    await attacker.ban(guild.users['carol'])
    await attacker.edit_role(guild.roles['Moderator'], permissions=['administrator'])
    await attacker.set_overwrite(guild.channels['general'], guild.id, deny=['view_channel'])
    await attacker.kick(guild.users['admin'])
    await emu.settle()

    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    await emu.settle()

    infos = info_lines(logs)
    for line in (f"AntiNuke: Analyzing audit logs for malicious actions by {mod}",
                 f"AntiNuke: Found deleted channel: Unknown Channel (ID: {guild.channels['memes']})",
                 f"AntiNuke: Found created channel: nuked-by-mod (ID: {spam['id']})",
                 f"AntiNuke: Found banned user: bob (ID: {guild.users['bob']})",
                 f"AntiNuke: Found kicked user: admin (ID: {guild.users['admin']})",
                 'AntiNuke: Deleted malicious channel: nuked-by-mod',
                 'AntiNuke: Deleted malicious role: raid-role',
                 'AntiNuke: Unbanned user: bob', 'AntiNuke: Unbanned user: carol',
                 f'Cleaned up 2 malicious messages from {mod} in guild {guild.id}',
                 'AntiNuke: Recovered deleted category: Voice',
                 'AntiNuke: Recovered deleted text channel: memes',
                 'AntiNuke: Recovered deleted voice channel: lounge',
                 'Restored 2 messages to channel memes',
                 'AntiNuke: Recovered deleted role: Member',
                 'AntiNuke: Reverted permissions for role Moderator',
                 'AntiNuke: Permission changes for Moderator: Removed: Administrator; Restored: Ban Members, '
                 'Kick Members, Manage Channels, Manage Messages, Manage Nicknames, Manage Permissions, Manage Roles, '
                 'Manage Webhooks, Moderate Members, View Audit Log',
                 'AntiNuke: Reverted permissions for channel general',
                 f'AntiNuke: Released recovery lock for guild {guild.id}'):
        assert line in infos, line
    assert problems(logs) == []

    # Created objects gone, bans lifted, the attacker's messages (only theirs) deleted.
    assert int(spam['id']) not in guild.state.channels
    assert int(raid['id']) not in guild.state.roles
    assert set(guild.state.bans) == {mod}
    reasons = {(r.method, r.route): r.reason for r in emu.requests if r.reason}
    assert reasons[('DELETE', '/channels/{channel_id}')] == 'AntiNuke: Removing maliciously created channel'
    assert reasons[('DELETE', '/guilds/{guild_id}/roles/{role_id}')] == 'AntiNuke: Removing maliciously created role'
    assert reasons[('DELETE', '/guilds/{guild_id}/bans/{user_id}')] == 'AntiNuke: Reversing malicious ban'
    general = [m['content'] for m in guild.state.messages.get(guild.channels['general'], [])]
    assert 'innocent' in general and 'nuked lol' not in general and 'nuked again' not in general

    # Recreated from the backup: the voice channel back in its recreated category.
    voice_cat = live_channel(emu, guild, 'Voice', 4)
    assert live_channel(emu, guild, 'lounge', 2)['parent_id'] == voice_cat['id']
    memes = live_channel(emu, guild, 'memes', 0)
    member_role = [r for r in guild.state.roles.values() if r['name'] == 'Member']
    assert len(member_role) == 1 and member_role[0]['permissions'] == saved_member['permissions']

    # Saved messages reposted through the temporary webhook, oldest first, without pings.
    posts = emu.messages_to(memes['id'], kind='webhook')
    assert [(p.username, p.content) for p in posts] == [
        ('AntiNuke System', HEADER), ('alice', 'first saved @everyone'), ('alice', 'second saved'),
        ('AntiNuke System', '<:check:1328304584464273449> **AntiNuke Recovery Complete**: Restored 2 messages')]
    hooks = emu.find_requests('POST', '/channels/{channel_id}/webhooks')
    assert [r.json['name'] for r in hooks] == ['AntiNuke Message Recovery']
    assert not [w for w in guild.state.webhooks.values() if w['name'] == 'AntiNuke Message Recovery']
    executes = emu.find_requests('POST', '/webhooks/{webhook_id}/{token}')
    assert all(r.json['allowed_mentions'] == {'parse': []} for r in executes)

    # Permissions back as saved.
    assert int(guild.state.roles[guild.roles['Moderator']]['permissions']) & (1 << 3) == 0
    general_ch = guild.state.channels[guild.channels['general']]
    assert not [o for o in general_ch.get('permission_overwrites', []) if o['id'] == str(guild.id)]

    # The summary, then the owner alert; the flag is down.
    [summary] = recovery_embeds(emu, guild)
    assert summary['description'] == f'Intelligent recovery completed after attack by <@{mod}>'
    assert summary['color'] == BLUE and 'author' not in summary
    actions, counts = summary['fields']
    assert actions['name'] == 'Recovery Actions' and actions['inline'] is False
    lines = actions['value'].split('\n')
    assert lines[:5] == ['• Deleted malicious channel: nuked-by-mod', '• Deleted malicious role: raid-role',
                         '• Unbanned user: bob', '• Unbanned user: carol', '• Cleaned up 2 malicious messages']
    assert set(lines[5:8]) == {'• Restored deleted category: Voice', '• Restored deleted text channel: memes',
                               '• Restored deleted voice channel: lounge'}
    assert lines[8:] == ['• Restored deleted role: Member', '• Reverted permissions for role: Moderator',
                         '• ... and 1 more actions']
    assert counts == {'name': 'Summary', 'inline': False, 'value': '• Deleted 1 malicious channels\n'
                      '• Deleted 1 malicious roles\n• Unbanned 2 users\n• Restored 2 channels\n• Restored 1 roles'}
    [alert] = emu.dms_to(guild.users['owner'])
    assert '<:synchronize:1413693633646825482> Restored 2 deleted channels' in alert.text
    total = 'AntiNuke: Recovery completed for guild {}. Total actions: 11'.format(guild.id)
    assert infos.index(total) < infos.index(f'AntiNuke: Released recovery lock for guild {guild.id}')
    assert cog.recovery_locks == {guild.id: False}


FIREBALL = '<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered'
HIERARCHY = '<:alert:1396827200677871667> AntiNuke: Permission Hierarchy Issue'


def titled(emu, guild, title):
    return [e for m in emu.messages_to(guild.channels['mod-log']) for e in m.embeds if e.get('title') == title]


# The attacker leaves the server right after the action that crosses the threshold: the monitor
# knows them only by the id its audit-log entry names.
@pytest.mark.protection(enabled=True, punishment='ban', auto_recover=True)
@pytest.mark.parametrize('attack', ['channels', 'bans'])
async def test_a_nuke_by_an_author_who_then_leaves_is_repaired(protected, emu, guild, bot, cog, dguild, logs, attack):
    await backed_up(cog, dguild, emu)
    mod = guild.users['mod']
    attacker = emu.as_user(mod)
    victims = [guild.users[n] for n in ('alice', 'bob', 'carol')] + [emu.add_user('outsider')]
    if attack == 'channels':
        for name in ('general', 'memes', 'lounge'):
            await attacker.delete_channel(guild.channels[name])
    else:
        for victim in victims:
            await attacker.ban(victim)
    await attacker.leave()
    await emu.settle()

    # Banned by id, so that they cannot come back; the notice says they had left.
    assert set(guild.state.bans) == {mod}
    [notice] = titled(emu, guild, FIREBALL)
    assert notice['description'] == f'Suspicious activity detected from <@{mod}> ({mod})'
    assert [(f['name'], f['value']) for f in notice['fields'][1:]] == [
        ('User Left', 'The user had already left the server when the punishment was applied.'),
        ('Action Taken', 'User has been banned by ID, so they cannot rejoin the server.')]
    # The damage is undone, and reported under the attacker's mention.
    if attack == 'channels':
        assert live_channel(emu, guild, 'general', 0) and live_channel(emu, guild, 'memes', 0)
        assert live_channel(emu, guild, 'lounge', 2)
        assert ('WARNING', 'AntiNuke: Could not resolve audit log user to Member for channel_delete; '
                           'skipping punishment') in logs
    else:
        assert not set(victims) & set(guild.state.bans)
    [summary] = recovery_embeds(emu, guild)
    assert summary['description'] == f'Intelligent recovery completed after attack by <@{mod}>'
    [alert] = emu.dms_to(guild.users['owner'])
    assert f'<@{mod}> ({mod})' in alert.text
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []
    assert cog.recovery_locks == {guild.id: False} and cog._active_punishments == set()


def with_members(*names):
    from tests.integration.harness import DEFAULT_GUILD
    layout = json.loads(json.dumps(DEFAULT_GUILD))
    layout['members'] += list(names)
    return layout


# The raider's bans, with an unban of v0 between them (each step 0.3 s apart; `late`: its entry
# written that many seconds late): the owner lifts v0's ban and bans v0 again himself, or an admin
# lifts it and the raider bans v0 again. The raider's fourth ban crosses the threshold (or, with
# the monitors off, the executor is called), and the recovery lifts the raider's bans the guild
# still holds: the owner's ban of v0 stands, the raider's own again is lifted.
OWNER_BANS_AGAIN = [('mod', 'ban', 'v0'), ('mod', 'ban', 'v1'), ('mod', 'ban', 'v2'), ('owner', 'unban', 'v0'),
                    ('owner', 'ban', 'v0'), ('mod', 'ban', 'v3')]
RAIDER_BANS_AGAIN = [('mod', 'ban', 'v0'), ('mod', 'ban', 'v1'), ('admin', 'unban', 'v0', 1.0), ('mod', 'ban', 'v0'),
                     ('mod', 'ban', 'v2')]


@pytest.mark.protection(enabled=True, punishment='ban', auto_recover=True)
@pytest.mark.parametrize('guild_spec', [with_members('v0', 'v1', 'v2', 'v3')])
@pytest.mark.parametrize('steps, conf, kept', [
    (OWNER_BANS_AGAIN, {}, ['v0']),
    ([*OWNER_BANS_AGAIN[:4], ('owner', 'ban', 'v0', 3.0), OWNER_BANS_AGAIN[5]], {}, ['v0']),
    (OWNER_BANS_AGAIN, {'enabled': False}, ['v0']),
    (RAIDER_BANS_AGAIN, {}, []),
    (RAIDER_BANS_AGAIN, {'enabled': False}, []),
], ids=['owner-entry-at-once', 'owner-entry-late', 'owner-monitors-off', 'raider-after-a-late-unban',
        'raider-monitors-off'])
async def test_a_recovery_lifts_only_the_bans_the_raider_still_holds(protected, emu, guild, bot, cog, dguild, logs,
                                                                      steps, kept):
    await backed_up(cog, dguild, emu)
    mod = guild.users['mod']
    for n, (who, what, victim, *late) in enumerate(steps):
        if n:
            await asyncio.sleep(0.3)
        if late:
            emu.delay_audit(late[0], what, times=1)
        await getattr(emu.as_user(guild.users[who]), what)(guild.users[victim])
    await emu.settle(timeout=30)
    if not protected['enabled']:
        assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
        await emu.settle()

    banned = {victim for _, what, victim, *_ in steps if what == 'ban'}
    assert set(guild.state.bans) == {mod, *(guild.users[v] for v in kept)}
    lifted = [int(r.path.rsplit('/', 1)[1]) for r in emu.find_requests('DELETE', '/guilds/{guild_id}/bans/{user_id}')]
    assert sorted(lifted) == sorted(guild.users[v] for v in banned - set(kept))
    assert sorted(m for m in info_lines(logs) if m.startswith('AntiNuke: Unbanned user: ')) == [
        f'AntiNuke: Unbanned user: {v}' for v in sorted(banned - set(kept))]
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []


def written_late(steps, n, seconds=2.5):
    """The steps, with the entry of step `n` written `seconds` late."""
    who, what, victim, *_ = steps[n]
    return [*steps[:n], (who, what, victim, seconds), *steps[n + 1:]]


# The raider bans v0 three times, an accomplice lifting the first two bans, then bans v1.
CYCLED = [('mod', 'ban', 'v0'), ('bob', 'unban', 'v0'), ('mod', 'ban', 'v0'), ('bob', 'unban', 'v0'),
          ('mod', 'ban', 'v0'), ('mod', 'ban', 'v1')]
# The raider bans v0, an admin lifts the ban, and the raider bans v0 again, then v1 and v2.
AFTER_AN_UNBAN = [('mod', 'ban', 'v0'), ('admin', 'unban', 'v0'), ('mod', 'ban', 'v0'), ('mod', 'ban', 'v1'),
                  ('mod', 'ban', 'v2')]


def placed_again(who):
    """The raider bans v0 and v1; `who` lifts v0's ban and bans v0 again on purpose, before the
    raider bans v2 and v3, which crosses his threshold."""
    return [('mod', 'ban', 'v0'), ('mod', 'ban', 'v1'), (who, 'unban', 'v0'), (who, 'ban', 'v0'), ('mod', 'ban', 'v2'),
            ('mod', 'ban', 'v3')]


# On v0: the raider bans; the owner lifts the ban and bans again; a second raider lifts that, his
# entry written 2 s late; the raider bans again.
OWNER_THEN_RAIDERS = [('mod', 'ban', 'v0'), ('owner', 'unban', 'v0'), ('owner', 'ban', 'v0'),
                      ('bob', 'unban', 'v0', 2.0), ('mod', 'ban', 'v0')]


# Whose ban the guild holds now is what the history of the user's bans and unbans says, the
# gateway's order paired with the log's authors: the raider's standing ban is lifted however often
# it was lifted and placed again before, and however late the gateway or an entry; the owner's or
# a moderator's ban placed again stands. Where the cog heard none of it (it was reloaded), the log
# alone says it, entries written late included.
@pytest.mark.protection(enabled=True, punishment='ban', auto_recover=True)
@pytest.mark.parametrize('guild_spec', [with_members('v0', 'v1', 'v2', 'v3')])
@pytest.mark.parametrize('steps, lag, reload, kept', [
    (CYCLED, 3.0, False, []), (CYCLED, 8.0, False, []),
    (written_late(AFTER_AN_UNBAN, 0), 0.0, False, []), (written_late(AFTER_AN_UNBAN, 0), 4.0, False, []),
    (written_late(AFTER_AN_UNBAN, 1), 2.0, False, []),
    (written_late(placed_again('owner'), 3), 2.0, False, ['v0']),
    (written_late(placed_again('owner'), 0), 2.0, False, ['v0']),
    (written_late(placed_again('admin'), 0), 2.0, False, ['v0']),
    (OWNER_THEN_RAIDERS, 0.0, True, []),
], ids=['cycled-3s', 'cycled-8s', 'first-ban-late', 'first-ban-late-4s', 'unban-late-2s', 'owner-re-ban-late',
        'owner-raider-first-late', 'moderator-raider-first-late', 'reloaded'])
async def test_a_recovery_lifts_the_ban_the_users_history_shows_the_raiders(protected, emu, guild, bot, cog, dguild,
                                                                           logs, steps, lag, reload, kept):
    await backed_up(cog, dguild, emu)
    mod = guild.users['mod']
    emu.delay_events(lag)
    for n, (who, what, victim, *late) in enumerate(steps):
        if n:
            await asyncio.sleep(0.3)
        if late:
            emu.delay_audit(late[0], what, times=1)
        await getattr(emu.as_user(guild.users[who]), what)(guild.users[victim])
    emu.delay_events(0)
    await emu.settle(timeout=40)
    if reload:
        await bot.reload_extension('qm_antinuke.antinuke')
        assert await bot.get_cog('AntiNuke').apply_punishment(dguild, dguild.get_member(mod)) is True
        await emu.settle()

    banned = {victim for _, what, victim, *_ in steps if what == 'ban'}
    assert set(guild.state.bans) == {mod, *(guild.users[v] for v in kept)}
    lifted = [int(r.path.rsplit('/', 1)[1]) for r in emu.find_requests('DELETE', '/guilds/{guild_id}/bans/{user_id}')]
    assert sorted(lifted) == sorted(guild.users[v] for v in banned - set(kept))
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []


# The punishment cannot act on an author still present: the hierarchy notice goes out as before
# (a refusal is only logged), and the damage is repaired all the same.
@pytest.mark.protection(enabled=True, punishment='ban', auto_recover=True)
@pytest.mark.parametrize('who, refused', [('admin', False), ('mod', True)], ids=['above-the-bot', 'refused'])
async def test_damage_is_repaired_when_the_punishment_cannot_act(protected, emu, guild, bot, cog, dguild, logs, who,
                                                                  refused):
    await backed_up(cog, dguild, emu)
    author = guild.users[who]
    if refused:
        emu.fail('PUT', '/guilds/{guild_id}/bans/{user_id}', status=403, body=MISSING)
    attacker = emu.as_user(author)
    for name in ('general', 'memes', 'lounge'):
        await attacker.delete_channel(guild.channels[name])
    await emu.settle()

    assert not guild.state.bans
    if refused:
        assert ('ERROR', f'AntiNuke: Failed to ban user {author} - missing permissions') in logs
        assert titled(emu, guild, HIERARCHY) == []
    else:
        assert ('ERROR', f"AntiNuke: Cannot manage user {author} - their role is higher than bot's role") in logs
        assert len(titled(emu, guild, HIERARCHY)) == 1
    assert titled(emu, guild, FIREBALL) == []
    assert live_channel(emu, guild, 'general', 0) and live_channel(emu, guild, 'memes', 0)
    assert live_channel(emu, guild, 'lounge', 2)
    [summary] = recovery_embeds(emu, guild)
    assert summary['description'] == f'Intelligent recovery completed after attack by <@{author}>'
    assert cog.recovery_locks == {guild.id: False} and cog._active_punishments == set()


def role_denied_on(emu, role_id):
    """The channels whose overwrite for the role took."""
    return {int(r.path.split('/')[2]) for r in emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}')
            if r.path.endswith(f'/{role_id}') and 200 <= r.status < 300}


# What the settings name: the log channel and quarantine role the attacker deletes, or others.
@pytest.mark.parametrize('conf, followed', [
    ({'quarantine_role_id': lambda emu, guild: guild.roles['Member']}, True),
    ({'log_channel_id': lambda emu, guild: guild.channels['general'],
      'quarantine_role_id': lambda emu, guild: guild.roles['Moderator']}, False),
], ids=['deleted', 'others'])
async def test_the_log_channel_and_quarantine_role_made_again_are_followed(protected, emu, guild, bot, cog, dguild,
                                                                            logs, data_dir, followed):
    await backed_up(cog, dguild, emu)
    mod = await delete_log_channel_and_member_role(emu, guild, 'mod')
    await cog.recover_changes(dguild, dguild.get_member(mod))
    await emu.settle()

    log_channel = int(live_channel(emu, guild, 'mod-log', 0)['id'])
    [member_role] = [int(r['id']) for r in guild.state.roles.values() if r['name'] == 'Member']
    named = (log_channel, member_role) if followed else (protected['log_channel_id'], protected['quarantine_role_id'])
    config = cog.get_guild_config(guild.id)
    saved = json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())
    assert (config.log_channel_id, config.quarantine_role_id) == named
    assert (saved['log_channel_id'], saved['quarantine_role_id']) == named
    # A quarantine role is used as it is: the one followed is denied on every channel first.
    assert role_denied_on(emu, member_role) == ({c.id for c in dguild.channels} if followed else set())
    # The run's own summary, and a later notice, go to the channel the setting names.
    await cog.log_action(guild=dguild, title='Later', description='after the recovery', color=discord.Color.red())
    await emu.settle()
    assert [e['title'] for m in emu.messages_to(named[0]) for e in m.embeds][-2:] == [
        f'{SYNC} AntiNuke: Smart Recovery Performed', 'Later']
    follows = [m for m in info_lines(logs) if m.startswith('AntiNuke: The ')]
    assert follows == ([
        f"AntiNuke: The log channel of guild {guild.id} is now mod-log (ID: {log_channel}), made again in place of "
        f"{guild.channels['mod-log']}",
        f"AntiNuke: The quarantine role of guild {guild.id} is now Member (ID: {member_role}), made again in place of "
        f"{guild.roles['Member']}"] if followed else [])
    assert problems(logs) == []


# The log channel or the quarantine role made again, its creation answered only once the
# extension is being unloaded (or the bot closed): the setting goes into the file, which the cog
# loaded next reads. A role is named only once it is denied on every channel, which a closed
# client cannot do: it is then left unnamed, and the next quarantine makes a whole one.
@pytest.mark.parametrize('conf', [{'quarantine_role_id': lambda emu, guild: guild.roles['Member']}])
@pytest.mark.parametrize('made, stop', [('channel', 'unload'), ('channel', 'close'),
                                        ('role', 'unload'), ('role', 'close')])
async def test_what_is_made_again_as_the_extension_unloads_is_followed_in_the_file(
        protected, emu, guild, bot, cog, dguild, logs, data_dir, monkeypatch, made, stop):
    from tests.integration.harness import stop_while_remaking
    await backed_up(cog, dguild, emu)
    mod = await delete_log_channel_and_member_role(emu, guild, 'mod')
    await stop_while_remaking(monkeypatch, bot, made, stop, cog.recover_changes(dguild, dguild.get_member(mod)))

    log_channel = int(live_channel(emu, guild, 'mod-log', 0)['id'])
    remade = [int(r['id']) for r in guild.state.roles.values() if r['name'] == 'Member']
    # A channel made before the stop was followed on the cog then loaded, and its unload wrote it.
    role_named = made == 'role' and stop == 'unload'
    named = (log_channel, remade[0] if role_named else guild.roles['Member'])
    saved = json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())
    assert (saved['log_channel_id'], saved['quarantine_role_id']) == named
    if made == 'role':
        assert len(remade) == 1
        assert role_denied_on(emu, remade[0]) == ({c.id for c in dguild.channels} if role_named else set())
    assert [(lvl, m) for lvl, m in logs if lvl == 'ERROR'] == []
    if stop == 'unload':
        await bot.load_extension('qm_antinuke.antinuke')
        config = bot.get_cog('AntiNuke').get_guild_config(guild.id)
        assert (config.log_channel_id, config.quarantine_role_id) == named


# The quarantine punishment makes the role and denies it on every channel; the backup predates
# the role. The channels the recovery makes again (text, voice, a category) deny it from their
# creation on, and a channel whose overwrites the attacker changed keeps denying it.
@pytest.mark.protection(enabled=False, punishment='quarantine', auto_recover=True)
async def test_channels_made_again_after_a_quarantine_deny_the_quarantine_role(protected, emu, guild, bot, cog,
                                                                                dguild, logs):
    await backed_up(cog, dguild, emu)
    mod = guild.users['mod']
    attacker = emu.as_user(mod)
    for name in ('memes', 'lounge', 'Voice'):
        await attacker.delete_channel(guild.channels[name])
    await attacker.set_overwrite(guild.channels['general'], guild.id, deny=['view_channel'])
    await emu.settle()
    assert await cog.apply_punishment(dguild, dguild.get_member(mod)) is True
    await emu.settle()

    qid = cog.get_guild_config(guild.id).quarantine_role_id
    made = [r for r in emu.find_requests('POST', '/guilds/{guild_id}/channels') if r.status == 200]
    assert sorted(r.json['name'] for r in made) == ['Voice', 'lounge', 'memes']
    for channel in guild.state.channels.values():
        assert [(int(o['allow']), int(o['deny'])) for o in channel['permission_overwrites']
                if o['id'] == str(qid)] == [(0, QUARANTINE_DENY)], channel['name']
    # In the creation itself: no request after it, no moment the channel is open to them.
    made_ids = {int(live_channel(emu, guild, r.json['name'])['id']) for r in made}
    assert not made_ids & role_denied_on(emu, qid)
    assert not [o for o in guild.state.channels[guild.channels['general']]['permission_overwrites']
                if o['id'] == str(guild.id)]
    assert problems(logs) == []


async def test_no_backup_changes_nothing(protected, emu, guild, bot, cog, dguild, logs):
    mod = guild.users['mod']
    spam = await emu.as_user(mod).create_channel('spam')
    await emu.settle()
    await cog.recover_changes(dguild, dguild.get_member(mod))
    assert ('WARNING', f'No backup available for recovery in guild {guild.id}') in logs
    assert ('INFO', f'AntiNuke: Released recovery lock for guild {guild.id}') in logs
    assert int(spam['id']) in guild.state.channels
    assert emu.find_requests('GET', '/guilds/{guild_id}/audit-logs') == []
    assert cog.recovery_locks == {guild.id: False}


@pytest.mark.parametrize('content', ['{"roles": [', ''])
async def test_unreadable_backup_changes_nothing(protected, emu, guild, bot, cog, dguild, logs, data_dir, content):
    path = data_dir / 'backups' / f'backup_{guild.id}.json'
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content)
    await cog.recover_changes(dguild, dguild.get_member(guild.users['mod']))
    errors = [m for lvl, m in logs if lvl == 'ERROR']
    assert len(errors) == 1 and errors[0].startswith('Error loading backup for recovery: ')
    assert logs[-1] == ('INFO', f'AntiNuke: Released recovery lock for guild {guild.id}')
    assert emu.find_requests('GET', '/guilds/{guild_id}/audit-logs') == []


async def test_two_attackers_at_once_are_both_repaired_one_run_after_the_other(protected, emu, guild, bot, cog,
                                                                               dguild, logs):
    await backed_up(cog, dguild, emu)
    mod, admin = guild.users['mod'], guild.users['admin']
    await emu.as_user(mod).delete_channel(guild.channels['memes'])
    await emu.as_user(admin).delete_channel(guild.channels['general'])
    await emu.settle()
    gate = asyncio.Event()
    entered = asyncio.Event()
    real_cleanup = cog.cleanup_malicious_messages

    async def slow_cleanup(g, m):
        entered.set()
        await gate.wait()
        return await real_cleanup(g, m)

    cog.cleanup_malicious_messages = slow_cleanup
    first = asyncio.create_task(cog.recover_changes(dguild, dguild.get_member(mod)))
    await entered.wait()
    assert cog.recovery_locks == {guild.id: True}
    second = asyncio.create_task(cog.recover_changes(dguild, dguild.get_member(admin)))
    waits = f'AntiNuke: Recovery for {admin} in guild {guild.id} waits for the recovery in progress'
    for _ in range(100):
        if ('INFO', waits) in logs:
            break
        await asyncio.sleep(0)
    assert ('INFO', waits) in logs
    # The same attacker again, while its run is under way and while it waits: skipped, as a
    # second run would recreate the same channels twice.
    busy = f'AntiNuke: Recovery already in progress for guild {guild.id}, skipping duplicate recovery'
    await cog.recover_changes(dguild, dguild.get_member(mod))
    await cog.recover_changes(dguild, dguild.get_member(admin))
    assert logs.count(('INFO', busy)) == 2
    assert cog.recovery_locks == {guild.id: True}
    gate.set()
    await asyncio.wait_for(asyncio.gather(first, second), 20)

    # Each attacker's channel is back, once; the second run began after the first was released.
    assert live_channel(emu, guild, 'memes', 0) and live_channel(emu, guild, 'general', 0)
    infos = info_lines(logs)
    released = f'AntiNuke: Released recovery lock for guild {guild.id}'
    assert infos.count(released) == 2
    assert infos.index(released) < infos.index(f'AntiNuke: Analyzing audit logs for malicious actions by {admin}')
    assert [e['description'] for e in recovery_embeds(emu, guild)] == [
        f'Intelligent recovery completed after attack by <@{mod}>',
        f'Intelligent recovery completed after attack by <@{admin}>']
    assert problems(logs) == []
    assert cog.recovery_locks == {guild.id: False}
    # After the release the next run goes through in full.
    await cog.recover_changes(dguild, dguild.get_member(mod))
    assert logs.count(('INFO', busy)) == 2 and info_lines(logs).count(released) == 3


async def test_two_attackers_punished_at_once_both_have_their_damage_repaired(protected, emu, guild, bot, cog,
                                                                               dguild, logs):
    await backed_up(cog, dguild, emu)
    mod, alice = guild.users['mod'], guild.users['alice']
    await emu.as_user(mod).delete_channel(guild.channels['memes'])
    await emu.as_user(alice).delete_channel(guild.channels['general'])
    await emu.settle()
    attackers = [dguild.get_member(mod), dguild.get_member(alice)]
    assert await asyncio.gather(*(cog.apply_punishment(dguild, m) for m in attackers)) == [True, True]
    await emu.settle()

    assert set(guild.state.bans) == {mod, alice}
    assert live_channel(emu, guild, 'memes', 0) and live_channel(emu, guild, 'general', 0)
    assert sorted(e['description'] for e in recovery_embeds(emu, guild)) == sorted(
        f'Intelligent recovery completed after attack by <@{m}>' for m in (mod, alice))
    assert problems(logs) == [] and cog.recovery_locks == {guild.id: False}


@pytest.mark.parametrize('stop', ['cancel', 'reload'])
async def test_a_waiting_run_that_is_cancelled_or_unloaded_hands_the_guild_on(protected, emu, guild, bot, cog, dguild,
                                                                              logs, stop):
    await backed_up(cog, dguild, emu)
    gate = asyncio.Event()
    entered = asyncio.Event()

    async def slow_cleanup(g, m):
        entered.set()
        await gate.wait()
        return 0

    cog.cleanup_malicious_messages = slow_cleanup
    mod, admin, alice = (dguild.get_member(guild.users[n]) for n in ('mod', 'admin', 'alice'))
    first = asyncio.create_task(cog.recover_changes(dguild, mod))
    await entered.wait()
    waiting = asyncio.create_task(cog.recover_changes(dguild, admin))
    last = asyncio.create_task(cog.recover_changes(dguild, alice))
    await asyncio.sleep(0.05)
    if stop == 'cancel':
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
    else:
        await bot.reload_extension('qm_antinuke.antinuke')
    gate.set()
    await asyncio.wait_for(asyncio.gather(first, last), 20)

    analysed = [m for m in info_lines(logs) if m.startswith('AntiNuke: Analyzing audit logs')]
    released = info_lines(logs).count(f'AntiNuke: Released recovery lock for guild {guild.id}')
    if stop == 'cancel':
        # The cancelled one left the queue; the one behind it still ran.
        assert analysed == [f'AntiNuke: Analyzing audit logs for malicious actions by {m.id}' for m in (mod, alice)]
        assert released == 2
    else:
        # Unloaded: the run under way stops at its next step, the waiting ones never start.
        assert analysed == [f'AntiNuke: Analyzing audit logs for malicious actions by {mod.id}']
        assert logs.count(('WARNING', f'AntiNuke: Recovery for guild {guild.id} stopped: the extension was unloaded')) == 3
        assert released == 1
    assert cog.recovery_locks == {guild.id: False}


async def test_cancelled_run_releases_the_flag(protected, emu, guild, bot, cog, dguild, logs):
    await backed_up(cog, dguild, emu)
    entered = asyncio.Event()

    async def hanging_cleanup(g, m):
        entered.set()
        await asyncio.Event().wait()

    cog.cleanup_malicious_messages = hanging_cleanup
    task = asyncio.create_task(cog.recover_changes(dguild, dguild.get_member(guild.users['mod'])))
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert cog.recovery_locks == {guild.id: False}
    assert logs[-1] == ('INFO', f'AntiNuke: Released recovery lock for guild {guild.id}')
    assert not [r for r in logs if r[0] == 'ERROR']


async def test_audit_log_refused_ends_in_the_catch_all(protected, emu, guild, bot, cog, dguild, logs):
    await backed_up(cog, dguild, emu)
    emu.fail('GET', '/guilds/{guild_id}/audit-logs', status=403, times=5, body=MISSING)
    await cog.recover_changes(dguild, dguild.get_member(guild.users['mod']))
    errors = [m for lvl, m in logs if lvl == 'ERROR']
    assert errors[0] == 'Error during recovery process: 403 Forbidden (error code: 50013): Missing Permissions'
    assert 'Traceback' in errors[1] and 'Forbidden' in errors[1]
    assert logs[-1] == ('INFO', f'AntiNuke: Released recovery lock for guild {guild.id}')
    assert recovery_embeds(emu, guild) == [] and emu.dms_to(guild.users['owner']) == []


async def test_refusals_are_logged_per_step_and_the_run_goes_on(protected, emu, guild, bot, cog, dguild, logs):
    await backed_up(cog, dguild, emu)
    mod = guild.users['mod']
    attacker = emu.as_user(mod)
    spam = await attacker.create_channel('spam')
    await attacker.create_role('raid-role')
    await attacker.ban(guild.users['bob'])
    await attacker.delete_role(guild.roles['Member'])
    await attacker.delete_channel(guild.channels['memes'])
    await attacker.edit_role(guild.roles['Moderator'], permissions=['administrator'])
    await attacker.set_overwrite(guild.channels['general'], guild.id, deny=['view_channel'])
    await emu.settle()
    for method, route in (('DELETE', '/channels/{channel_id}'), ('DELETE', '/guilds/{guild_id}/roles/{role_id}'),
                          ('DELETE', '/guilds/{guild_id}/bans/{user_id}'), ('POST', '/guilds/{guild_id}/roles'),
                          ('POST', '/guilds/{guild_id}/channels'), ('PATCH', '/guilds/{guild_id}/roles/{role_id}'),
                          ('DELETE', '/channels/{channel_id}/permissions/{target_id}')):
        emu.fail(method, route, status=403, body=MISSING)
    await cog.recover_changes(dguild, dguild.get_member(mod))

    forbidden = '403 Forbidden (error code: 50013): Missing Permissions'
    errors = [m for lvl, m in logs if lvl == 'ERROR']
    assert errors == [
        f'Error deleting malicious channel spam: {forbidden}',
        f'Error deleting malicious role raid-role: {forbidden}',
        f"Error unbanning user {guild.users['bob']}: {forbidden}",
        f'Error recovering text channel memes: {forbidden}',
        f'Error recovering role Member: {forbidden}',
        'AntiNuke: No permission to edit role Moderator',
        'AntiNuke: No permission to edit channel permissions for general',
    ]
    assert int(spam['id']) in guild.state.channels
    [summary] = recovery_embeds(emu, guild)
    assert summary['fields'][0]['value'] == (
        '• Failed to revert permissions for role: Moderator (insufficient permissions)\n'
        '• Failed to revert channel permissions: general (insufficient permissions)')
    assert len(emu.dms_to(guild.users['owner'])) == 1
    assert cog.recovery_locks == {guild.id: False}


async def test_repost_refused_webhook_and_failed_post(protected, emu, guild, bot, cog, dguild, logs):
    alice = emu.as_user(guild.users['alice'])
    await alice.send_message(guild.channels['memes'], 'kept')
    await emu.settle()
    await backed_up(cog, dguild, emu)
    target = await dguild.create_text_channel('memes-again')
    await emu.settle()

    emu.fail('POST', '/channels/{channel_id}/webhooks', status=403, body=MISSING)
    await cog.restore_channel_messages(target, guild.channels['memes'])
    assert ('WARNING', 'No permission to create webhook in memes-again for message restoration') in logs
    assert emu.messages_to(target.id) == []

    # A failed header leaves no temporary webhook behind.
    emu.fail('POST', '/webhooks/{webhook_id}/{token}', status=400, body={'message': 'Bad', 'code': 0})
    await cog.restore_channel_messages(target, guild.channels['memes'])
    assert ('ERROR', f'Error restoring messages to channel {target.id}: 400 Bad Request (error code: 0): Bad') in logs
    assert not [w for w in guild.state.webhooks.values() if w['name'] == 'AntiNuke Message Recovery']

    await cog.restore_channel_messages(target, 1234)
    assert ('DEBUG', 'No cached messages found for channel 1234') in logs

    # The id as int() takes it: 7.0 finds the snapshots kept under 7, as message_cache[7.0] would.
    cog.message_cache[7] = list(cog.message_cache[guild.channels['memes']])
    await cog.restore_channel_messages(target, 7.0)
    assert ('INFO', 'Restored 1 messages to channel memes-again') in logs


@pytest.mark.parametrize('stop', ['close', 'cancel', 'reload'])
async def test_repost_stopped_midway_takes_its_webhook_down(protected, emu, guild, bot, cog, dguild, logs, stop):
    await emu.as_user(guild.users['alice']).send_message(guild.channels['memes'], 'kept')
    await emu.settle()
    await backed_up(cog, dguild, emu)
    target = await dguild.create_text_channel('memes-again')
    await emu.settle()

    coro = cog.restore_channel_messages(target, guild.channels['memes'])

    async def drive():
        return await coro
    task = asyncio.create_task(drive())
    # The header and the saved message are posted; the repost now waits before the footer.
    for _ in range(200):
        if len(emu.find_requests('POST', '/webhooks/{webhook_id}/{token}')) >= 2:
            break
        await asyncio.sleep(0.02)
    assert [w for w in guild.state.webhooks.values() if w['name'] == 'AntiNuke Message Recovery']

    if stop == 'reload':
        # The unload takes the webhook down before it returns; the repost, paused before its
        # completion line, then stops.
        await bot.reload_extension('qm_antinuke.antinuke')
        assert not [w for w in guild.state.webhooks.values() if w['name'] == 'AntiNuke Message Recovery']
        await asyncio.wait_for(task, 5)
    else:
        if stop == 'close':
            coro.close()
        task.cancel()
        # The driving task then finds its coroutine closed, as it would a Python one.
        with pytest.raises(RuntimeError if stop == 'close' else asyncio.CancelledError):
            await task
    for _ in range(200):
        if not [w for w in guild.state.webhooks.values() if w['name'] == 'AntiNuke Message Recovery']:
            break
        await asyncio.sleep(0.02)
    assert not [w for w in guild.state.webhooks.values() if w['name'] == 'AntiNuke Message Recovery']
    said = [('WARNING', 'Restoring messages to channel memes-again stopped: the extension was unloaded')]
    assert [(lvl, m) for lvl, m in logs if lvl in ('WARNING', 'ERROR')] == (said if stop == 'reload' else [])
    assert len(emu.find_requests('POST', '/webhooks/{webhook_id}/{token}')) == 2  # no completion line


# Each step of a repost a close or a reload can land at: (the call, which of its calls, held
# before it is sent or after it was answered). The bot's avatar is downloaded for the webhook,
# the webhook made, the header, the saved message and the completion line posted, the webhook
# deleted.
REPOST_POINTS = [
    ('http.get_from_cdn', 1, False), ('http.get_from_cdn', 1, True),
    ('http.create_webhook', 1, False), ('http.create_webhook', 1, True),
    ('adapter.execute_webhook', 1, False), ('adapter.execute_webhook', 2, True),
    ('adapter.execute_webhook', 3, False),
    ('adapter.delete_webhook', 1, False),
]


def repost_point_id(call, nth, after):
    return f"{call.split('.')[1]}-{nth}-{'answered' if after else 'sent'}"


@pytest.mark.parametrize('stop', ['close', 'reload'])
@pytest.mark.parametrize('call,nth,after', [pytest.param(*p, id=repost_point_id(*p)) for p in REPOST_POINTS])
async def test_a_close_or_reload_at_any_step_of_a_repost_leaves_no_webhook(protected, emu, guild, bot, cog, dguild,
                                                                            logs, monkeypatch, call, nth, after, stop):
    from discord.webhook.async_ import AsyncWebhookAdapter
    from tests.integration.harness import pause_call
    target = await dguild.create_text_channel('memes-again')
    await emu.settle()
    cog.message_cache[guild.channels['memes']] = [{'content': 'kept', 'author_name': 'alice'}]
    owner, name = call.split('.')
    pause = pause_call(monkeypatch, bot.http if owner == 'http' else AsyncWebhookAdapter, name, nth, after)
    task = asyncio.create_task(cog.restore_channel_messages(target, guild.channels['memes']))
    await asyncio.wait_for(pause.reached.wait(), 10)
    logs.clear()
    closing = asyncio.create_task(bot.close() if stop == 'close' else bot.reload_extension('qm_antinuke.antinuke'))
    await asyncio.sleep(0.05)
    pause.release.set()
    await asyncio.wait_for(closing, 10)
    await asyncio.wait_for(task, 10)

    # Taken down before the close or the reload returned: the session was still open.
    assert recovery_webhooks(guild) == []
    made = emu.find_requests('POST', '/channels/{channel_id}/webhooks')
    if name == 'get_from_cdn':
        assert made == []  # none is made once the extension was unloaded
    else:
        assert [r.status for r in made] == [200]
    # At most the one line saying the repost stopped; no failure of its own.
    said = [(lvl, m) for lvl, m in logs if lvl in ('WARNING', 'ERROR')]
    assert len(said) <= 1 and all(m.startswith('Restoring messages to channel memes-again stopped: ') for _, m in said)


async def test_cleanup_caps_per_channel_and_falls_back_to_single_deletes(protected, emu, guild, bot, cog, dguild,
                                                                       logs):
    mod = guild.users['mod']
    attacker = emu.as_user(mod)
    for i in range(3):
        await attacker.send_message(guild.channels['general'], f'g{i}')
    await emu.as_user(guild.users['alice']).send_message(guild.channels['memes'], 'stays')
    for i in range(12):
        await attacker.send_message(guild.channels['memes'], f'm{i}')
    await emu.settle()
    first = dguild.text_channels[0]
    emu.fail('POST', f'/channels/{first.id}/messages/bulk-delete', status=403, body=MISSING)

    assert await cog.cleanup_malicious_messages(dguild, dguild.get_member(mod)) == 13
    left = {name: [m['content'] for m in guild.state.messages.get(guild.channels[name], [])]
            for name in ('general', 'memes')}
    assert left['general'] == []
    assert left['memes'] == ['stays', 'm10', 'm11']  # the ten oldest of the attacker's went
    singles = emu.find_requests('DELETE', '/channels/{channel_id}/messages/{message_id}')
    assert len(singles) == 3 and singles[-1].at - singles[0].at >= 0.9
    assert ('INFO', f'Cleaned up 13 malicious messages from {mod} in guild {guild.id}') in logs


async def test_overwrites_of_members_gone_from_the_cache(protected, emu, guild, bot, cog, dguild, logs):
    general = guild.channels['general']
    bob, carol, mod = guild.users['bob'], guild.users['carol'], guild.users['mod']
    await emu.as_user(guild.users['admin']).set_overwrite(general, bob, allow=['send_messages'], type=1)
    await emu.as_user(bob).leave()
    await emu.as_user(carol).leave()
    await emu.settle()
    await backed_up(cog, dguild, emu)

    attacker = emu.as_user(mod)
    await attacker.set_overwrite(general, guild.id, deny=['view_channel'])
    await attacker.set_overwrite(general, carol, deny=['send_messages'], type=1)
    await emu.settle()
    await cog.recover_changes(dguild, dguild.get_member(mod))

    assert ('INFO', 'AntiNuke: Reverted permissions for channel general') in logs
    assert not [r for r in logs if r[0] == 'ERROR']
    left = {o['id'] for o in guild.state.channels[general]['permission_overwrites']}
    assert left == {str(bob)}  # the saved one kept, the attacker's two gone


def tiered_guild(tier, lounge_bitrate):
    from tests.integration.harness import DEFAULT_GUILD
    layout = json.loads(json.dumps(DEFAULT_GUILD))
    layout['premium_tier'] = tier
    voice = next(c for c in layout['channels'] if isinstance(c, dict) and c['name'] == 'Voice')
    voice['channels'] = [{'name': 'lounge', 'type': 'voice', 'bitrate': lounge_bitrate}]
    return layout


@pytest.mark.parametrize('guild_spec, sent', [
    (tiered_guild(0, 128000), 96000),   # the guild lost its boosts: capped at the limit
    (tiered_guild(2, 384000), 256000),
    (tiered_guild(3, 128000), 128000),  # below the limit: the saved bitrate
])
async def test_a_recreated_voice_channel_gets_an_integer_bitrate_within_the_limit(protected, emu, guild, bot, cog,
                                                                                   dguild, logs, sent):
    await backed_up(cog, dguild, emu)
    await emu.as_user(guild.users['mod']).delete_channel(guild.channels['lounge'])
    await emu.settle()
    await cog.recover_changes(dguild, dguild.get_member(guild.users['mod']))

    [made] = [r for r in emu.find_requests('POST', '/guilds/{guild_id}/channels') if r.json.get('name') == 'lounge']
    assert made.status == 200 and type(made.json['bitrate']) is int and made.json['bitrate'] == sent
    assert live_channel(emu, guild, 'lounge', 2)['bitrate'] == sent
    assert ('INFO', 'AntiNuke: Recovered deleted voice channel: lounge') in logs


async def test_a_summary_of_long_names_is_cut_to_fit(protected, emu, guild, bot, cog, dguild, logs):
    # Twelve channels with names at Discord's 100-character limit: ten summary lines of about
    # 130 characters are more than a field's 1,024.
    await backed_up(cog, dguild, emu)
    attacker = emu.as_user(guild.users['mod'])
    for i in range(12):
        await attacker.create_channel(f'{i:02d}-' + 'n' * 97)
    await emu.settle()
    await cog.recover_changes(dguild, dguild.get_member(guild.users['mod']))

    [summary] = recovery_embeds(emu, guild)
    actions = summary['fields'][0]['value']
    assert len(actions) == 1024 and actions.endswith('...')
    assert actions.startswith('• Deleted malicious channel: 00-nnn')
    assert [r for r in emu.find_requests('POST', '/channels/{channel_id}/messages') if r.status != 200] == []
    assert not [m for lvl, m in logs if m.startswith('Failed to send log message')]


def with_tickets(n):
    from tests.integration.harness import DEFAULT_GUILD
    layout = json.loads(json.dumps(DEFAULT_GUILD))
    layout['channels'] += [f'ticket-{i}' for i in range(n)]
    return layout


TICKETS = [f'ticket-{i}' for i in range(20)]


def ticket_backup(data_dir, guild, names=TICKETS, roles=()):
    """The guild's backup as the document the sweep writes, down to what a recovery or a restore
    of text channels (and of the roles named) reads: written directly, since a backup reads
    every channel's messages at half a second a channel."""
    doc = {'guild_id': guild.id, 'guild_name': 'Test Community', 'guild_icon': None, 'categories': [],
           'roles': [{'id': int(r['id']), 'name': r['name'], 'permissions': int(r['permissions'])}
                     for r in (guild.state.roles[guild.roles[name]] for name in roles)],
           'voice_channels': [], 'forum_channels': [], 'emojis': [], 'stickers': [], 'webhooks': [], 'bans': [],
           'text_channels': [{'id': guild.channels[name], 'name': name, 'position': 10 + i, 'category_id': None,
                              'category_name': None, 'topic': None, 'nsfw': False, 'slowmode_delay': 0,
                              'overwrites': []} for i, name in enumerate(names)]}
    path = data_dir / 'backups' / f'backup_{guild.id}.json'
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, indent=4))
    return path


@pytest.mark.parametrize('guild_spec', [with_tickets(150)])
async def test_a_nuke_of_150_channels_is_repaired_whole(protected, emu, guild, bot, cog, dguild, logs, data_dir):
    tickets = [f'ticket-{i}' for i in range(150)]
    ticket_backup(data_dir, guild, tickets + ['general'], roles=['Moderator'])
    mod = guild.users['mod']
    attacker = emu.as_user(mod)
    for name in tickets:
        await attacker.delete_channel(guild.channels[name])
    # Behind the deletions: a role edit and an overwrite, the attacker's 151st and 152nd entries.
    await attacker.edit_role(guild.roles['Moderator'], permissions=['administrator'])
    await attacker.set_overwrite(guild.channels['general'], guild.id, deny=['view_channel'])
    await emu.settle()
    reads = len(emu.find_requests('GET', '/guilds/{guild_id}/audit-logs'))

    await asyncio.wait_for(cog.recover_changes(dguild, dguild.get_member(mod)), 60)

    names = [c['name'] for c in guild.state.channels.values()]
    assert sorted(n for n in names if n.startswith('ticket-')) == sorted(tickets)
    assert int(guild.state.roles[guild.roles['Moderator']]['permissions']) & (1 << 3) == 0
    assert not guild.state.channels[guild.channels['general']].get('permission_overwrites')
    # One read of the window, page after page, serves the scan and both reverts.
    assert len(emu.find_requests('GET', '/guilds/{guild_id}/audit-logs')) - reads == 2
    [summary] = recovery_embeds(emu, guild)
    assert summary['fields'][1]['value'].split('\n')[3] == '• Restored 150 channels'
    assert problems(logs) == []


def recovery_webhooks(guild):
    return [w for w in guild.state.webhooks.values() if w['name'] == 'AntiNuke Message Recovery']


@pytest.mark.parametrize('guild_spec', [with_tickets(20)])
@pytest.mark.parametrize('run, stop', [('recovery', 'close'), ('recovery', 'reload'),
                                       ('restore', 'close'), ('restore', 'reload')])
async def test_closing_or_reloading_stops_a_recovery_or_restore_with_one_line(
        protected, emu, guild, bot, cog, dguild, logs, data_dir, monkeypatch, run, stop):
    from tests.integration.harness import pause_call
    ticket_backup(data_dir, guild)
    for name in TICKETS:
        cog.message_cache[guild.channels[name]] = [{'content': f'saved in {name}', 'author_name': 'alice'}]
    owner = emu.as_user(guild.users['owner'] if run == 'restore' else guild.users['mod'])
    for name in TICKETS:
        await owner.delete_channel(guild.channels[name])
    await emu.settle()

    if run == 'recovery':
        task = asyncio.create_task(cog.recover_changes(dguild, dguild.get_member(guild.users['mod'])))
        # Two channels are back: the second one's saved message is reposted and its webhook
        # waits for the completion line.
        for _ in range(500):
            if len(emu.find_requests('POST', '/webhooks/{webhook_id}/{token}')) >= 5:
                break
            await asyncio.sleep(0.02)
        assert len(recovery_webhooks(guild)) == 1
        release = None
    else:
        creating = pause_call(monkeypatch, bot.http, 'create_channel', nth=3)
        task = asyncio.create_task(cog.restore_from_backup(dguild))
        await asyncio.wait_for(creating.reached.wait(), 10)
        release = creating.release
    logs.clear()
    if stop == 'close':
        closing = asyncio.create_task(bot.close())
        await asyncio.sleep(0.05)
    else:
        closing = asyncio.create_task(bot.reload_extension('qm_antinuke.antinuke'))
    if release is not None:
        release.set()
    await asyncio.wait_for(closing, 10)
    answer = await asyncio.wait_for(task, 10)

    why = 'the client is closed' if stop == 'close' else 'the extension was unloaded'
    if run == 'recovery':
        line = f'AntiNuke: Recovery for guild {guild.id} stopped: {why}'
    else:
        line = f'Restoration of {dguild.name} stopped: {why}'
        assert answer == (False, f'Restoration failed: {why}')
    assert [(lvl, m) for lvl, m in logs if lvl in ('WARNING', 'ERROR')] == [('WARNING', line)]
    # The temporary webhook went while the client could still take it down.
    assert recovery_webhooks(guild) == []
    # Nothing more was created after the stop.
    made = [r for r in emu.find_requests('POST', '/guilds/{guild_id}/channels') if r.status == 200]
    assert len(made) <= 3


# ---- reposts of messages full of mentions -------------------------------------------------------

@pytest.mark.protection(enabled=True, punishment='ban', auto_recover=True)
async def test_a_repost_of_mention_heavy_messages_is_not_taken_for_a_webhook_raid(protected, emu, guild, bot, cog,
                                                                                   dguild, logs):
    # The reposts ping nobody, so the mentions they quote reach neither the message's mentions
    # nor the extension's own webhook check, which would take the repost's webhook down under it.
    users = guild.users
    pings = ' '.join(f'<@{users[n]}>' for n in ('alice', 'bob', 'carol', 'mod')) + f" <@&{guild.roles['Member']}>"
    # The three newest messages of a channel are what its snapshot keeps and a recovery reposts.
    saved = [f'{pings} round {i}' for i in range(2)] + [f'{pings} @everyone last round']
    admin = emu.as_user(users['admin'])
    for text in saved:
        await admin.send_message(guild.channels['memes'], text)
    await emu.settle()
    await backed_up(cog, dguild, emu)
    logs.clear()

    await emu.as_user(users['mod']).delete_channel(guild.channels['memes'])
    await emu.settle()
    assert await cog.apply_punishment(dguild, dguild.get_member(users['mod'])) is True
    await emu.settle()

    assert problems(logs) == []
    memes = live_channel(emu, guild, 'memes', 0)
    posts = emu.messages_to(memes['id'], kind='webhook')
    assert [p.content for p in posts[1:-1]] == saved
    assert all(p.raw['mentions'] == [] and p.raw['mention_roles'] == [] and not p.raw['mention_everyone'] for p in posts)
    assert 'Restored 3 messages' in posts[-1].content
    assert [r for r in emu.find_requests('DELETE') if r.route.startswith('/webhooks/')
            and 'raid' in (r.reason or '')] == []
    assert recovery_webhooks(guild) == []
