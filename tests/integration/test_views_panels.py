"""The monitor and recovery panels: toggles that flip, save and redraw, the closing button
and the time-out."""

import pytest

from tests.integration.test_views_support import (
    BLUE, CHECK, CLOSE, FIRE, answers, buttons, current, fields, file_stamp, open_panel, stored,
)

MONITOR_LINES = ['Bot Additions', 'Webhook Creation', 'Integration Changes', 'Mass Mentions']
MONITOR_BUTTONS = {'Toggle Bot Monitoring': 'monitor_bots', 'Toggle Webhook Monitoring': 'monitor_webhooks',
                   'Toggle Integration Monitoring': 'monitor_integrations',
                   'Toggle Mention Monitoring': 'monitor_mentions'}
SWITCHES = ['monitor_bots', 'monitor_webhooks', 'monitor_integrations', 'monitor_mentions', 'auto_recover']


def monitor_value(states):
    return '\n'.join(f'{CHECK if on else CLOSE} {label}' for label, on in zip(MONITOR_LINES, states))


async def test_monitor_panel_embed_and_buttons(emu, guild, bot, cog):
    view, msg = await open_panel(emu, guild, bot, 'panel monitors')
    [embed] = msg['embeds']
    assert embed['title'] == f'{FIRE} AntiNuke Monitor Configuration'
    assert embed['description'] == 'Select what actions to monitor for suspicious behavior'
    assert embed['color'] == BLUE
    assert [(f['name'], f['value'], f['inline']) for f in embed['fields']] == [
        ('Current Settings', monitor_value([True] * 4), False),
        ('Instructions', 'Click the buttons below to toggle different monitoring options', False),
    ]
    assert not {'footer', 'author', 'thumbnail', 'timestamp'} & set(embed)
    assert buttons(msg) == [(label, 1, False) for label in MONITOR_BUTTONS] + [('Save & Close', 3, False)]
    assert (view.cog, view.guild_id, view.timeout) == (cog, guild.id, 60)


@pytest.mark.parametrize('label,field', list(MONITOR_BUTTONS.items()))
async def test_monitor_toggle_flips_saves_and_redraws(label, field, emu, guild, bot, cog, data_dir):
    view, msg = await open_panel(emu, guild, bot, 'panel monitors')
    press = await emu.as_user(guild.users['admin']).press_button(msg, label=label)
    await emu.settle()
    # Acknowledged without a message; the file holds the change; the redraw shows it.
    assert press.response_type == 6 and answers(emu, press) == []
    assert cog.get_guild_config(guild.id).__getattribute__(field) is False
    assert stored(data_dir, guild.id)[field] is False
    assert stored(data_dir, guild.id)['auto_recover'] is True
    expected = [f != field for f in MONITOR_BUTTONS.values()]
    assert fields(current(emu, msg['id'])['embeds'][0])['Current Settings'] == monitor_value(expected)


async def test_pressing_twice_restores_and_saves_twice(emu, guild, bot, cog, data_dir):
    view, msg = await open_panel(emu, guild, bot, 'panel recovery')
    admin = emu.as_user(guild.users['admin'])
    for expected in (False, True):
        before = file_stamp(data_dir, guild.id)
        await admin.press_button(msg, label='Toggle Auto-Recovery')
        await emu.settle()
        assert file_stamp(data_dir, guild.id) != before
        assert stored(data_dir, guild.id)['auto_recover'] is expected
        # The recovery panel never touches a monitor switch.
        assert all(stored(data_dir, guild.id)[k] for k in SWITCHES[:4])
        assert fields(current(emu, msg['id'])['embeds'][0])['Current Settings'] == \
            f'{CHECK if expected else CLOSE} Auto-Recovery'


async def test_recovery_panel_embed(emu, guild, bot, cog, settings):
    cog.get_guild_config(guild.id).auto_recover = False
    view, msg = await open_panel(emu, guild, bot, 'panel recovery')
    [embed] = msg['embeds']
    assert embed['title'] == f'{FIRE} AntiNuke Recovery Configuration'
    assert embed['description'] == 'Configure how the bot responds after detecting an attack'
    assert embed['color'] == BLUE
    assert [(f['name'], f['value'], f['inline']) for f in embed['fields']] == [
        ('Current Settings', f'{CLOSE} Auto-Recovery', False),
        ('What is Auto-Recovery?', 'When enabled, the bot will automatically try to restore deleted channels and '
                                   'roles from the latest backup when an attack is detected.', False),
        ('Instructions', 'Click the buttons below to toggle recovery options', False),
    ]
    assert buttons(msg) == [('Toggle Auto-Recovery', 1, False), ('Save & Close', 3, False)]


