"""The setup panel: its embed, the buttons that change a setting at once, the monitor panel
it opens, closing, the time-out, and the punishment form."""

import datetime
import os

import pytest

from tests.integration.test_views_support import (
    BLUE, CHECK, CLOSE, FIRE, WARN, answers, buttons, current, fields, open_panel, stored,
)

SETUP_BUTTONS = [('Toggle Status', 1), ('Set Punishment', 1), ('Set Log Channel', 1), ('Configure Monitors', 1),
                 ('Manage Whitelist', 1), ('Create Backup', 3), ('Toggle Backups', 2), ('Save & Close', 4)]
MONITORS = ['Bot Additions', 'Webhook Creation', 'Integration Changes', 'Mass Mentions', 'Auto-Recovery']


def backup_path(cog, guild):
    return cog.backup_dir / f'backup_{guild.id}.json'


def embed_of(emu, msg):
    return current(emu, msg['id'])['embeds'][0]


@pytest.fixture
def fake_backup(cog):
    """create_backup replaced: records its calls and answers what the test sets."""
    calls = []
    state = {'answer': (False, 'disk full')}

    async def create_backup(guild):
        calls.append(guild.id)
        return state['answer']

    cog.create_backup = create_backup
    state['calls'] = calls
    return state


@pytest.fixture
def view_errors():
    return []


async def open_setup(emu, guild, bot, view_errors, user='admin'):
    view, msg = await open_panel(emu, guild, bot, 'setuppanel', user=user)

    async def on_error(interaction, error, item):
        view_errors.append(error)

    view.on_error = on_error
    return view, msg


# --- the embed ---------------------------------------------------------------------------

