"""Mention-spam punishment path: low-scoring members are warned, webhooks deleted, bots
stripped and banned (or kicked), everyone else handed to the punishment executor, and
attack recovery announced afterwards."""

from __future__ import annotations

import time

import pytest

from tests.integration.monitor_support import THRESHOLDS, notices
from tests.integration.test_messages import guild_spec  # noqa: F401  (the same guild)

FLOOD = 'mass @everyone/@here pings'
FIRE = '<a:94843fireball:1415550664897069226> AntiNuke: '
WARNED = '<:warningcircle:1394409293532364900> AntiNuke: Suspicious Pings Detected'
RECOVERY = '<:synchronize:1413693633646825482> AntiNuke: Auto-Recovery Initiated'
GOLD, BLUE, RED, ORANGE = 0xF1C40F, 0x3498DB, 0xE74C3C, 0xE67E22
MISSING = {'message': 'Missing Permissions', 'code': 50013}
BAN = ('PUT', '/guilds/{guild_id}/bans/{user_id}')
KICK = ('DELETE', '/guilds/{guild_id}/members/{user_id}')
ROLE_EDIT = ('PATCH', '/guilds/{guild_id}/roles/{role_id}')
ADMINISTRATOR, MENTION_EVERYONE = 1 << 3, 1 << 17


pytestmark = [pytest.mark.protection(punishment='kick', auto_recover=True,
                                     thresholds=dict(THRESHOLDS, everyone_ping=2)),
              pytest.mark.usefixtures('protected')]


@pytest.fixture
def recoveries(cog, emu, guild):
    """Each recovery started: (attacker id, how many notices were posted before it)."""
    calls = []

    async def spy(g, member):
        calls.append((member.id, len(notices(emu, guild))))
    cog.recover_changes = spy
    return calls


def calls(emu, route, user_id):
    return [r.status for r in emu.find_requests(*route) if r.path.endswith(f'/{user_id}')]


def titles(emu, guild):
    return [n['title'] for n in notices(emu, guild)]


# ---- members -------------------------------------------------------------------------------

async def test_low_scoring_member_is_warned_only(emu, guild, bot, cog, recoveries, logs):
    alice = guild.users['alice']
    for i in range(2):
        await emu.as_user(alice).send_message(guild.channels['general'], f'@everyone hi {i}')
        await emu.settle()
    # Two recent pings score 6: a warning, nothing else.
    [warning] = notices(emu, guild)
    assert (warning['title'], warning['description'], warning['color']) == (
        WARNED, f'<@{alice}> has been detected making unusual ping patterns.', GOLD)
    assert warning.get('timestamp')
    assert [(f['name'], f['value'], f['inline']) for f in warning['fields']] == [
        ('Action', 'Monitoring activity. No action taken yet as this may be legitimate usage.', False)]
    assert ('INFO', f'AntiNuke: Warning issued for {alice} in guild {guild.id} for possible {FLOOD}') in logs
    assert not any('Suspicion score' in m for _, m in logs)
    assert calls(emu, KICK, alice) == [] and recoveries == []


@pytest.mark.parametrize('actions, punished', [
    ({}, False),
    ({'webhook_create': 1, 'everyone_pings': 1, 'channel_create': 1, 'mentions': 9}, False),  # 7
    ({'channel_delete': 1, 'everyone_pings': 1}, True),  # 8
])
async def test_score_of_eight_punishes_and_recovers_twice(emu, guild, bot, cog, dguild, recoveries, logs, actions,
                                                         punished):
    alice = guild.users['alice']
    now = time.time()
    cog.recent_actions = {guild.id: {alice: {k: [now - 1] * n for k, n in actions.items()}}}
    await cog._handle_ping_punishment(dguild, dguild.get_member(alice), 'suspected user raid: x')
    await emu.settle()
    if not punished:
        assert titles(emu, guild) == [WARNED] and recoveries == [] and calls(emu, KICK, alice) == []
        return
    assert ('WARNING', f'AntiNuke: Suspicion score 8 for user {alice} in guild {guild.id} for suspected user raid: x') in logs
    assert calls(emu, KICK, alice) == [204]
    # Once inside the executor, once afterwards; the announcement follows the second.
    assert [r[0] for r in recoveries] == [alice, alice]
    assert titles(emu, guild)[-1] == RECOVERY
    assert len(notices(emu, guild)) == recoveries[-1][1] + 1
    assert notices(emu, guild)[-1]['description'] == f'Attempting to revert changes made by user <@{alice}>'
    assert notices(emu, guild)[-1]['color'] == BLUE


