"""Role permission monitor: newly granted administrator-level permissions and mention-everyone
are cleared again; the first admin grant is a warning, repeats are punished; other permission
changes are only counted."""

from __future__ import annotations

import json

import pytest

from emulator.model import perm_value
from tests.integration.monitor_support import (
    BROKEN_TEXT, age_audit_log, audit_reads, break_audit_log, count, notices, problems, protected_guild,
    refuse_audit_log, removed,
)

ROLE_UPDATE = 31
FIRE = '<a:94843fireball:1415550664897069226> '
WARNING_TITLE = '<:warningcircle:1394409293532364900> AntiNuke: Admin Privilege Grant Detected'
MASS_TITLE = FIRE + 'AntiNuke: Mass Admin Grant Attack Stopped'
DANGEROUS_TITLE = FIRE + 'AntiNuke: Dangerous Permissions Reverted'
RED, GOLD, ORANGE = 0xE74C3C, 0xF1C40F, 0xE67E22


guild = protected_guild(auto_recover=False)


def role_edits(emu, guild, role):
    return [r for r in emu.find_requests('PATCH', '/guilds/{guild_id}/roles/{role_id}')
            if r.path == f'/guilds/{guild.id}/roles/{role}']


def perms(guild, role):
    return int(guild.state.roles[role]['permissions'])


async def grant(emu, guild, actor, role, *names):
    await emu.as_user(guild.users.get(actor, actor)).edit_role(role, permissions=perms(guild, role) | perm_value(list(names)))
    await emu.settle()


async def test_admin_grants_warn_first_then_punish(emu, guild, bot, cog, logs):
    mod, member = guild.users['mod'], guild.roles['Member']
    before = perms(guild, member)
    # With the admin flag, a flag outside the watched lists: that part of the edit stays.
    await grant(emu, guild, 'mod', member, 'administrator', 'manage_guild', 'create_instant_invite')

    edits = role_edits(emu, guild, member)
    assert [e.reason for e in edits] == ['AntiNuke: Reverting admin privilege grant (first warning)']
    assert perms(guild, member) == before | perm_value('create_instant_invite')
    [warning] = notices(emu, guild)
    assert (warning['title'], warning['color']) == (WARNING_TITLE, GOLD)
    assert warning['description'] == (f'User <@{mod}> granted admin privileges and they have been reverted. '
                                      'This is a warning.')
    assert warning['fields'] == [
        {'name': 'Permissions Reverted', 'value': '• Administrator\n• Manage Guild', 'inline': False},
        {'name': 'Action Taken', 'value': 'Permissions reverted. Further attempts will result in punishment.',
         'inline': False}]
    assert warning['author']['name'].endswith(f' ({mod})')
    assert ('WARNING', f"AntiNuke: Admin permissions added to role Member by {mod}: ['administrator', 'manage_guild']") in logs
    assert not any(lvl == 'INFO' and 'Successfully reverted' in m for lvl, m in logs)
    assert removed(emu, guild, mod) == []
    # The bot's own revert came back as a role update and ended at the bot's entry.
    assert len(audit_reads(emu, guild, ROLE_UPDATE)) == 2 and count(cog, guild, mod, 'permissions_update') == 0

    await grant(emu, guild, 'mod', member, 'ban_members')
    assert role_edits(emu, guild, member)[-1].reason == 'AntiNuke: Reverting mass admin privilege grant attack'
    assert perms(guild, member) & perm_value('ban_members') == 0
    [mass] = notices(emu, guild, MASS_TITLE)
    assert (mass['title'], mass['color']) == (MASS_TITLE, RED)
    assert mass['description'] == f'User <@{mod}> was detected granting admin privileges rapidly and has been stopped.'
    assert mass['fields'] == [
        {'name': 'Target Role', 'value': f'<@&{member}> ({member})', 'inline': True},
        {'name': 'Permissions Reverted', 'value': '• Ban Members', 'inline': False},
        {'name': 'Action Taken', 'value': 'Admin permissions automatically removed. User will be punished.',
         'inline': False}]
    assert ('INFO', 'AntiNuke: Successfully reverted admin privilege grant for role Member') in logs
    assert len(removed(emu, guild, mod)) == 1