async def test_setup_embed_of_a_fresh_guild(emu, guild, bot, cog, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    [embed] = msg['embeds']
    assert embed['title'] == f'{FIRE} AntiNuke Protection Setup'
    assert embed['description'] == 'Configure protection for your server against nuking attempts'
    assert embed['color'] == BLUE
    assert embed['footer']['text'] == 'Use the buttons below to configure AntiNuke protection'
    assert not {'timestamp', 'author', 'image', 'thumbnail'} & set(embed)
    count = len(cog.get_guild_config(guild.id).whitelist)
    assert [(f['name'], f['value'], f['inline']) for f in embed['fields']] == [
        ('Status', f'{CLOSE} Disabled', True),
        ('Punishment', '👢 Kick', True),
        ('Log Channel', 'Not Set', True),
        ('Monitoring Settings', '\n'.join(f'{CHECK} {m}' for m in MONITORS), False),
        ('Whitelist', f'{count} users whitelisted', True),
        ('Backups', f'Status: {CHECK} Enabled\nExists: {CLOSE} No', True),
    ]
    assert [(label, style) for label, style, _ in buttons(msg)] == SETUP_BUTTONS
    assert [len(row['components']) for row in msg['components']] == [5, 3]
    assert (view.cog, view.ctx.author.id, view.guild.id, view.timeout) == (cog, guild.users['admin'], guild.id, 300)
    assert view.message.id == int(msg['id'])


@pytest.mark.parametrize('changes,field,value', [
    ({'punishment': 'quarantine'}, 'Punishment', '🔒 Quarantine'),
    ({'punishment': 'ban'}, 'Punishment', '🔨 Ban'),
    ({'punishment': 'Ban'}, 'Punishment', 'Unknown'),
    ({'punishment': 'mute'}, 'Punishment', 'Unknown'),
    ({'log_channel_id': 0}, 'Log Channel', 'Not Set'),
    ({'log_channel_id': 4242}, 'Log Channel', 'Invalid Channel'),
    ({'log_channel_id': 'mod-log'}, 'Log Channel', '<#{mod-log}>'),
    ({'whitelist': [1]}, 'Whitelist', '1 users whitelisted'),
    ({'whitelist': []}, 'Whitelist', '0 users whitelisted'),
    ({'enabled': True, 'backups_enabled': False}, 'Status', f'{CHECK} Enabled'),
    ({'backups_enabled': False}, 'Backups', f'Status: {CLOSE} Disabled\nExists: {CLOSE} No'),
    ({'monitor_webhooks': False, 'auto_recover': False}, 'Monitoring Settings',
     f'{CHECK} Bot Additions\n{CLOSE} Webhook Creation\n{CHECK} Integration Changes\n{CHECK} Mass Mentions\n'
     f'{CLOSE} Auto-Recovery'),
])
async def test_setup_embed_values(changes, field, value, emu, guild, bot, cog, view_errors):
    cfg = cog.get_guild_config(guild.id)
    for k, v in changes.items():
        setattr(cfg, k, guild.channels[v] if k == 'log_channel_id' and isinstance(v, str) else v)
    view, msg = await open_setup(emu, guild, bot, view_errors)
    assert fields(msg['embeds'][0])[field] == value.replace('{mod-log}', str(guild.channels['mod-log']))


# --- Toggle Status -------------------------------------------------------------------------

async def test_switching_on_makes_the_first_backup(emu, guild, bot, cog, data_dir, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Toggle Status')
    await emu.settle()
    assert [(m.kind, m.content, m.ephemeral) for m in answers(emu, press)] == [
        ('interaction', '📦 Creating initial server backup...', True),
        ('followup', f'{CHECK} Initial backup created successfully!', True),
    ]
    assert stored(data_dir, guild.id)['enabled'] is True
    assert backup_path(cog, guild).exists()
    now = fields(embed_of(emu, msg))
    assert now['Status'] == f'{CHECK} Enabled'
    assert now['Backups'] == f'Status: {CHECK} Enabled\nExists: {CHECK} Yes'
    assert view_errors == []


@pytest.mark.parametrize('backups_on,file_present', [(False, False), (True, True)])
async def test_switching_on_without_a_backup_run(backups_on, file_present, emu, guild, bot, cog, data_dir,
                                                 fake_backup, view_errors):
    cog.get_guild_config(guild.id).backups_enabled = backups_on
    if file_present:
        backup_path(cog, guild).write_text('{}')
    view, msg = await open_setup(emu, guild, bot, view_errors)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Toggle Status')
    await emu.settle()
    assert [(m.content, m.ephemeral) for m in answers(emu, press)] == [(f'{CHECK} AntiNuke protection enabled!', True)]
    assert fake_backup['calls'] == []
    assert fields(embed_of(emu, msg))['Status'] == f'{CHECK} Enabled'


async def test_failed_first_backup_still_refreshes(emu, guild, bot, cog, data_dir, fake_backup, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Toggle Status')
    await emu.settle()
    assert [m.content for m in answers(emu, press)] == [
        '📦 Creating initial server backup...', f'{WARN} Failed to create initial backup.']
    assert fake_backup['calls'] == [guild.id]
    assert fields(embed_of(emu, msg))['Status'] == f'{CHECK} Enabled'


async def test_switching_off(emu, guild, bot, cog, data_dir, fake_backup, view_errors):
    cog.get_guild_config(guild.id).enabled = True
    view, msg = await open_setup(emu, guild, bot, view_errors)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Toggle Status')
    await emu.settle()
    assert [(m.content, m.ephemeral) for m in answers(emu, press)] == [(f'{CLOSE} AntiNuke protection disabled!', True)]
    assert stored(data_dir, guild.id)['enabled'] is False
    assert fields(embed_of(emu, msg))['Status'] == f'{CLOSE} Disabled'
    assert fake_backup['calls'] == []


# --- Create Backup and Toggle Backups ------------------------------------------------------

async def test_create_backup_writes_even_with_backups_off(emu, guild, bot, cog, view_errors):
    cog.get_guild_config(guild.id).backups_enabled = False
    view, msg = await open_setup(emu, guild, bot, view_errors)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Create Backup')
    await emu.settle()
    first, follow = answers(emu, press)
    assert (first.content, first.ephemeral) == ('📦 Creating server backup... This may take a moment.', True)
    path = backup_path(cog, guild)
    assert path.exists()
    [embed] = follow.embeds
    assert follow.ephemeral
    assert (embed['title'], embed['description'], embed['color']) == (
        f'{CHECK} Server Backup Created', 'A backup of your server configuration has been created.', BLUE)
    when = datetime.datetime.fromtimestamp(os.path.getmtime(path)).strftime('%Y-%m-%d %H:%M:%S')
    assert [(f['name'], f['value'], f['inline']) for f in embed['fields']] == [
        ('Timestamp', when, True), ('Size', f'{os.path.getsize(path) / 1024:.2f} KB', True)]
    assert fields(embed_of(emu, msg))['Backups'] == f'Status: {CLOSE} Disabled\nExists: {CHECK} Yes'


@pytest.mark.parametrize('size,shown', [(0, '0.00 KB'), (1536, '1.50 KB'), (1023, '1.00 KB')])
async def test_create_backup_size(size, shown, emu, guild, bot, cog, fake_backup, view_errors):
    path = backup_path(cog, guild)
    path.write_bytes(b'x' * size)
    fake_backup['answer'] = (True, str(path))
    view, msg = await open_setup(emu, guild, bot, view_errors)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Create Backup')
    await emu.settle()
    assert fields(answers(emu, press)[1].embeds[0])['Size'] == shown


async def test_failed_create_backup_leaves_the_panel(emu, guild, bot, cog, fake_backup, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Create Backup')
    await emu.settle()
    assert [(m.content, m.ephemeral) for m in answers(emu, press)] == [
        ('📦 Creating server backup... This may take a moment.', True),
        (f'{CLOSE} Failed to create backup: disk full', True)]
    assert emu.find_requests('PATCH', path=f'/channels/*/messages/{msg["id"]}') == []


async def test_toggle_backups_both_ways(emu, guild, bot, cog, data_dir, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    user = emu.as_user(guild.users['admin'])
    for state, on in (('disabled', False), ('enabled', True)):
        press = await user.press_button(msg, label='Toggle Backups')
        await emu.settle()
        assert [(m.content, m.ephemeral) for m in answers(emu, press)] == [
            (f'{CHECK} Automatic backups are now {state}.', True)]
        assert stored(data_dir, guild.id)['backups_enabled'] is on
        assert fields(embed_of(emu, msg))['Backups'].startswith(f'Status: {CHECK if on else CLOSE}')


async def test_refresh_of_a_panel_never_posted_is_skipped(emu, guild, bot, cog, data_dir, view_errors):
    """The change is saved and answered; with no panel message there is nothing to redraw,
    and that is no error."""
    view, msg = await open_setup(emu, guild, bot, view_errors)
    view.message = None
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Toggle Backups')
    await emu.settle()
    assert [m.content for m in answers(emu, press)] == [f'{CHECK} Automatic backups are now disabled.']
    assert stored(data_dir, guild.id)['backups_enabled'] is False
    assert view_errors == []


# --- Configure Monitors --------------------------------------------------------------------

async def test_configure_monitors_opens_an_ephemeral_monitor_panel(emu, guild, bot, cog, data_dir, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    admin = emu.as_user(guild.users['admin'])
    press = await admin.press_button(msg, label='Configure Monitors')
    await emu.settle()
    [shown] = answers(emu, press)
    assert shown.ephemeral
    assert shown.embeds[0]['title'] == f'{FIRE} AntiNuke Monitor Configuration'
    assert fields(shown.embeds[0])['Current Settings'].startswith(f'{CHECK} Bot Additions')
    assert [label for label, _, _ in buttons(shown.raw)][:1] == ['Toggle Bot Monitoring']

    toggle = await admin.press_button(shown.raw, label='Toggle Bot Monitoring')
    await emu.settle()
    assert toggle.response_type == 6
    assert stored(data_dir, guild.id)['monitor_bots'] is False
    assert fields(current(emu, shown.message_id)['embeds'][0])['Current Settings'].startswith(f'{CLOSE} Bot Additions')
    # The setup panel shows it only at its own next refresh.
    assert fields(embed_of(emu, msg))['Monitoring Settings'].startswith(f'{CHECK} Bot Additions')
    await admin.press_button(msg, label='Toggle Backups')
    await emu.settle()
    assert fields(embed_of(emu, msg))['Monitoring Settings'].startswith(f'{CLOSE} Bot Additions')


# --- closing and time-out ------------------------------------------------------------------

async def test_save_and_close(emu, guild, bot, cog, data_dir, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    before = current(emu, msg['id'])
    user = emu.as_user(guild.users['admin'])
    press = await user.press_button(msg, label='Save & Close')
    await emu.settle()
    assert [(m.content, m.ephemeral) for m in answers(emu, press)] == [(f'{CHECK} AntiNuke setup completed!', True)]
    assert view.is_finished()
    assert current(emu, msg['id']) == before
    later = await user.press_button(msg, label='Toggle Status')
    await emu.settle()
    assert later.response_type is None
    assert cog.get_guild_config(guild.id).enabled is False


async def test_time_out_disables_all_eight_buttons(emu, guild, bot, cog, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    await view.on_timeout()
    await emu.settle()
    now = current(emu, msg['id'])
    assert buttons(now) == [(label, style, True) for label, style in SETUP_BUTTONS]
    assert now['embeds'] == msg['embeds']


# --- the punishment form -------------------------------------------------------------------

async def test_set_punishment_shows_the_form(emu, guild, bot, cog, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Set Punishment')
    await emu.settle()
    assert press.response_type == 9
    modal = press.modal
    assert modal['title'] == 'Select Punishment Type'
    from emulator.interactions import text_inputs
    [field] = text_inputs(modal['components'])
    assert (field.get('label'), field['placeholder'], field['required'], field['min_length'], field['max_length'],
            field['style']) == ('Punishment Type', 'Enter: quarantine, kick, or ban', True, 3, 10, 1)
    assert not field.get('value')


@pytest.mark.parametrize('typed,word,description', [
    ('KICK', 'kick', 'Users will be kicked from the server'),
    ('Kick', 'kick', 'Users will be kicked from the server'),
    ('quarantine', 'quarantine', 'Users will have their roles removed and a quarantine role applied'),
    ('ban', 'ban', 'Users will be banned from the server'),
])
async def test_punishment_form_accepts(typed, word, description, emu, guild, bot, cog, data_dir, view_errors):
    cog.get_guild_config(guild.id).punishment = 'ban' if word != 'ban' else 'kick'
    view, msg = await open_setup(emu, guild, bot, view_errors, user='admin')
    admin = emu.as_user(guild.users['admin'])
    await admin.press_button(msg, label='Set Punishment')
    await emu.settle()
    submit = await admin.submit_modal([typed])
    await emu.settle()
    [reply] = answers(emu, submit)
    assert reply.ephemeral and reply.content == ''
    [embed] = reply.embeds
    assert (embed['title'], embed['description'], embed['color']) == (
        f'{FIRE} AntiNuke Punishment Updated', f'Punishment type set to: **{word}**', BLUE)
    assert [(f['name'], f['value'], f['inline']) for f in embed['fields']] == [('Description', description, False)]
    assert 'timestamp' not in embed and 'footer' not in embed
    assert stored(data_dir, guild.id)['punishment'] == word
    label = {'kick': '👢 Kick', 'ban': '🔨 Ban', 'quarantine': '🔒 Quarantine'}[word]
    assert fields(embed_of(emu, msg))['Punishment'] == label
    assert view_errors == []


@pytest.mark.parametrize('typed', [' ban', 'mute', 'kick ', 'bans'])
async def test_punishment_form_refuses(typed, emu, guild, bot, cog, data_dir, view_errors):
    view, msg = await open_setup(emu, guild, bot, view_errors)
    before = current(emu, msg['id'])
    user = emu.as_user(guild.users['admin'])
    await user.press_button(msg, label='Set Punishment')
    await emu.settle()
    submit = await user.submit_modal({'Punishment Type': typed})
    await emu.settle()
    assert [(m.content, m.ephemeral) for m in answers(emu, submit)] == [
        (f'{WARN} Invalid punishment type. Please use one of: `quarantine`, `kick`, `ban`', True)]
    assert cog.get_guild_config(guild.id).punishment == 'kick'
    assert not (data_dir / 'config' / f'{guild.id}_config.json').exists()
    assert current(emu, msg['id']) == before
