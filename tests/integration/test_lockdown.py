"""The external-app lock-down: use_external_apps leaves every role but the default role."""

from __future__ import annotations

import discord
import pytest

EXT = 1 << 50  # use_external_apps
REASON = 'AntiNuke: Disabling external app permissions for security'


@pytest.fixture
def guild_spec():
    return {
        'name': 'Lock Guild', 'owner': 'owner', 'members': ['alice'],
        'everyone': EXT | (1 << 10),
        'roles': [
            {'name': 'Plain', 'permissions': ['send_messages']},
            {'name': 'Apps', 'permissions': EXT | (1 << 11) | (1 << 15), 'color': 0x123456, 'hoist': True},
            {'name': 'AppsToo', 'permissions': EXT},
            {'name': 'Guardian', 'members': ['@bot'], 'permissions': ['manage_roles', 'view_channel'], 'managed': True},
            {'name': 'AboveBot', 'permissions': EXT | (1 << 3)},
        ],
        'channels': ['general'],
    }


async def test_only_roles_holding_the_permission_are_edited(emu, guild, bot, cog, logs):
    before = {rid: dict(r) for rid, r in guild.state.roles.items()}
    logs.clear()
    await cog.disable_external_app_permissions(bot.get_guild(guild.id))
    await emu.settle()

    edits = emu.find_requests('PATCH', '/guilds/{guild_id}/roles/{role_id}')
    edited = [int(r.path.rsplit('/', 1)[1]) for r in edits]
    assert edited == [guild.roles['Apps'], guild.roles['AppsToo'], guild.roles['AboveBot']]
    assert all(r.reason == REASON for r in edits)
    assert [r.status for r in edits] == [200, 200, 403]
    for name in ('Apps', 'AppsToo'):
        now, old = guild.state.roles[guild.roles[name]], before[guild.roles[name]]
        assert int(now['permissions']) == int(old['permissions']) & ~EXT
        assert {k: now[k] for k in ('name', 'color', 'hoist', 'position')} == \
            {k: old[k] for k in ('name', 'color', 'hoist', 'position')}
    assert int(guild.state.roles[guild.id]['permissions']) & EXT  # the default role keeps it
    assert int(guild.state.roles[guild.roles['AboveBot']]['permissions']) & EXT
    assert logs == [
        ('INFO', 'Disabled external app permissions for role: Apps'),
        ('INFO', 'Disabled external app permissions for role: AppsToo'),
        ('WARNING', 'No permission to edit role: AboveBot'),
        ('INFO', 'Disabled external app permissions for 2 roles in guild Lock Guild'),
    ]

    # Nothing holds it any more (but the default role and the refused one): a second run edits
    # only the refused role again and logs no total.
    logs.clear()
    await cog.disable_external_app_permissions(bot.get_guild(guild.id))
    assert logs == [('WARNING', 'No permission to edit role: AboveBot')]


async def test_other_edit_errors_are_logged_and_skipped(emu, guild, bot, cog, logs):
    emu.fail('PATCH', '/guilds/{guild_id}/roles/{role_id}', status=503, times=1)
    logs.clear()
    await cog.disable_external_app_permissions(bot.get_guild(guild.id))
    assert logs[0] == ('ERROR', 'Error editing role Apps: 503 Service Unavailable (error code: 0): 503: Emulated failure')
    assert logs[1:] == [('INFO', 'Disabled external app permissions for role: AppsToo'),
                        ('WARNING', 'No permission to edit role: AboveBot'),
                        ('INFO', 'Disabled external app permissions for 1 roles in guild Lock Guild')]
