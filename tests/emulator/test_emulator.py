"""The emulator against plain discord.py: no extension is loaded here."""

from __future__ import annotations

import asyncio
import datetime
import functools
import time
from typing import Any, Dict, List

import discord
import pytest
from discord.ext import commands

from emulator import Emulator
from tests.integration.harness import run, start_bot, stop_bot

GUILD = {
    'name': 'Emu Guild',
    'owner': 'owner',
    'members': ['mod', 'alice', 'boss', {'name': 'helper', 'bot': True}],
    'roles': [
        {'name': 'Member', 'members': ['alice'], 'color': 0x00FF00},
        {'name': 'Mod', 'members': ['mod'], 'permissions': ['ban_members', 'manage_channels', 'view_audit_log']},
        {'name': 'Bot', 'members': ['@bot', 'helper'], 'permissions': ['ban_members', 'kick_members', 'manage_roles',
                                                                      'view_audit_log', 'manage_channels',
                                                                      'send_messages', 'view_channel',
                                                                      'manage_webhooks', 'manage_guild',
                                                                      'read_message_history', 'embed_links']},
        {'name': 'Boss', 'members': ['boss'], 'permissions': 'administrator'},
    ],
    'channels': [
        {'name': 'general', 'topic': 'hi', 'rate_limit_per_user': 5},
        {'name': 'Cat', 'type': 'category', 'channels': [
            {'name': 'voice', 'type': 'voice', 'bitrate': 96000, 'user_limit': 4},
            {'name': 'news', 'type': 'news'},
            {'name': 'private', 'overwrites': {'@everyone': (0, ['view_channel']), 'Mod': (['view_channel'], 0)}}]},
        {'name': 'forum', 'type': 'forum', 'default_thread_rate_limit_per_user': 30},
        {'name': 'a-thread', 'type': 'thread', 'parent': 'general'},
    ],
    'emojis': ['pog'], 'stickers': ['wave'], 'icon': True,
    'webhooks': [{'channel': 'general', 'name': 'Hook', 'by': 'mod'}],
    'invites': [{'channel': 'general', 'by': 'alice'}],
    'integrations': [{'name': 'Helper', 'bot': 'helper'}],
    'messages': [{'channel': 'general', 'author': 'alice', 'content': 'hello <@%s>'}],
    'uncached': ['alice'],
}


@pytest.fixture
def guild_spec():
    return GUILD


def privileged(**flags: bool) -> discord.Intents:
    """The default intents with members and message content, as the emulator switches on."""
    intents = discord.Intents.default()
    intents.members = intents.message_content = True
    for name, value in flags.items():
        setattr(intents, name, value)
    return intents


class Recorder:
    """Every event discord.py dispatched, and every error its handlers raised."""

    def __init__(self) -> None:
        self.events: List[tuple] = []
        self.errors: List[str] = []


