"""The setup panel's typed-reply dialogs: the log channel and the whitelist. Replies count
only from the panel command's author (the only member whose press opens a dialog) in that
command's channel."""

import asyncio

import pytest

from tests.integration.harness import run

from tests.integration.test_views_support import (
    BLUE, CHECK, CLOCK, FIRE, WARN, answers, current, fields, open_panel, stored,
)


@pytest.fixture
def panel(event_loop, emu, guild, bot, cog):
    """The setup panel posted in #general by `.setuppanel` from admin."""
    return run(event_loop, open_panel(emu, guild, bot, 'setuppanel', user='admin', channel='general'))


@pytest.fixture
def waits(bot):
    """The time-outs the dialogs wait with; `waits.short = True` makes them run out at once."""
    class Waits(list):
        short = False

    seen = Waits()
    original = bot.wait_for

    def wait_for(event, *, check=None, timeout=None):
        seen.append((event, timeout))
        return original(event, check=check, timeout=0.05 if seen.short else timeout)

    bot.wait_for = wait_for
    return seen


async def settle_until(emu, done, timeout=5.0):
    """Settle until `done()` holds: a dialog parked in a wait counts as idle, so its time-out
    may still be pending when the emulator first settles."""
    deadline = asyncio.get_running_loop().time() + timeout
    await emu.settle()
    while not done() and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.02)
        await emu.settle()


def said(emu, guild, since=0):
    """The public texts the bot sent to #general after the first `since` of them."""
    return [m.content for m in emu.messages_to(guild.channels['general'], kind='channel')][since:]


async def reply(emu, guild, text, user='admin', channel='general'):
    await emu.as_user(guild.users[user]).send_message(guild.channels[channel], text)
    await emu.settle()


# --- log channel ---------------------------------------------------------------------------

async def test_log_channel_dialog(panel, emu, guild, bot, cog, data_dir, waits):
    view, msg = panel
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Set Log Channel')
    await emu.settle()
    [prompt] = answers(emu, press)
    assert (prompt.content, prompt.ephemeral) == (
        '📝 Please mention or provide the ID of the channel you want to use for AntiNuke logs.', True)
    assert waits == [('message', 60.0)]
    start = len(said(emu, guild))
    memes, modlog = guild.channels['memes'], guild.channels['mod-log']
    # Another member's reply, and the author's reply elsewhere, are not the answer.
    await reply(emu, guild, f'<#{memes}>', user='bob')
    await reply(emu, guild, f'<#{memes}>', channel='memes')
    assert said(emu, guild, start) == [] and cog.get_guild_config(guild.id).log_channel_id is None
    await reply(emu, guild, f'use <#{modlog}> not <#{memes}>')
    assert said(emu, guild, start) == [f'{CHECK} AntiNuke logs will now be sent to <#{modlog}>']
    assert stored(data_dir, guild.id)['log_channel_id'] == modlog
    assert fields(current(emu, msg['id'])['embeds'][0])['Log Channel'] == f'<#{modlog}>'
    [alert] = [m for m in emu.messages_to(modlog) if m.embeds]
    embed = alert.embeds[0]
    assert (embed['title'], embed['description'], embed['color']) == (
        f'{FIRE} AntiNuke Test Alert', 'This is a test message to confirm AntiNuke alerts are properly configured.', BLUE)
    assert 'timestamp' in embed
    assert [(f['name'], f['value'], f['inline']) for f in embed['fields']] == [
        ('Status', f"{CHECK} Logging configured successfully by <@{guild.users['admin']}>", False)]


@pytest.mark.parametrize('typed,accepted', [
    ('  {memes}  ', True),
    ('{memes}', True),
    ('memes', False),
    ('#memes', False),
    ('123456789', False),
    # Channels that cannot take the alerts are refused rather than stored.
    ('{Staff}', False),
    ('{help}', False),
])
async def test_log_channel_replies(typed, accepted, panel, emu, guild, bot, cog, data_dir, waits):
    view, msg = panel
    await emu.as_user(guild.users['admin']).press_button(msg, label='Set Log Channel')
    await emu.settle()
    start = len(said(emu, guild))
    await reply(emu, guild, typed.format(**{k: guild.channels[k] for k in ('memes', 'Staff', 'help')}))
    memes = guild.channels['memes']
    if accepted:
        assert said(emu, guild, start) == [f'{CHECK} AntiNuke logs will now be sent to <#{memes}>']
        assert cog.get_guild_config(guild.id).log_channel_id == memes
        assert [m for m in emu.messages_to(memes) if m.embeds]
    else:
        assert said(emu, guild, start) == [
            f'{WARN} Invalid channel. Please try again with a valid channel mention or ID.']
        assert cog.get_guild_config(guild.id).log_channel_id is None
    # One reply ends the dialog either way: no second wait.
    assert len(waits) == 1