async def test_refused_admin_revert(emu, guild, bot, cog, logs):
    # Admin sits above the bot's role: Discord refuses every edit of it.
    mod, admin_role = guild.users['mod'], guild.roles['Admin']
    await grant(emu, guild, 'mod', guild.roles['Member'], 'kick_members')
    await emu.as_user(guild.users['admin']).edit_role(admin_role, permissions=0)
    await emu.settle()
    # Re-granting the stripped role its flag is the mod's second, flagged, grant.
    await grant(emu, guild, 'mod', admin_role, 'administrator')

    assert role_edits(emu, guild, admin_role)[-1].status == 403
    [critical] = notices(emu, guild, '🚨 AntiNuke: Critical Admin Privilege Grant')
    assert critical['color'] == RED
    assert critical['description'] == (f'User <@{mod}> granted admin privileges to role <@&{admin_role}> '
                                       'and bot cannot revert them!')
    assert [f['name'] for f in critical['fields']] == ['Permissions Granted', 'Critical Alert']
    assert ('ERROR', 'AntiNuke: Failed to revert admin privileges for role Admin - insufficient permissions') in logs
    assert len(removed(emu, guild, mod)) == 1


async def test_refused_first_warning_posts_the_cannot_revert_warning(emu, guild, bot, cog, logs):
    admin_role = guild.roles['Admin']
    await emu.as_user(guild.users['admin']).edit_role(admin_role, permissions=0)
    await emu.settle()
    await grant(emu, guild, 'mod', admin_role, 'manage_webhooks')
    [warning] = notices(emu, guild)
    assert (warning['title'], warning['color']) == (WARNING_TITLE, GOLD)
    assert warning['description'] == f"User <@{guild.users['mod']}> granted admin privileges but bot cannot revert them."
    assert not warning.get('fields')
    assert [r for r in problems(logs) if r[0] == 'ERROR'] == [] and removed(emu, guild, guild.users['mod']) == []


async def test_mention_everyone_is_cleared_counted_then_punished(emu, guild, bot, cog, logs):
    mod, member = guild.users['mod'], guild.roles['Member']
    for _ in range(2):
        await grant(emu, guild, 'mod', member, 'mention_everyone')
        assert perms(guild, member) & perm_value('mention_everyone') == 0
    assert [e.reason for e in role_edits(emu, guild, member)] == [
        'AntiNuke: Automatically reverting dangerous permission escalation'] * 2
    titles = [n['title'] for n in notices(emu, guild)]
    assert titles[:3] == [DANGEROUS_TITLE, DANGEROUS_TITLE, '🚨 AntiNuke: Repeated Permission Escalation Attempts']
    first = notices(emu, guild)[0]
    assert first['color'] == ORANGE
    assert first['description'] == f'Automatically reverted dangerous permissions added to role <@&{member}> by <@{mod}>'
    assert first['fields'][0] == {'name': 'Permissions Reverted', 'value': '• Mention Everyone', 'inline': False}
    [repeated] = notices(emu, guild, '🚨 AntiNuke: Repeated Permission Escalation Attempts')
    assert repeated['color'] == RED and not repeated.get('fields')
    assert ('WARNING', f"AntiNuke: Dangerous permissions added to role Member by {mod}: ['mention_everyone']") in logs
    assert count(cog, guild, mod, 'dangerous_permissions') == 2
    assert len(removed(emu, guild, mod)) == 1