@pytest.fixture
def client(event_loop, emu: Emulator, guild):
    bot = commands.Bot(command_prefix='.', intents=privileged(), chunk_guilds_at_startup=False,
                       guild_ready_timeout=0.05, help_command=None)
    rec = Recorder()
    bot.recorder = rec
    original = bot.dispatch

    def dispatch(event: str, *args: Any, **kwargs: Any) -> None:
        rec.events.append((event, args))
        original(event, *args, **kwargs)
    # discord.py's state keeps its own reference to the dispatcher.
    bot.dispatch = bot._connection.dispatch = dispatch

    async def on_error(event: str, *args: Any, **kwargs: Any) -> None:
        import traceback
        rec.errors.append(f'{event}: {traceback.format_exc()}')
    bot.on_error = on_error

    @bot.command()
    async def whois(ctx: commands.Context, member: discord.Member):
        await ctx.send(f'{member.name} joined {member.joined_at:%Y}')

    @bot.event
    async def on_command_error(ctx, error):
        rec.errors.append(f'command: {error!r}')

    # A payload discord.py cannot parse shows up as an error of its own loggers.
    import logging

    class Errors(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            rec.errors.append(f'{record.name}: {record.getMessage()}')
    handler = Errors(logging.ERROR)
    logging.getLogger('discord').addHandler(handler)
    runner = run(event_loop, start_bot(emu, bot))
    yield bot
    run(event_loop, stop_bot(bot, runner))
    logging.getLogger('discord').removeHandler(handler)
    assert not rec.errors, rec.errors
    assert [ev for ev, _ in rec.events].count('connect') == 1  # never had to reconnect


def events(bot, name: str) -> List[tuple]:
    return [args for ev, args in bot.recorder.events if ev == name]


async def test_cache_holds_guild_channels_roles_members(client, guild, emu):
    g = client.get_guild(guild.id)
    assert g is not None and g.name == 'Emu Guild' and g.owner_id == guild.users['owner']
    by_name = {c.name: c for c in g.channels}
    assert isinstance(by_name['general'], discord.TextChannel) and by_name['general'].slowmode_delay == 5
    assert isinstance(by_name['voice'], discord.VoiceChannel) and by_name['voice'].bitrate == 96000
    assert by_name['voice'].user_limit == 4 and by_name['voice'].category == by_name['Cat']
    assert isinstance(by_name['Cat'], discord.CategoryChannel)
    assert by_name['news'].is_news()
    assert isinstance(by_name['forum'], discord.ForumChannel) and by_name['forum'].default_thread_slowmode_delay == 30
    assert [t.name for t in g.threads] == ['a-thread']
    private = by_name['private'].overwrites
    assert private[g.default_role].view_channel is False and private[g.get_role(guild.roles['Mod'])].view_channel
    assert [r.name for r in g.roles] == ['@everyone', 'Member', 'Mod', 'Bot', 'Boss']
    assert g.get_role(guild.roles['Member']).colour.value == 0x00FF00
    assert g.me.top_role.name == 'Bot' and g.me.guild_permissions.ban_members
    assert not g.me.guild_permissions.administrator
    assert g.get_member(guild.users['helper']).bot
    assert g.get_member(guild.users['alice']) is None  # left out of GUILD_CREATE
    assert {m.name for m in g.members} == {'owner', 'mod', 'boss', 'helper', 'Guardian'}
    assert [e.name for e in g.emojis] == ['pog'] and [s.name for s in g.stickers] == ['wave']
    png = await g.icon.read()
    assert png[:8] == b'\x89PNG\r\n\x1a\n'
    assert (await g.emojis[0].read())[:4] == b'\x89PNG'


async def test_channel_delete_reaches_bot_and_audit_log(client, guild, emu):
    await emu.as_user(guild.users['mod']).delete_channel(guild.channels['general'], reason='cleanup')
    await emu.settle()
    (deleted,) = events(client, 'guild_channel_delete')
    assert deleted[0].id == guild.channels['general']
    g = client.get_guild(guild.id)
    entries = [e async for e in g.audit_logs(limit=1, action=discord.AuditLogAction.channel_delete)]
    assert len(entries) == 1
    entry = entries[0]
    assert entry.user.id == guild.users['mod'] and entry.target.id == guild.channels['general']
    assert entry.reason == 'cleanup' and entry.before.name == 'general'
    age = discord.utils.utcnow() - entry.created_at
    assert datetime.timedelta(0) <= age < datetime.timedelta(seconds=1)
    req = emu.find_requests('GET', '/guilds/{guild_id}/audit-logs')[-1]
    assert req.params == {'limit': '1', 'action_type': '12'}


async def test_audit_log_filters_and_order(client, guild, emu):
    mod, boss = emu.as_user(guild.users['mod']), emu.as_user(guild.users['boss'])
    await mod.create_role('one')
    await boss.create_role('two')
    await mod.ban(guild.users['alice'])
    await emu.settle()
    g = client.get_guild(guild.id)
    newest = [e async for e in g.audit_logs(limit=10)]
    assert [e.action for e in newest] == [discord.AuditLogAction.ban, discord.AuditLogAction.role_create,
                                          discord.AuditLogAction.role_create]
    by_mod = [e async for e in g.audit_logs(user=discord.Object(guild.users['mod']))]
    assert [e.action.name for e in by_mod] == ['ban', 'role_create']
    oldest = [e async for e in g.audit_logs(oldest_first=True)]
    assert [e.id for e in oldest] == sorted(e.id for e in newest)
    after = [e async for e in g.audit_logs(after=newest[1], oldest_first=True)]
    assert [e.id for e in after] == [newest[0].id]


@pytest.mark.parametrize('action, target', [
    ('ban', 'boss'), ('kick', 'boss'), ('ban', 'owner'), ('ban', 'helper'),  # above, owner, same top role
    ('edit_role', 'Boss'), ('edit_role', 'Bot'), ('add_role', 'Boss'), ('ban', 'mod+'),
])
async def test_bot_is_refused_above_its_top_role(client, guild, emu, action, target):
    g = client.get_guild(guild.id)
    if action == 'edit_role':
        call = g.get_role(guild.roles[target]).edit(name='x')
    elif action == 'add_role':
        call = g.get_member(guild.users['mod']).add_roles(discord.Object(guild.roles[target]))
    elif target == 'mod+':
        # The mod is below the bot, but the bot lacks kick; banning needs ban_members: remove it.
        emu.guild(guild.id).roles[guild.roles['Bot']]['permissions'] = '0'
        call = g.ban(discord.Object(guild.users['mod']))
    else:
        member = discord.Object(guild.users[target])
        call = g.ban(member) if action == 'ban' else g.kick(member)
    with pytest.raises(discord.Forbidden) as err:
        await call
    assert err.value.status == 403 and err.value.code == 50013
    assert emu.requests[-1].status == 403


async def test_bot_actions_change_state_and_are_recorded(client, guild, emu):
    g = client.get_guild(guild.id)
    mod = g.get_member(guild.users['mod'])
    await g.ban(mod, reason='nuke attempt: ünicode', delete_message_seconds=0)
    role = await g.create_role(name='Quarantine', permissions=discord.Permissions.none(), colour=discord.Colour.dark_grey())
    await emu.settle()
    ban = emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')[-1]
    assert ban.reason == 'nuke attempt: ünicode' and ban.params == {'delete_message_seconds': '0'}
    assert guild.users['mod'] in emu.guild(guild.id).bans
    assert [user.id for _, user in events(client, 'member_ban')] == [guild.users['mod']]
    assert role.colour == discord.Colour.dark_grey() and g.get_role(role.id) is not None
    created = emu.find_requests('POST', '/guilds/{guild_id}/roles')[-1]
    assert created.json['colors'] == {'primary_color': discord.Colour.dark_grey().value}
    entry = [e async for e in g.audit_logs(limit=1, action=discord.AuditLogAction.ban)][0]
    assert entry.user.id == client.user.id and entry.reason == 'nuke attempt: ünicode'
    with pytest.raises(discord.NotFound) as err:
        await g.fetch_member(123456789012345678)
    assert err.value.code == 10007
    with pytest.raises(discord.NotFound) as err:
        await client.http.delete_channel(999)
    assert err.value.code == 10003


USER_ACTIONS = [
    ('create_channel', lambda a, g: a.create_channel('new'), 'guild_channel_create'),
    ('edit_channel', lambda a, g: a.edit_channel(g.channels['general'], name='renamed'), 'guild_channel_update'),
    ('overwrite', lambda a, g: a.set_overwrite(g.channels['general'], g.roles['Member'], deny=['send_messages']), 'guild_channel_update'),
    ('create_role', lambda a, g: a.create_role('r', ['administrator']), 'guild_role_create'),
    ('edit_role', lambda a, g: a.edit_role(g.roles['Member'], permissions='administrator'), 'guild_role_update'),
    ('delete_role', lambda a, g: a.delete_role(g.roles['Member']), 'guild_role_delete'),
    ('ban', lambda a, g: a.ban(g.users['mod']), 'member_ban'),
    ('unban', lambda a, g: a.unban(g.users['mod']), 'member_unban'),
    ('kick', lambda a, g: a.kick(g.users['mod']), 'raw_member_remove'),
    ('add_bot', lambda a, g: a.add_bot('Nuker'), 'member_join'),
    ('webhook', lambda a, g: a.create_webhook(g.channels['general']), 'webhooks_update'),
    ('rename', lambda a, g: a.rename_guild('Pwned'), 'guild_update'),
    ('icon', lambda a, g: a.set_guild_icon(), 'guild_update'),
    ('invite', lambda a, g: a.create_invite(g.channels['general']), 'invite_create'),
    ('integration', lambda a, g: a.create_integration('Twitch'), 'guild_integrations_update'),
    ('nick', lambda a, g: a.set_nick(g.users['mod'], 'x'), 'member_update'),
    ('timeout', lambda a, g: a.timeout(g.users['mod'], 600), 'member_update'),
    ('member_role', lambda a, g: a.add_role(g.users['mod'], g.roles['Boss']), 'member_update'),
    ('message', lambda a, g: a.send_message(g.channels['general'], '@everyone <@%d>' % g.users['mod']), 'message'),
    ('emoji', lambda a, g: a.create_emoji('new'), 'guild_emojis_update'),
    ('sticker', lambda a, g: a.create_sticker('new'), 'guild_stickers_update'),
]


@pytest.mark.parametrize('name, act, event', USER_ACTIONS, ids=[a[0] for a in USER_ACTIONS])
async def test_user_action_is_dispatched_and_audited(client, guild, emu, name, act, event):
    owner = emu.as_user(guild.users['owner'])
    if name == 'unban':
        await owner.ban(guild.users['mod'])
        await emu.settle()
    before = len(emu.guild(guild.id).audit_log)
    await act(owner, guild)
    await emu.settle()
    assert events(client, event), f'{event} was not dispatched'
    g = client.get_guild(guild.id)
    if name != 'message':
        assert len(emu.guild(guild.id).audit_log) > before
        entry = [e async for e in g.audit_logs(limit=1)][0]
        assert entry.user.id == guild.users['owner']
    if name == 'message':
        (msg,) = events(client, 'message')[-1:]
        assert msg[0].mention_everyone and [u.id for u in msg[0].mentions] == [guild.users['mod']]
    if name == 'edit_role':
        entry = [e async for e in g.audit_logs(limit=1, action=discord.AuditLogAction.role_update)][0]
        assert entry.after.permissions.administrator and not entry.before.permissions.administrator
    if name == 'timeout':
        assert g.get_member(guild.users['mod']).is_timed_out()


async def test_payloads_parse_into_discord_models(client, guild, emu):
    g = client.get_guild(guild.id)
    fetched = await client.fetch_guild(guild.id)
    assert fetched.name == g.name and fetched.icon is not None
    for name, cid in guild.channels.items():
        ch = await client.fetch_channel(cid)
        assert ch.name == name
    roles = await g.fetch_roles()
    assert {r.name for r in roles} >= {'Boss', 'Bot'}
    members = [m async for m in g.fetch_members(limit=None)]
    assert {m.name for m in members} >= {'alice', 'mod', 'helper'}
    alice = await g.fetch_member(guild.users['alice'])
    assert alice.joined_at is not None and alice.timed_out_until is None and not alice.bot
    hooks = await g.webhooks()
    assert hooks[0].name == 'Hook' and hooks[0].user.id == guild.users['mod'] and hooks[0].token
    invites = await g.invites()
    assert invites[0].inviter.id == guild.users['alice'] and invites[0].channel.id == guild.channels['general']
    integrations = await g.integrations()
    assert isinstance(integrations[0], discord.BotIntegration) and integrations[0].application.user.id == guild.users['helper']
    assert [e.name for e in await g.fetch_emojis()] == ['pog']
    assert [s.name for s in await g.fetch_stickers()] == ['wave']
    await emu.as_user(guild.users['owner']).ban(guild.users['mod'], reason='r')
    bans = [b async for b in g.bans()]
    assert bans[0].user.id == guild.users['mod'] and bans[0].reason == 'r'
    general = g.get_channel(guild.channels['general'])
    first = await general.send('hi', embed=discord.Embed(title='T', description='D', colour=0xFF0000))
    hook = discord.Webhook.from_url(f"https://discord.com/api/webhooks/{hooks[0].id}/{hooks[0].token}", client=client)
    via_hook = await hook.send('from hook', username='Restorer', wait=True)
    await general.send('reply', reference=first)
    history = [m async for m in general.history(limit=10)]
    assert [m.content for m in history][:3] == ['reply', 'from hook', 'hi']
    assert history[0].reference.message_id == first.id
    assert via_hook.webhook_id == hooks[0].id and history[1].author.name == 'Restorer'
    assert history[2].embeds[0].title == 'T' and history[2].embeds[0].colour.value == 0xFF0000
    assert history[-1].author.id == guild.users['alice'] and history[-1].created_at is not None
    older = [m async for m in general.history(limit=2, before=history[1])]
    assert [m.id for m in older] == [history[2].id, history[3].id]
    await hook.delete()
    await history[0].delete()
    await emu.settle()
    assert events(client, 'webhooks_update') and events(client, 'raw_message_delete')
    sent = [(m.kind, m.content) for m in emu.sent_messages]
    assert sent == [('channel', 'hi'), ('webhook', 'from hook'), ('channel', 'reply')]
    assert emu.sent_messages[0].embeds[0]['title'] == 'T'


async def test_dm_is_recorded(client, guild, emu):
    owner = await client.fetch_user(guild.users['owner'])
    await owner.send(embed=discord.Embed(title='Alert'))
    emu.dm_closed.add(guild.users['mod'])
    with pytest.raises(discord.Forbidden) as err:
        await (await client.fetch_user(guild.users['mod'])).send('x')
    assert err.value.code == 50007
    (dm,) = emu.dms_to(guild.users['owner'])
    assert dm.embeds[0]['title'] == 'Alert' and dm.guild_id is None


async def test_button_press_reaches_view_and_answers_are_recorded(client, guild, emu):
    pressed: List[int] = []
    submitted: List[str] = []

    class Reason(discord.ui.Modal, title='Why?'):
        why = discord.ui.TextInput(label='Reason', custom_id='why')

        async def on_submit(self, interaction: discord.Interaction) -> None:
            submitted.append(self.why.value)
            await interaction.response.send_message(f'noted: {self.why.value}', ephemeral=True)

    class Panel(discord.ui.View):
        @discord.ui.button(label='Toggle', custom_id='toggle')
        async def toggle(self, interaction: discord.Interaction, button: discord.ui.Button) -> None:
            pressed.append(interaction.user.id)
            await interaction.response.send_message('toggled', ephemeral=True)
            await interaction.followup.send('public follow-up')

        @discord.ui.button(label='Ask', custom_id='ask')
        async def ask(self, interaction: discord.Interaction, button: discord.ui.Button) -> None:
            await interaction.response.send_modal(Reason())

        @discord.ui.button(label='Defer', custom_id='defer')
        async def defer(self, interaction: discord.Interaction, button: discord.ui.Button) -> None:
            await interaction.response.defer(ephemeral=True, thinking=True)
            await interaction.edit_original_response(content='done later')

    channel = client.get_channel(guild.channels['general'])
    panel = await channel.send('panel', view=Panel(timeout=None))
    boss = emu.as_user(guild.users['boss'])
    await boss.press_button(panel.id, custom_id='toggle')
    await emu.settle()
    assert pressed == [guild.users['boss']]
    kinds = [(m.kind, m.content, m.ephemeral) for m in emu.sent_messages[1:]]
    assert kinds == [('interaction', 'toggled', True), ('followup', 'public follow-up', False)]
    assert not any(m['content'] == 'toggled' for m in emu.guild(guild.id).messages[guild.channels['general']])

    await boss.press_button(emu.sent_messages[0], label='Ask')
    await emu.settle()
    await boss.submit_modal({'why': 'because'})
    await emu.settle()
    assert submitted == ['because'] and emu.sent_messages[-1].content == 'noted: because'
    assert emu.sent_messages[-1].ephemeral

    await boss.press_button(panel.id, custom_id='defer')
    await emu.settle()
    last = emu.sent_messages[-1]
    assert (last.kind, last.content, last.ephemeral) == ('edit', 'done later', True)


async def test_uncached_member_converts_after_op8(client, guild, emu):
    g = client.get_guild(guild.id)
    assert g.get_member(guild.users['alice']) is None
    await emu.as_user(guild.users['boss']).command(guild.channels['general'], f".whois {guild.users['alice']}")
    await emu.settle(timeout=5)
    assert emu.sent_messages[-1].content.startswith('alice joined')
    assert g.get_member(guild.users['alice']) is not None
    assert not emu.find_requests('GET', '/guilds/{guild_id}/members/{user_id}')  # answered over the gateway


@pytest.mark.parametrize('status, via, expected', [
    (429, False, discord.HTTPException),  # no proxy header: discord.py gives up at once
    (503, False, discord.DiscordServerError),
    (403, False, discord.Forbidden),
    (404, False, discord.NotFound),
])
async def test_forced_failures_reach_the_caller(client, guild, emu, status, via, expected):
    channel = client.get_channel(guild.channels['general'])
    emu.fail('GET', '/channels/{channel_id}/messages', status=status, via=via)
    with pytest.raises(expected) as err:
        [m async for m in channel.history(limit=5)]
    assert err.value.status == status
    assert [m async for m in channel.history(limit=5)]  # one failure only, then normal service


async def test_rate_limit_with_retry_is_waited_out(client, guild, emu):
    channel = client.get_channel(guild.channels['general'])
    emu.fail('POST', '/channels/*/messages', status=429, retry_after=0.05, via=True)
    msg = await channel.send('after the limit')
    assert msg.content == 'after the limit'
    assert [r.status for r in emu.find_requests('POST', '/channels/{channel_id}/messages')] == [429, 200]


async def test_gateway_rejects_bad_token_and_rest_requires_auth(emu, guild):
    import aiohttp
    async with aiohttp.ClientSession() as s:
        async with s.get(emu.api_url + '/users/@me') as r:
            assert r.status == 401
        async with s.get(emu.api_url + '/nope', headers={'Authorization': f'Bot {emu.token}'}) as r:
            assert r.status == 404 and (await r.json())['code'] == 0
        async with s.get(emu.cdn_url + '/embed/avatars/0.png') as r:
            assert (await r.read())[:4] == b'\x89PNG'


INTENTS = [
    # privileged intents switched on for the application, intents asked, refused
    (None, privileged(), False),
    (None, privileged(presences=True), True),
    (None, discord.Intents.default(), False),
    ({'members'}, privileged(), True),
    ({'members', 'message_content', 'presences'}, discord.Intents.all(), False),
    (set(), discord.Intents.default(), False),
]


@pytest.mark.parametrize('switched_on, intents, refused', INTENTS)
async def test_identify_asking_a_privileged_intent_not_switched_on_is_refused(emu, guild, switched_on, intents, refused):
    if switched_on is not None:
        emu.privileged_intents = switched_on
    bot = commands.Bot(command_prefix='.', intents=intents, chunk_guilds_at_startup=False, guild_ready_timeout=0.05)
    try:
        if refused:
            # Closed with 4014, which discord.py reports as this error rather than reconnecting.
            with pytest.raises(discord.PrivilegedIntentsRequired):
                await start_bot(emu, bot)
        else:
            runner = await start_bot(emu, bot)
            assert bot.get_guild(guild.id) is not None
            await stop_bot(bot, runner)
    finally:
        await bot.close()


def test_runner_without_token_plays_the_scripted_incident(tmp_path):
    """`python -m hostbot` with no token finishes by itself and reports the incident."""
    import os
    import subprocess
    import sys
    env = {k: v for k, v in os.environ.items() if k not in ('DISCORD_TOKEN', 'QM_ANTINUKE_DIR')}
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    proc = subprocess.run([sys.executable, '-m', 'hostbot'], cwd=root, env=env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    # Whether the bans happen depends on how far the extension lets the attack go.
    assert '@mallory bans @alice' in out or '@mallory tries to ban alice' in out, out
    for expected in ('@mallory deletes #general', 'What the bot did',
                     'The server afterwards', '@mallory: '):
        assert expected in out, out


def _embed(**parts):
    e = discord.Embed(title=parts.pop('title', 'T'), description=parts.pop('description', 'D'))
    for name, value in parts.pop('fields', [('N', 'V')]):
        e.add_field(name=name, value=value)
    return e


REFUSED = [
    ('content', lambda ch: ch.send('x' * 2001), 'In content: Must be 2000 or fewer in length.'),
    ('empty value', lambda ch: ch.send(embed=_embed(fields=[('N', 'V'), ('N', '')])),
     'In embeds.0.fields.1.value: Must be 1 or more in length.'),
    ('empty name', lambda ch: ch.send(embed=_embed(fields=[('', 'V')])),
     'In embeds.0.fields.0.name: Must be 1 or more in length.'),
    ('title', lambda ch: ch.send(embed=_embed(title='t' * 257)), 'In embeds.0.title: Must be 256 or fewer in length.'),
    ('description', lambda ch: ch.send(embed=_embed(description='d' * 4097)),
     'In embeds.0.description: Must be 4096 or fewer in length.'),
    ('field name', lambda ch: ch.send(embed=_embed(fields=[('n' * 257, 'V')])),
     'In embeds.0.fields.0.name: Must be 256 or fewer in length.'),
    ('field value', lambda ch: ch.send(embed=_embed(fields=[('N', 'v' * 1025)])),
     'In embeds.0.fields.0.value: Must be 1024 or fewer in length.'),
    ('26 fields', lambda ch: ch.send(embed=_embed(fields=[('N', 'V')] * 26)),
     'In embeds.0.fields: Must be 25 or fewer in length.'),
    ('6000 in all', lambda ch: ch.send(embed=_embed(fields=[('N', 'v' * 1000)] * 6)),
     'In embeds: Embed size exceeds maximum size of 6000'),
    ('reason', lambda ch: ch.edit(name='renamed', reason='r' * 513), 'In reason: Must be 512 or fewer in length.'),
    ('decimal bitrate', lambda ch: ch.guild.create_voice_channel('v', bitrate=96000.0),
     'In bitrate: Value "96000.0" is not int.'),
    ('bitrate over the tier', lambda ch: ch.guild.create_voice_channel('v', bitrate=96001),
     'In bitrate: int value should be less than or equal to 96000.'),
]


@pytest.mark.parametrize('what, act, message', REFUSED, ids=[r[0] for r in REFUSED])
async def test_what_discord_refuses_is_refused_with_its_400(client, guild, emu, what, act, message):
    channel = client.get_channel(guild.channels['general'])
    with pytest.raises(discord.HTTPException) as err:
        await act(channel)
    assert (err.value.status, err.value.code) == (400, 50035)
    assert err.value.text == 'Invalid Form Body\n' + message
    assert emu.sent_messages == [] and channel.name == 'general'


async def test_what_is_just_within_the_limits_is_accepted(client, guild, emu):
    channel = client.get_channel(guild.channels['general'])
    await channel.send('x' * 2000, embed=_embed(title='t' * 256, fields=[('n' * 256, 'v' * 1024)] + [('N', 'V')] * 24))
    await channel.send(embed=_embed(title='', description='', fields=[('N', 'v' * 1000)] * 5 + [('N', 'v' * 990)]))
    await channel.edit(name='renamed', reason='ü' * 512)
    await channel.guild.create_voice_channel('v', bitrate=96000)
    assert len(emu.sent_messages) == 2 and channel.name == 'renamed'


# What a message pings: the users, roles and @everyone in its content that allowed_mentions lets
# through; the others are left out of mentions, mention_roles and mention_everyone.
PINGS = [
    # allowed_mentions (None: not sent), users (by name), roles, @everyone
    (lambda u, r: None, ['alice', 'mod'], ['Mod'], True),
    (lambda u, r: discord.AllowedMentions.none(), [], [], False),
    (lambda u, r: discord.AllowedMentions(everyone=False, users=True, roles=False), ['alice', 'mod'], [], False),
    (lambda u, r: discord.AllowedMentions(everyone=True, users=False, roles=True), [], ['Mod'], True),
    (lambda u, r: discord.AllowedMentions(everyone=False, users=[discord.Object(u['mod'])], roles=[discord.Object(r['Mod'])]),
     ['mod'], ['Mod'], False),
]


@pytest.mark.parametrize('how', ['channel', 'webhook'])
async def test_suppressed_mentions_are_left_out_of_the_message(client, guild, emu, how):
    general = client.get_channel(guild.channels['general'])
    hook = (await general.guild.webhooks())[0]
    hook = discord.Webhook.from_url(f'https://discord.com/api/webhooks/{hook.id}/{hook.token}', client=client)
    users, roles = guild.users, guild.roles
    content = f"<@{users['alice']}> <@!{users['mod']}> <@&{roles['Mod']}> @everyone <@{users['alice']}>"
    for allowed, pinged, pinged_roles, everyone in PINGS:
        allowed = allowed(users, roles)
        kwargs = {} if allowed is None else {'allowed_mentions': allowed}
        send = general.send if how == 'channel' else functools.partial(hook.send, wait=True)
        await send(content, **kwargs)
        raw = emu.sent_messages[-1].raw
        where = (how, allowed)
        assert [int(u['id']) for u in raw['mentions']] == [users[n] for n in pinged], where
        assert [int(r) for r in raw['mention_roles']] == [roles[n] for n in pinged_roles], where
        assert raw['mention_everyone'] is everyone, where
    await emu.settle()
    # The bot reads the same from MESSAGE_CREATE.
    seen = [args[0] for args in events(client, 'message')][-len(PINGS):]
    assert [([u.id for u in m.mentions], [r.id for r in m.role_mentions], m.mention_everyone) for m in seen] == [
        ([users[n] for n in p[1]], [roles[n] for n in p[2]], p[3]) for p in PINGS]


async def test_a_reply_pings_its_author_unless_told_not_to(client, guild, emu):
    general = client.get_channel(guild.channels['general'])
    asked = await emu.as_user(guild.users['alice']).send_message(guild.channels['general'], 'question')
    await emu.settle()
    question = await general.fetch_message(int(asked['id']))
    mod = guild.users['mod']
    default = await general.send(f'<@{mod}> answers', reference=question)
    quiet = await general.send(f'<@{mod}> answers', reference=question, mention_author=False)
    loud = await general.send('answers', reference=question, allowed_mentions=discord.AllowedMentions.none(),
                              mention_author=True)
    assert [u.id for u in default.mentions] == [mod, guild.users['alice']]
    assert [u.id for u in quiet.mentions] == [mod]
    assert [u.id for u in loud.mentions] == [guild.users['alice']]
    # A member answering their own message does not ping themself.
    own = await emu.as_user(guild.users['alice']).send_message(guild.channels['general'], 'me again', reply_to=asked['id'])
    assert own['mentions'] == []


async def test_late_dispatches_arrive_late_and_in_order(client, guild, emu):
    arrived: List[tuple] = []

    async def on_member_ban(g, user):
        arrived.append(('ban', user.id, asyncio.get_running_loop().time()))

    async def on_guild_channel_delete(channel):
        arrived.append(('delete', channel.id, asyncio.get_running_loop().time()))
    client.add_listener(on_member_ban)
    client.add_listener(on_guild_channel_delete)
    owner = emu.as_user(guild.users['owner'])
    emu.delay_events(0.4, 'GUILD_BAN_ADD', times=1)
    start = asyncio.get_running_loop().time()
    await owner.ban(guild.users['mod'])
    await owner.delete_channel(guild.channels['general'])   # dispatched at once, but behind the ban
    # The change and its entry are there at once; only the event is late.
    assert guild.users['mod'] in emu.guild(guild.id).bans
    assert emu.guild(guild.id).audit_log[-2]['action_type'] == 22
    await emu.settle()
    assert [(what, who) for what, who, _ in arrived] == [('ban', guild.users['mod']), ('delete', guild.channels['general'])]
    assert arrived[0][2] - start >= 0.4 and arrived[1][2] >= arrived[0][2]
    # Only the one dispatch was late.
    start = asyncio.get_running_loop().time()
    await owner.ban(guild.users['alice'])
    await emu.settle()
    assert arrived[-1][:2] == ('ban', guild.users['alice']) and arrived[-1][2] - start < 0.3


async def test_settle_waits_until_the_client_has_read_what_was_written_to_it(client, guild, emu):
    # A loaded machine: the frame is on the socket, but the bot reads it a moment later.
    ws = client.ws
    read = ws.received_message

    async def slow(msg: Any, /) -> None:
        await asyncio.sleep(0.3)
        await read(msg)
    ws.received_message = slow
    try:
        await emu.as_user(guild.users['owner']).delete_channel(guild.channels['general'])
        await emu.settle()
    finally:
        ws.received_message = read
    assert [c.id for c, in events(client, 'guild_channel_delete')] == [guild.channels['general']]


async def test_a_stalled_call_answers_late_with_the_state_then(client, guild, emu):
    loop = asyncio.get_running_loop()
    emu.stall('GET', '/channels/{channel_id}', 0.4)
    start = loop.time()
    fetch = asyncio.ensure_future(client.fetch_channel(guild.channels['general']))
    await asyncio.sleep(0.1)
    await emu.as_user(guild.users['owner']).edit_channel(guild.channels['general'], name='renamed')
    await emu.settle()      # waits for the held call
    assert fetch.done() and fetch.result().name == 'renamed' and loop.time() - start >= 0.4
    held = emu.stall('*', '/channels/*', 30, times=5)
    fetch = asyncio.ensure_future(client.fetch_channel(guild.channels['general']))
    await asyncio.sleep(0.1)
    assert held.held == 1 and not fetch.done()
    held.release()
    assert (await asyncio.wait_for(fetch, 1)).name == 'renamed'
    await client.fetch_channel(guild.channels['general'])   # released: no later call is held
    assert held.held == 0 and held.times == 0


@pytest.mark.parametrize('scope', ['user', 'global'])
async def test_rate_limits_answer_429_that_discord_py_waits_out(client, guild, emu, scope):
    import aiohttp
    g = client.get_guild(guild.id)
    owner = emu.as_user(guild.users['owner'])
    await owner.create_role('one')
    await owner.ban(guild.users['mod'])
    await owner.delete_channel(guild.channels['general'])
    url = f'{emu.api_url}/guilds/{guild.id}/audit-logs'
    auth = {'Authorization': f'Bot {emu.token}'}
    if scope == 'user':
        emu.rate_limit(audit=(2, 0.5), default=(5, 1.0), global_per_second=50)
        # Another process of the same bot has spent the guild's audit-log bucket, whatever its
        # query: discord.py cannot know, so its first read meets a 429.
        async with aiohttp.ClientSession(headers=auth) as s:
            answers = []
            for params in ({'limit': '1'}, {'action_type': '22'}, {'action_type': '30'}):
                async with s.get(url, params=params) as r:
                    answers.append((r.status, dict(r.headers), await r.json()))
        (s1, h1, _), (s2, h2, _), (s3, h3, body) = answers
        assert (s1, s2, s3) == (200, 200, 429)
        assert [h['X-RateLimit-Remaining'] for h in (h1, h2)] == ['1', '0']
        assert h1['X-RateLimit-Limit'] == '2' and h1['X-RateLimit-Bucket'] == h3['X-RateLimit-Bucket']
        assert 0 < float(h2['X-RateLimit-Reset-After']) <= 0.5 and float(h2['X-RateLimit-Reset']) > time.time()
        assert (h3['X-RateLimit-Scope'], h3['Via'], h3['Retry-After']) == ('user', '1.1 google', '1')
        assert body['global'] is False and 0 < body['retry_after'] <= 0.5
    else:
        emu.rate_limit(audit=(100, 1.0), default=None, global_per_second=3)
    before = len(emu.rate_limited())
    actions = [discord.AuditLogAction.ban, discord.AuditLogAction.role_create, discord.AuditLogAction.channel_delete] * 2
    reads = await asyncio.gather(*[_newest(g, a) for a in actions])
    assert reads == actions
    limited = emu.rate_limited(scope)
    assert len(limited) > before and all(r.status == 429 for r in limited) and emu.rate_limited() == limited
    # Six answers at `most` a window of `per` seconds span at least so many windows.
    answered = [r.at for r in emu.find_requests('GET', '/guilds/{guild_id}/audit-logs') if r.status == 200][-6:]
    per, most = (0.5, 2) if scope == 'user' else (1.0, 3)
    assert max(answered) - min(answered) >= (6 // most - 1) * per - 0.01
    # A failure asked for is answered before any limit.
    emu.fail('GET', '/guilds/{guild_id}/audit-logs', status=403)
    with pytest.raises(discord.Forbidden):
        await _newest(g, discord.AuditLogAction.ban)
    emu.rate_limit(None)
    assert await asyncio.gather(*[_newest(g, a) for a in actions]) == actions
    assert emu.rate_limited() == limited


async def _newest(g: discord.Guild, action: discord.AuditLogAction) -> discord.AuditLogAction:
    return [e async for e in g.audit_logs(limit=1, action=action)][0].action