async def test_log_channel_without_embed_permission(panel, emu, guild, bot, cog, data_dir, waits):
    view, msg = panel
    owner = emu.as_user(guild.users['owner'])
    await owner.edit_role(guild.roles['Guardian'], permissions=['view_channel', 'send_messages', 'embed_links',
                                                                'read_message_history', 'manage_guild'])
    await owner.set_overwrite(guild.channels['memes'], guild.roles['Guardian'], deny=['embed_links'])
    await emu.settle()
    cog.get_guild_config(guild.id).log_channel_id = guild.channels['mod-log']
    await emu.as_user(guild.users['admin']).press_button(msg, label='Set Log Channel')
    await emu.settle()
    start = len(said(emu, guild))
    await reply(emu, guild, f"<#{guild.channels['memes']}>")
    assert said(emu, guild, start) == [
        f"{WARN} I need permissions to send messages and embed links in <#{guild.channels['memes']}>!"]
    assert cog.get_guild_config(guild.id).log_channel_id == guild.channels['mod-log']
    assert emu.messages_to(guild.channels['memes'], kind='channel') == []


async def test_log_channel_times_out(panel, emu, guild, bot, cog, waits):
    view, msg = panel
    waits.short = True
    await emu.as_user(guild.users['admin']).press_button(msg, label='Set Log Channel')
    await settle_until(emu, lambda: said(emu, guild)[-1:] == [f'{CLOCK} Timed out waiting for response.'])
    assert said(emu, guild)[-1] == f'{CLOCK} Timed out waiting for response.'
    assert waits == [('message', 60.0)]
    assert cog.get_guild_config(guild.id).log_channel_id is None


# --- whitelist -----------------------------------------------------------------------------

@pytest.mark.parametrize('size', [0, 3, 11])
async def test_whitelist_overview(size, emu, guild, bot, cog, waits):
    ids = [1000 + i for i in range(size)]
    if size:
        # A member, and a stored text with a lone surrogate, which shows as U+FFFD.
        ids[0], ids[1] = guild.users['alice'], 'x\udc00'
    cog.get_guild_config(guild.id).whitelist = ids
    view, msg = await open_panel(emu, guild, bot, 'setuppanel')
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Manage Whitelist')
    await emu.settle()
    [shown] = answers(emu, press)
    assert shown.ephemeral
    [embed] = shown.embeds
    assert (embed['title'], embed['description'], embed['color']) == (
        f'{FIRE} AntiNuke Whitelist Management', 'Add or remove users from the whitelist', BLUE)
    lines = [f'<@{i}> ({i})' if i == guild.users['alice'] else f'Unknown User ({i})'.replace('\udc00', '\ufffd')
             for i in ids]
    value = '\n'.join(lines[:10]) + (f'\n... and {size - 10} more' if size > 10 else '') if size else 'No users whitelisted'
    assert [(f['name'], f['value'], f['inline']) for f in embed['fields']] == [
        (f'Current Whitelist ({size} users)', value, False),
        ('Instructions', 'To add a user: `add @user`\nTo remove a user: `remove @user`\nType `done` when finished',
         False),
    ]
    assert 'footer' not in embed and 'timestamp' not in embed


# The digits that make the not-in-the-whitelist answer exactly 2,000 characters long.
FITS = 2000 - len(f'{WARN} User (ID: ) is not in the whitelist!')


