"""Who may use the panels: every press and every form submission needs the administrator
permission at that moment, and on the setup panel and everything it opens the presser must
also be the member it was opened for. Anyone else is refused privately and nothing changes."""

import copy

import pytest

from tests.integration.test_views_support import WARN, answers, current, file_stamp, open_panel, stored

ONLY_ADMINS = f'{WARN} Only an administrator can use this panel.'
ONLY_OPENER = f'{WARN} Only the member who opened this panel can use it.'

SETUP = ['Toggle Status', 'Set Punishment', 'Set Log Channel', 'Configure Monitors', 'Manage Whitelist',
         'Create Backup', 'Toggle Backups', 'Save & Close']
MONITORS = ['Toggle Bot Monitoring', 'Toggle Webhook Monitoring', 'Toggle Integration Monitoring',
            'Toggle Mention Monitoring', 'Save & Close']
RECOVERY = ['Toggle Auto-Recovery', 'Save & Close']


@pytest.fixture
def waits(bot):
    """Every wait for a typed reply the bot starts."""
    seen = []
    original = bot.wait_for

    def wait_for(event, *, check=None, timeout=None):
        seen.append(event)
        return original(event, check=check, timeout=timeout)

    bot.wait_for = wait_for
    return seen


class Untouched:
    """What a refused press must leave as it was: the settings in memory and on disk, the
    backup file, the panel message, the panel itself, and the typed-reply waits."""

    def __init__(self, emu, guild, cog, data_dir, waits, view, msg):
        self.emu, self.guild, self.cog, self.data_dir, self.waits = emu, guild, cog, data_dir, waits
        self.view, self.msg_id = view, msg['id']
        self.settings = copy.deepcopy(cog.get_guild_config(guild.id).to_dict())
        self.stamp = file_stamp(data_dir, guild.id)
        self.message = current(emu, self.msg_id)
        self.backup = (cog.backup_dir / f'backup_{guild.id}.json').exists()

    def check(self):
        assert self.cog.get_guild_config(self.guild.id).to_dict() == self.settings
        assert file_stamp(self.data_dir, self.guild.id) == self.stamp
        assert (self.cog.backup_dir / f'backup_{self.guild.id}.json').exists() == self.backup
        assert current(self.emu, self.msg_id) == self.message
        assert self.waits == []
        assert not self.view.is_finished()


async def written_settings(cog, guild, **changes):
    cfg = cog.get_guild_config(guild.id)
    for k, v in changes.items():
        setattr(cfg, k, v)
    assert await cog.save_config(guild.id) is True


async def take_admin_away(emu, guild, user='admin'):
    await emu.as_user(guild.users['owner']).remove_role(guild.users[user], guild.roles['Admin'])
    await emu.settle()


def refused_with(emu, press, text):
    assert press.response_type == 4  # a message: no form, no deferred work
    assert [(m.content, m.ephemeral) for m in answers(emu, press)] == [(text, True)]


@pytest.mark.parametrize('presser,text', [('alice', ONLY_OPENER), ('owner', ONLY_OPENER), ('admin', ONLY_ADMINS)])
@pytest.mark.parametrize('label', SETUP)
async def test_setup_panel_refuses(label, presser, text, emu, guild, bot, cog, data_dir, waits):
    """A member without the permission who is not the opener is told about the opener: no
    permission would let them in. An administrator who is not the opener likewise; the opener
    who has lost the permission since is told about the permission."""
    await written_settings(cog, guild, enabled=False, backups_enabled=True)
    view, msg = await open_panel(emu, guild, bot, 'setuppanel', user='admin')
    if presser == 'admin':
        await take_admin_away(emu, guild)
    before = Untouched(emu, guild, cog, data_dir, waits, view, msg)
    press = await emu.as_user(guild.users[presser]).press_button(msg, label=label)
    await emu.settle()
    refused_with(emu, press, text)
    before.check()