@pytest.mark.parametrize('how', ['no log channel', 'log channel gone', 'send refused'])
async def test_member_who_cannot_be_warned_is_punished(emu, guild, bot, cog, dguild, recoveries, logs, settings, how):
    alice = guild.users['alice']
    if how == 'no log channel':
        dconf = cog.get_guild_config(guild.id)
        dconf.log_channel_id = None
    elif how == 'log channel gone':
        await emu.as_user(guild.users['owner']).delete_channel(guild.channels['mod-log'])
        await emu.settle()
    else:
        emu.fail('POST', '/channels/{channel_id}/messages', status=403, times=1, body=MISSING)
    await cog._handle_ping_punishment(dguild, dguild.get_member(alice), FLOOD, False)
    await emu.settle()
    assert ('WARNING', f'AntiNuke: Suspicion score 0 for user {alice} in guild {guild.id} for {FLOOD}') in logs
    assert calls(emu, KICK, alice) == [204]
    # Below 8: only the executor's own recovery.
    assert len(recoveries) == 1
    assert RECOVERY not in titles(emu, guild) and WARNED not in titles(emu, guild)
    failed = [m for lvl, m in logs if lvl == 'ERROR' and m.startswith('Failed to send warning: ')]
    assert failed == (['Failed to send warning: 403 Forbidden (error code: 50013): Missing Permissions']
                      if how == 'send refused' else [])


# ---- webhooks --------------------------------------------------------------------------------

async def test_webhook_flood_deletes_the_webhook(emu, guild, bot, cog, recoveries, logs):
    hook = guild.webhooks['Hook']
    await emu.as_user(guild.users['admin']).webhook_message(hook, '@everyone claim now')
    await emu.settle()
    deletions = emu.find_requests('DELETE', '/webhooks/{webhook_id}')
    assert [(r.path, r.status, r.reason) for r in deletions] == [
        (f'/webhooks/{hook}', 204, f'AntiNuke: Webhook raid detected - {FLOOD}')]
    assert hook not in guild.state.webhooks
    [deleted] = notices(emu, guild)
    assert (deleted['title'], deleted['description'], deleted['color']) == (
        FIRE + 'Malicious Webhook Deleted', f"Webhook 'Hook' was deleted for {FLOOD}.", RED)
    assert ('WARNING', f'AntiNuke: Suspicion score 3 for webhook {hook} in guild {guild.id} for {FLOOD}') in logs
    assert ('INFO', f'AntiNuke: Deleted malicious webhook in guild {guild.id}') in logs
    # Neither punishment nor recovery follows.
    assert emu.find_requests(*BAN) == [] and emu.find_requests(*KICK) == [] and recoveries == []


async def test_webhook_that_cannot_be_deleted_ends_without_punishment(emu, guild, bot, cog, recoveries, logs):
    hook = guild.webhooks['Hook']
    emu.fail('GET', '/guilds/{guild_id}/webhooks', status=403, times=1, body=MISSING)
    await emu.as_user(guild.users['admin']).webhook_message(hook, '@everyone claim now')
    await emu.settle()
    assert ('ERROR', 'Error deleting webhook: 403 Forbidden (error code: 50013): Missing Permissions') in logs
    # Its author is no member: nothing to ban, kick or recover, and no crash.
    assert ('WARNING', f'AntiNuke: Webhook {hook} in guild {guild.id} could not be removed for {FLOOD}; '
                       'a webhook sender cannot be punished') in logs
    assert emu.find_requests(*BAN) == [] and emu.find_requests(*KICK) == [] and recoveries == []
    assert not any('Error handling ping punishment' in m or 'Error applying punishment' in m for _, m in logs)


# ---- bots ------------------------------------------------------------------------------------