async def test_a_stale_panel_flips_the_live_value(emu, guild, bot, cog, data_dir):
    """Two panels of one guild: the second flips what the first already changed, and its
    redraw shows the current state while the first keeps its old embed."""
    first, m1 = await open_panel(emu, guild, bot, 'panel monitors')
    second, m2 = await open_panel(emu, guild, bot, 'panel monitors')
    user = emu.as_user(guild.users['admin'])
    await user.press_button(m1, label='Toggle Bot Monitoring')
    await emu.settle()
    await user.press_button(m2, label='Toggle Webhook Monitoring')
    await emu.settle()
    assert fields(current(emu, m2['id'])['embeds'][0])['Current Settings'] == monitor_value([False, False, True, True])
    assert fields(current(emu, m1['id'])['embeds'][0])['Current Settings'] == monitor_value([False, True, True, True])
    assert (stored(data_dir, guild.id)['monitor_bots'], stored(data_dir, guild.id)['monitor_webhooks']) == (False, False)


@pytest.mark.parametrize('kind,text', [('monitors', 'Monitor settings saved!'), ('recovery', 'Recovery settings saved!')])
async def test_save_and_close_answers_and_stops(kind, text, emu, guild, bot, cog, data_dir):
    view, msg = await open_panel(emu, guild, bot, f'panel {kind}')
    before = current(emu, msg['id'])
    written = file_stamp(data_dir, guild.id)
    user = emu.as_user(guild.users['admin'])
    press = await user.press_button(msg, label='Save & Close')
    await emu.settle()
    [reply] = answers(emu, press)
    assert (reply.content, reply.ephemeral) == (f'{CHECK} {text}', True)
    assert view.is_finished() and file_stamp(data_dir, guild.id) == written
    # The message is left as it was, and the stopped panel answers nothing more.
    assert current(emu, msg['id']) == before
    toggle = buttons(msg)[0][0]
    later = await user.press_button(msg, label=toggle)
    await emu.settle()
    assert later.response_type is None and file_stamp(data_dir, guild.id) == written


@pytest.mark.parametrize('kind', ['monitors', 'recovery'])
async def test_time_out_disables_every_button(kind, emu, guild, bot, cog):
    view, msg = await open_panel(emu, guild, bot, f'panel {kind}')
    await view.on_timeout()
    await emu.settle()
    now = current(emu, msg['id'])
    assert [d for _, _, d in buttons(now)] == [True] * len(buttons(msg))
    assert now['embeds'] == msg['embeds']


async def test_panel_without_message_still_flips_and_time_out_does_nothing(emu, guild, bot, cog, data_dir):
    """A press before the opener stored `message`: saved and acknowledged, nothing redrawn."""
    view, msg = await open_panel(emu, guild, bot, 'panel monitors')
    view.message = None
    edits = len(emu.find_requests('PATCH'))
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Toggle Mention Monitoring')
    await emu.settle()
    assert press.response_type == 6
    assert stored(data_dir, guild.id)['monitor_mentions'] is False
    await view.on_timeout()
    await emu.settle()
    assert len(emu.find_requests('PATCH')) == edits


async def test_a_panels_guild_id_and_record_are_read_as_the_cogs_methods_read_them(emu, guild, bot, cog, data_dir):
    view, msg = await open_panel(emu, guild, bot, 'panel monitors')
    errors = []

    async def on_error(interaction, error, item):
        errors.append(error)
    view.on_error = on_error
    admin = emu.as_user(guild.users['admin'])
    # A number int() takes is the id, as for the cog's own methods.
    view.guild_id = 7.0
    await admin.press_button(msg, label='Toggle Bot Monitoring')
    await emu.settle()
    assert errors == [] and cog.get_guild_config(7).monitor_bots is False
    assert stored(data_dir, 7)['monitor_bots'] is False

    # A host's get_guild_config that answers no record is refused with the cog's own TypeError.
    view.guild_id = guild.id
    cog.get_guild_config = lambda guild_id: {'monitor_bots': True}
    await admin.press_button(msg, label='Toggle Bot Monitoring')
    await emu.settle()
    [error] = errors
    assert type(error) is TypeError and str(error) == 'get_guild_config() must answer an AntiNukeConfig, not dict'