async def test_whitelist_commands(emu, guild, bot, cog, data_dir, waits):
    u = guild.users
    stranger = emu.add_user('stranger')
    cog.get_guild_config(guild.id).whitelist = [bot.user.id, stranger]
    view, msg = await open_panel(emu, guild, bot, 'setuppanel')
    await emu.as_user(u['admin']).press_button(msg, label='Manage Whitelist')
    await emu.settle()
    start = len(said(emu, guild))
    steps = [
        (f"ADD <@{u['alice']}>", f"{CHECK} Added <@{u['alice']}> to the whitelist."),
        (f"add <@{u['alice']}>", f"{WARN} <@{u['alice']}> is already whitelisted!"),
        (f"add {u['bob']}", f"{CHECK} Added <@{u['bob']}> to the whitelist."),
        ('add 424242', f'{WARN} Invalid user. Please mention a valid user or provide their ID.'),
        ('add', f'{WARN} Invalid command. Use `add @user`, `remove @user`, or `done`.'),
        ('add ', f'{WARN} Invalid user. Please mention a valid user or provide their ID.'),
        ('what is this', f'{WARN} Invalid command. Use `add @user`, `remove @user`, or `done`.'),
        (f"remove {u['owner']}", f'{WARN} You cannot remove the server owner from the whitelist!'),
        (f'remove <@{bot.user.id}>', f'{WARN} You cannot remove the AntiNuke bot from the whitelist!'),
        ('remove 999', f'{WARN} User (ID: 999) is not in the whitelist!'),
        # An answer quoting a long reply is cut to the 2,000 characters a message may hold.
        (f'remove {"9" * FITS}', f'{WARN} User (ID: {"9" * FITS}) is not in the whitelist!'),
        (f'remove {"9" * (FITS + 1)}', f'{WARN} User (ID: {"9" * (FITS + 1)}) is not in the whitelist!'[:1997] + '...'),
        ('remove abc', f'{WARN} Invalid user. Please mention a valid user or provide their ID.'),
        ('remove 0', f'{WARN} Invalid user. Please mention a valid user or provide their ID.'),
        (f"remove <@{u['alice']}>", f"{CHECK} Removed <@{u['alice']}> from the whitelist."),
        (f'remove {stranger}', f'{CHECK} Removed User ID: {stranger} from the whitelist.'),
        ('done.', f'{WARN} Invalid command. Use `add @user`, `remove @user`, or `done`.'),
    ]
    for text, expected in steps:
        await reply(emu, guild, text)
        # Others' messages and the author's messages elsewhere are not replies.
        await reply(emu, guild, 'done', user='bob')
        await reply(emu, guild, 'done', channel='memes')
        assert said(emu, guild, start) == [expected], text
        start += 1
    assert stored(data_dir, guild.id)['whitelist'] == [bot.user.id, u['bob']]
    await reply(emu, guild, 'DONE')
    assert said(emu, guild, start) == [f'{CHECK} Whitelist management completed.']
    assert fields(current(emu, msg['id'])['embeds'][0])['Whitelist'] == '2 users whitelisted'
    assert set(waits) == {('message', 60.0)} and len(waits) == len(steps) + 1
    await reply(emu, guild, f"add <@{u['carol']}>")
    assert said(emu, guild, start + 1) == []


async def test_whitelist_time_out_keeps_the_adds(emu, guild, bot, cog, data_dir, waits):
    cog.get_guild_config(guild.id).whitelist = []
    view, msg = await open_panel(emu, guild, bot, 'setuppanel')
    await emu.as_user(guild.users['admin']).press_button(msg, label='Manage Whitelist')
    await emu.settle()
    for name in ('alice', 'bob'):
        await reply(emu, guild, f'add <@{guild.users[name]}>')
    waits.short = True
    await reply(emu, guild, 'add nobody')  # answered, then the next wait runs out
    await settle_until(emu, lambda: said(emu, guild)[-1:] == [f'{CLOCK} Whitelist management timed out.'])
    assert said(emu, guild)[-2:] == [f'{WARN} Invalid user. Please mention a valid user or provide their ID.',
                                     f'{CLOCK} Whitelist management timed out.']
    assert stored(data_dir, guild.id)['whitelist'] == [guild.users['alice'], guild.users['bob']]
    assert fields(current(emu, msg['id'])['embeds'][0])['Whitelist'] == '0 users whitelisted'


# --- a dialog answered after its administrator was demoted ----------------------------------

@pytest.mark.parametrize('button, answer, took_effect', [
    ('Set Log Channel', lambda g: f"<#{g.channels['mod-log']}>",
     lambda cog, g: cog.get_guild_config(g.id).log_channel_id == g.channels['mod-log']),
    ('Manage Whitelist', lambda g: f"add <@{g.users['alice']}>",
     lambda cog, g: g.users['alice'] in cog.get_guild_config(g.id).whitelist),
])
async def test_a_demoted_administrator_cannot_answer_an_open_dialog(panel, emu, guild, bot, cog, waits, button, answer,
                                                                    took_effect):
    view, msg = panel
    cog.get_guild_config(guild.id).whitelist = []
    await emu.as_user(guild.users['admin']).press_button(msg, label=button)
    await emu.settle()
    owner, admin = emu.as_user(guild.users['owner']), guild.users['admin']
    await owner.remove_role(admin, guild.roles['Admin'])
    await emu.settle()
    start = len(said(emu, guild))
    await reply(emu, guild, answer(guild))
    assert said(emu, guild, start) == [f'{WARN} Only an administrator can answer this dialog.']
    assert not took_effect(cog, guild) and len(waits) == 1
    # Still the same wait: promoted again, the same answer is taken.
    await owner.add_role(admin, guild.roles['Admin'])
    await emu.settle()
    await reply(emu, guild, answer(guild))
    assert took_effect(cog, guild)