@pytest.mark.parametrize('conf', [{'auto_recover': True}, {'auto_recover': False}])
async def test_bot_is_stripped_banned_and_recovered(emu, guild, bot, cog, recoveries, logs, conf):
    spambot = guild.users['spambot']
    await emu.as_user(spambot).send_message(guild.channels['general'], '@everyone raid')
    await emu.settle()
    edits = emu.find_requests(*ROLE_EDIT)
    assert [r.path.rsplit('/', 1)[1] for r in edits] == [str(guild.roles['SpamBot'])]
    assert edits[0].reason == f'AntiNuke: Removing permissions due to {FLOOD}'
    perms = int(guild.state.roles[guild.roles['SpamBot']]['permissions'])
    assert perms & (ADMINISTRATOR | MENTION_EVERYONE) == 0
    # The role shared with a human is left alone.
    assert int(guild.state.roles[guild.roles['Announcers']]['permissions']) & MENTION_EVERYONE
    assert ('WARNING', f'AntiNuke: Left permissions of role Announcers in guild {guild.id} unchanged: '
                       'other members hold it too') in logs

    assert [(r.status, r.reason) for r in emu.find_requests(*BAN)] == [(204, f'AntiNuke: {FLOOD} detected')]
    assert ('INFO', f'AntiNuke: Banned bot {spambot} from guild {guild.id} for {FLOOD}') in logs
    removed, banned = notices(emu, guild)[:2]
    assert (removed['title'], removed['color']) == (FIRE + 'Removed Permissions', ORANGE)
    assert removed['description'] == (f'Bot <@{spambot}> was detected making {FLOOD}. '
                                      'Removed permissions from role SpamBot.')
    assert removed['author']['name'].endswith(f'({spambot})')
    assert (banned['title'], banned['description'], banned['color']) == (
        FIRE + 'Bot Banned', f'Bot <@{spambot}> was banned for {FLOOD}.', RED)
    if conf['auto_recover']:
        assert recoveries == [(spambot, 2)]
        assert titles(emu, guild)[2:] == [RECOVERY]
        assert notices(emu, guild)[2]['description'] == f'Attempting to revert changes made by bot <@{spambot}>'
    else:
        assert recoveries == [] and len(notices(emu, guild)) == 2


@pytest.mark.parametrize('case, fails, bans, kicks, recovered, line', [
    ('ban refused', [(BAN, 403)], [403], [204], 1, ('INFO', 'AntiNuke: Kicked bot {bot} from guild {guild} for ' + FLOOD)),
    ('ban and kick refused', [(BAN, 403), (KICK, 403)], [403], [403, 204], 2,
     ('ERROR', 'Missing permissions to kick bot {bot} in guild {guild}')),
    ('ban failed', [(BAN, 400)], [400], [204], 2,
     ('ERROR', f'Error banning bot for {FLOOD}: 400 Bad Request (error code: 0): Nope')),
    ('kick failed', [(BAN, 403), (KICK, 400)], [403], [400], 0,
     ('ERROR', 'Error handling ping punishment: 400 Bad Request (error code: 0): Nope')),
    ('role edit refused', [(ROLE_EDIT, 403)], [204], [], 1, ('WARNING', 'No permission to edit role SpamBot in guild {guild}')),
])
async def test_bot_removal_fallbacks(emu, guild, bot, cog, recoveries, logs, case, fails, bans, kicks, recovered, line):
    spambot = guild.users['spambot']
    for (method, route), status in fails:
        emu.fail(method, route, status=status, times=1, body=MISSING if status == 403 else {'message': 'Nope', 'code': 0})
    await emu.as_user(spambot).send_message(guild.channels['general'], '@everyone raid')
    await emu.settle()
    assert (line[0], line[1].format(bot=spambot, guild=guild.id)) in logs
    assert calls(emu, BAN, spambot) == bans
    assert calls(emu, KICK, spambot) == kicks
    assert len(recoveries) == recovered
    if case == 'ban refused':
        kicked = [n for n in notices(emu, guild) if n['title'] == FIRE + 'Bot Kicked']
        assert [(n['description'], n['color']) for n in kicked] == [(f'Bot <@{spambot}> was kicked for {FLOOD}.', ORANGE)]
    if case == 'kick failed':
        # The catch-all adds the traceback and ends the call: no recovery.
        i = logs.index(line)
        assert logs[i + 1][0] == 'ERROR' and 'Traceback' in logs[i + 1][1]