async def test_refused_mention_everyone_revert_punishes_without_counting(emu, guild, bot, cog, logs):
    mod, admin_role = guild.users['mod'], guild.roles['Admin']
    await grant(emu, guild, 'mod', admin_role, 'mention_everyone')
    assert len(notices(emu, guild, '🚨 AntiNuke: Critical Permission Escalation')) == 1
    assert ('ERROR', 'AntiNuke: Failed to revert permissions for role Admin - insufficient permissions') in logs
    assert count(cog, guild, mod, 'dangerous_permissions') == 0
    assert len(removed(emu, guild, mod)) == 1


async def test_admin_and_mention_everyone_together_only_clear_the_admin_flag(emu, guild, bot, cog):
    member = guild.roles['Member']
    await grant(emu, guild, 'mod', member, 'manage_roles', 'mention_everyone')
    assert perms(guild, member) & perm_value('manage_roles') == 0
    assert perms(guild, member) & perm_value('mention_everyone')
    assert count(cog, guild, guild.users['mod'], 'dangerous_permissions') == 0
    assert count(cog, guild, guild.users['mod'], 'admin_grant') == 1


async def test_other_permission_changes_are_only_counted(emu, guild, bot, cog, logs):
    mod, member = guild.users['mod'], guild.roles['Member']
    actor = emu.as_user(mod)
    for p in ('add_reactions', 'attach_files', 0):
        await actor.edit_role(member, permissions=perm_value(p))
        await emu.settle()
    assert role_edits(emu, guild, member) == [] and notices(emu, guild, DANGEROUS_TITLE) == []
    assert count(cog, guild, mod, 'permissions_update') == 3
    assert len(removed(emu, guild, mod)) == 1


@pytest.mark.parametrize('actor, guild', [('owner', {}), ('admin', {'whitelist': ('admin',)})], indirect=['guild'])
async def test_authorised_authors_pass(emu, guild, bot, cog, actor):
    await grant(emu, guild, actor, guild.roles['Member'], 'administrator')
    assert role_edits(emu, guild, guild.roles['Member']) == [] and notices(emu, guild) == []
    assert count(cog, guild, guild.users[actor], 'admin_grant') == 0


async def test_what_costs_no_audit_read(emu, guild, bot, cog, settings):
    # A rename leaves the permissions alone.
    await emu.as_user(guild.users['mod']).edit_role(guild.roles['Member'], name='Members')
    await emu.settle()
    assert audit_reads(emu, guild, ROLE_UPDATE) == []


def with_uncached_member():
    from tests.integration.harness import DEFAULT_GUILD
    return dict(json.loads(json.dumps(DEFAULT_GUILD)), uncached=['carol'])


@pytest.mark.parametrize('guild_spec', [with_uncached_member()])
@pytest.mark.parametrize('author, whitelisted, outcome', [
    ('carol', False, 'warned'),       # a member missing from the cache: fetched, then the normal path
    ('stranger', False, 'reverted'),  # no member at all: cleared, nothing counted or punished
    ('stranger', True, 'kept'),       # ... unless the id is whitelisted
])
async def test_admin_grants_by_authors_missing_from_the_member_cache(emu, guild, bot, cog, logs, settings, author,
                                                                      whitelisted, outcome):
    member = guild.roles['Member']
    uid = guild.users['carol'] if author == 'carol' else emu.add_user(author)
    assert bot.get_guild(guild.id).get_member(uid) is None
    if whitelisted:
        cog.get_guild_config(guild.id).whitelist = [uid]
    before = perms(guild, member)
    await grant(emu, guild, uid, member, 'administrator', 'ban_members', 'create_instant_invite')

    edits = role_edits(emu, guild, member)
    kept_extra = before | perm_value('create_instant_invite')
    if outcome == 'kept':
        assert edits == [] and perms(guild, member) & perm_value('administrator')
    else:
        assert len(edits) == 1 and perms(guild, member) == kept_extra
    warning = (f"AntiNuke: Reverted administrator grant on role Member ({member}) by user {uid}, "
               f"who is not a member of guild {guild.id}")
    assert (('WARNING', warning) in logs) is (outcome == 'reverted')
    assert [n['title'] for n in notices(emu, guild)] == ([WARNING_TITLE] if outcome == 'warned' else [])
    assert count(cog, guild, uid, 'admin_grant') == (1 if outcome == 'warned' else 0)
    assert removed(emu, guild, uid) == []