@pytest.mark.parametrize('presser', ['alice', 'mod'])
@pytest.mark.parametrize('kind,label', [('monitors', b) for b in MONITORS] + [('recovery', b) for b in RECOVERY])
async def test_command_panels_refuse_members_without_the_permission(kind, label, presser, emu, guild, bot, cog,
                                                                     data_dir, waits):
    await written_settings(cog, guild)
    view, msg = await open_panel(emu, guild, bot, f'panel {kind}', user='admin')
    before = Untouched(emu, guild, cog, data_dir, waits, view, msg)
    press = await emu.as_user(guild.users[presser]).press_button(msg, label=label)
    await emu.settle()
    refused_with(emu, press, ONLY_ADMINS)
    before.check()


async def test_command_panels_serve_any_administrator(emu, guild, bot, cog, data_dir):
    """Not only the member who typed the command: the owner holds every permission."""
    view, msg = await open_panel(emu, guild, bot, 'panel recovery', user='admin')
    press = await emu.as_user(guild.users['owner']).press_button(msg, label='Toggle Auto-Recovery')
    await emu.settle()
    assert press.response_type == 6
    assert cog.get_guild_config(guild.id).auto_recover is False


async def open_monitors_from_setup(emu, guild, bot):
    setup, msg = await open_panel(emu, guild, bot, 'setuppanel', user='admin')
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Configure Monitors')
    await emu.settle()
    [shown] = answers(emu, press)
    return setup, shown


@pytest.mark.parametrize('presser,text', [('alice', ONLY_OPENER), ('owner', ONLY_OPENER), ('admin', ONLY_ADMINS)])
@pytest.mark.parametrize('label', MONITORS)
async def test_monitor_panel_of_the_setup_panel_refuses(label, presser, text, emu, guild, bot, cog, data_dir, waits):
    """The ephemeral panel is seen only by its opener on Discord; it holds to the same rule
    all the same."""
    await written_settings(cog, guild)
    setup, shown = await open_monitors_from_setup(emu, guild, bot)
    if presser == 'admin':
        await take_admin_away(emu, guild)
    stamp = file_stamp(data_dir, guild.id)
    settings = copy.deepcopy(cog.get_guild_config(guild.id).to_dict())
    press = await emu.as_user(guild.users[presser]).press_button(shown.raw, label=label)
    await emu.settle()
    refused_with(emu, press, text)
    assert cog.get_guild_config(guild.id).to_dict() == settings
    assert file_stamp(data_dir, guild.id) == stamp
    assert current(emu, shown.message_id)['embeds'] == shown.embeds
    assert waits == []


async def test_monitor_panel_of_the_setup_panel_serves_its_opener(emu, guild, bot, cog, data_dir):
    setup, shown = await open_monitors_from_setup(emu, guild, bot)
    press = await emu.as_user(guild.users['admin']).press_button(shown.raw, label='Toggle Mention Monitoring')
    await emu.settle()
    assert press.response_type == 6
    assert cog.get_guild_config(guild.id).monitor_mentions is False


async def test_form_submitted_after_the_permission_was_lost_is_refused(emu, guild, bot, cog, data_dir, waits):
    await written_settings(cog, guild, punishment='kick')
    view, msg = await open_panel(emu, guild, bot, 'setuppanel', user='admin')
    admin = emu.as_user(guild.users['admin'])
    press = await admin.press_button(msg, label='Set Punishment')
    await emu.settle()
    assert press.response_type == 9
    await take_admin_away(emu, guild)
    before = Untouched(emu, guild, cog, data_dir, waits, view, msg)
    submit = await admin.submit_modal(['ban'])
    await emu.settle()
    refused_with(emu, submit, ONLY_ADMINS)
    before.check()
    assert cog.get_guild_config(guild.id).punishment == 'kick'


async def test_a_press_dispatched_as_the_cog_unloads_is_told_the_panel_is_closed(emu, guild, bot, cog, data_dir):
    view, msg = await open_panel(emu, guild, bot, 'panel monitors')
    dispatch = view._dispatch_item

    def dispatch_then_unload(item, interaction):  # the press's task runs after the unload
        task = dispatch(item, interaction)
        cog.cog_unload()
        return task

    view._dispatch_item = dispatch_then_unload
    press = await emu.as_user(guild.users['admin']).press_button(msg, label='Toggle Bot Monitoring')
    await emu.settle()
    refused_with(emu, press, f'{WARN} This panel is no longer active.')
    assert cog.get_guild_config(guild.id).monitor_bots is True and stored(data_dir, guild.id)['monitor_bots'] is True