async def test_an_entry_ten_seconds_old_is_not_taken(emu, guild, bot, cog):
    member = guild.roles['Member']
    await emu.as_user(guild.users['mod']).edit_role(member, permissions=perms(guild, member) | perm_value('administrator'))
    age_audit_log(guild, 10)  # before the monitor's one-second wait ends
    # The edit's own entry is looked for again while one could still land, ten seconds at most.
    await emu.settle(timeout=20)
    assert 1 <= len(audit_reads(emu, guild, ROLE_UPDATE)) <= 6
    assert role_edits(emu, guild, member) == [] and count(cog, guild, guild.users['mod'], 'admin_grant') == 0


@pytest.mark.parametrize('guild', [{'enabled': False}], indirect=True)
async def test_protection_off_reads_nothing(emu, guild, bot, cog, logs):
    await grant(emu, guild, 'mod', guild.roles['Member'], 'administrator')
    assert audit_reads(emu, guild) == [] and role_edits(emu, guild, guild.roles['Member']) == [] and problems(logs) == []


@pytest.mark.parametrize('fault', ['refused', 'broken'])
async def test_audit_log_failures_are_logged_and_contained(emu, guild, bot, cog, logs, fault):
    (refuse_audit_log if fault == 'refused' else break_audit_log)(emu)
    await grant(emu, guild, 'mod', guild.roles['Member'], 'administrator')
    expected = (('WARNING', f'Missing permissions to check audit logs in guild {guild.id}') if fault == 'refused'
                else ('ERROR', f'Error in role update monitoring: {BROKEN_TEXT}'))
    assert problems(logs) == [expected]
    assert count(cog, guild, guild.users['mod'], 'admin_grant') == 0


async def test_a_failed_revert_ends_in_the_general_error_line(emu, guild, bot, cog, logs):
    mod, member = guild.users['mod'], guild.roles['Member']
    await grant(emu, guild, 'mod', member, 'kick_members')
    emu.fail('PATCH', '/guilds/{guild_id}/roles/{role_id}', status=400, times=1,
             body={'message': 'Invalid Form Body', 'code': 50035})
    await grant(emu, guild, 'mod', member, 'kick_members')
    assert ('ERROR', 'Error in role update monitoring: 400 Bad Request (error code: 50035): Invalid Form Body') in logs
    # Counted before the edit, but not punished and not reported.
    assert count(cog, guild, mod, 'admin_grant') == 2
    assert [n['title'] for n in notices(emu, guild)] == [WARNING_TITLE]
    assert removed(emu, guild, mod) == []


# Grants to two roles back to back: the second run finds its own role's entry, not the bot's
# revert of the first, so both grants are cleared and counted, and the second punishes.
@pytest.mark.parametrize('flag, key, last_title', [
    ('administrator', 'admin_grant', MASS_TITLE),
    ('mention_everyone', 'dangerous_permissions', '🚨 AntiNuke: Repeated Permission Escalation Attempts'),
])
async def test_grants_to_two_roles_back_to_back_are_both_cleared(emu, guild, bot, cog, logs, flag, key, last_title):
    mod = guild.users['mod']
    roles = [guild.roles['Member'], guild.roles['Moderator']]
    for role in roles:
        await emu.as_user(mod).edit_role(role, permissions=perms(guild, role) | perm_value(flag))
    await emu.settle()

    assert all(perms(guild, role) & perm_value(flag) == 0 for role in roles)
    assert all(len(role_edits(emu, guild, role)) == 1 for role in roles)
    assert count(cog, guild, mod, key) == 2
    assert len(notices(emu, guild, last_title)) == 1
    assert len(removed(emu, guild, mod)) == 1
    assert count(cog, guild, emu.bot_id, 'permissions_update') == 0
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []
