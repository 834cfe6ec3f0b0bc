"""Saves under pressure: overlapping saves of one file end with the newest state in memory, a
change that could not be written is answered as such, and backups of one guild take turns."""

import asyncio
import json

import pytest

from tests.integration.commands_support import FIRE, WARN, quarantine_mod, role_ids, say
from tests.integration.test_views_support import answers, current, fields, open_panel


def settings_file(data_dir, guild):
    return data_dir / 'config' / f'{guild.id}_config.json'


def on_disk(data_dir, guild):
    return json.loads(settings_file(data_dir, guild).read_text())


def in_memory(cog, guild):
    return json.loads(json.dumps(cog.get_guild_config(guild.id).to_dict()))


@pytest.fixture
def busy_disk(monkeypatch):
    """Writes handed to worker threads finish in the reverse order of their start, as on a busy
    disk: the first of them takes longest."""
    original = asyncio.to_thread
    delays = iter([0.4, 0.3, 0.2, 0.1])

    async def to_thread(fn, *args, **kwargs):
        await asyncio.sleep(next(delays, 0))
        return await original(fn, *args, **kwargs)

    monkeypatch.setattr(asyncio, 'to_thread', to_thread)


# --- overlapping saves ---------------------------------------------------------------------

async def test_quick_presses_leave_the_newest_state_on_disk(busy_disk, emu, guild, bot, cog, data_dir):
    view, msg = await open_panel(emu, guild, bot, 'panel monitors')
    admin = emu.as_user(guild.users['admin'])
    for _ in range(4):  # the first press's write, the oldest state, is the slowest
        await admin.press_button(msg, label='Toggle Bot Monitoring')
    await emu.settle()
    assert cog.get_guild_config(guild.id).monitor_bots is True
    assert on_disk(data_dir, guild) == in_memory(cog, guild)


async def test_a_command_during_the_periodic_save(busy_disk, emu, guild, bot, cog, data_dir):
    cog.get_guild_config(guild.id)
    run = asyncio.create_task(cog.save_configs())
    await asyncio.sleep(0)  # the run has asked for its write of the guild's file
    await say(emu, guild, '.antinuke punishment ban')
    await run
    assert cog.get_guild_config(guild.id).punishment == 'ban'
    assert on_disk(data_dir, guild) == in_memory(cog, guild)


async def test_overlapping_quarantine_saves(busy_disk, guild, bot, cog, data_dir):
    first_record = {'roles': [11], 'timestamp': '2026-01-01T10:00:00'}
    cog.quarantined_users = {guild.id: {1: first_record}}
    first = asyncio.create_task(cog.save_quarantined_users())
    await asyncio.sleep(0)
    cog.quarantined_users = {guild.id: {1: first_record, 2: {'roles': [], 'timestamp': '2026-01-01T10:00:01'}}}
    second = asyncio.create_task(cog.save_quarantined_users())
    await asyncio.gather(first, second)
    written = json.loads((data_dir / 'config' / 'quarantined_users.json').read_text())
    assert written == {str(guild.id): {'1': first_record, '2': {'roles': [], 'timestamp': '2026-01-01T10:00:01'}}}


async def test_unloading_during_a_save_keeps_the_newest_state(busy_disk, emu, guild, bot, cog, data_dir):
    """The unload writes at once; a write still on its way with an older state must not land
    over it."""
    cfg = cog.get_guild_config(guild.id)
    cfg.punishment = 'ban'
    pending = asyncio.create_task(cog.save_config(guild.id))
    await asyncio.sleep(0.05)  # rendered and handed on, not yet written
    cfg.punishment = 'quarantine'
    cog.save_all_configs()
    assert await pending is True
    await asyncio.sleep(0.5)
    assert on_disk(data_dir, guild)['punishment'] == 'quarantine'


@pytest.mark.parametrize('reload', [True, False], ids=['reloaded', 'unloaded'])
async def test_a_change_whose_write_comes_after_the_unload(emu, guild, bot, data_dir, monkeypatch, reload):
    """The command's save waits behind a slow write of the same file when the extension is
    unloaded. The unload's own write holds the change: the admin hears it was made, the file and
    the cog loaded next have it, and it is not made again."""
    from tests.integration.harness import pause_call, until
    cog = bot.get_cog('AntiNuke')  # not the fixture, which would hold it
    cog.get_guild_config(guild.id)
    unloaded = asyncio.Event()
    unload = cog.cog_unload

    def cog_unload():
        answer = unload()
        unloaded.set()
        return answer

    monkeypatch.setattr(cog, 'cog_unload', cog_unload)
    pause = pause_call(monkeypatch, asyncio, 'to_thread', when=lambda fn, data=b'', *a, **k: b'"monitor_bots"' in data)
    slow = asyncio.create_task(cog.save_config(guild.id))
    await asyncio.wait_for(pause.reached.wait(), 10)
    before = len(emu.sent_messages)
    await emu.as_user(guild.users['admin']).send_message(guild.channels['general'], '.antinuke punishment ban')
    await until(lambda: cog.get_guild_config(guild.id).punishment == 'ban')  # made, its save waiting
    ext = 'qm_antinuke.antinuke'
    unloading = asyncio.create_task(bot.reload_extension(ext) if reload else bot.unload_extension(ext))
    await asyncio.wait_for(unloaded.wait(), 10)
    pause.release.set()
    await unloading
    await slow
    await emu.settle()

    told = [m.content for m in emu.sent_messages[before:]] + [
        e.get('title') or '' for m in emu.sent_messages[before:] for e in m.embeds]
    assert any('AntiNuke Punishment Updated' in t for t in told) and not any(t.startswith(WARN) for t in told), told
    assert on_disk(data_dir, guild)['punishment'] == 'ban'
    if reload:
        assert bot.get_cog('AntiNuke').get_guild_config(guild.id).punishment == 'ban'


# --- saves that fail -----------------------------------------------------------------------

@pytest.fixture
def unwritable(cog, guild, data_dir, logs):
    """A directory stands where the guild's settings file goes, so every write of it fails (the
    tests run as root, who may write into read-only directories). Answers the warning."""
    cog.get_guild_config(guild.id)
    path = settings_file(data_dir, guild)
    if path.exists():
        path.unlink()
    path.mkdir()
    error = f"[Errno 21] Is a directory: '{path}'"
    yield f'{WARN} The change is in effect until the bot restarts, but it could not be saved: {error}'
    assert ('ERROR', f'Error saving AntiNuke config for guild {guild.id}: {error}') in logs


async def test_save_config_answers_whether_it_wrote(guild, bot, cog, data_dir, logs):
    assert await cog.save_config(guild.id) is False  # no record yet: nothing to write
    cog.get_guild_config(guild.id)
    assert await cog.save_config(guild.id) is True
    assert await cog.save_quarantined_users() is True
    # Unloaded, the cog's files belong to the cog loaded after it: nothing is written.
    await bot.reload_extension('qm_antinuke.antinuke')
    quarantine = (data_dir / 'config' / 'quarantined_users.json').stat().st_mtime_ns
    cog.quarantined_users[guild.id] = {1: {'roles': []}}
    logs.clear()
    assert await cog.save_config(guild.id) is False
    assert await cog.save_quarantined_users() is False
    assert (data_dir / 'config' / 'quarantined_users.json').stat().st_mtime_ns == quarantine
    assert logs.messages('ERROR') == [f'Error saving AntiNuke config for guild {guild.id}: the extension was unloaded',
                                      'Error saving quarantined users data: the extension was unloaded']
    live = bot.get_cog('AntiNuke')
    settings_file(data_dir, guild).unlink()
    settings_file(data_dir, guild).mkdir()
    assert await live.save_config(guild.id) is False


@pytest.mark.parametrize('command,field,value,confirmation', [
    ('.antinuke punishment ban', 'punishment', 'ban', 'AntiNuke Punishment Updated'),
    ('.antinuke log {mod-log}', 'log_channel_id', '{mod-log}', 'AntiNuke Log Channel Set'),
    ('.antinuke whitelist add {alice}', 'whitelist', ['{alice}'], 'Whitelist Updated'),
    ('.antinuke backup toggle', 'backups_enabled', False, 'Automatic Backups Disabled'),
    ('.antinuke backup interval 12', 'backup_interval', 12, 'Backup Interval Updated'),
    ('.antinuke enable', 'enabled', True, 'AntiNuke Protection Enabled'),
])
async def test_commands_say_when_the_change_was_not_saved(command, field, value, confirmation, emu, guild, bot, cog,
                                                          unwritable):
    cfg = cog.get_guild_config(guild.id)
    cfg.whitelist = []
    cfg.backups_enabled = field == 'backups_enabled'  # no first backup on enabling
    ids = {'{mod-log}': guild.channels['mod-log'], '{alice}': guild.users['alice']}
    for name, id_ in ids.items():
        command = command.replace(name, f'<#{id_}>' if name == '{mod-log}' else f'<@{id_}>')
    value = [ids.get(v, v) for v in value] if isinstance(value, list) else ids.get(value, value)
    sent = await say(emu, guild, command)
    replies = [m for m in sent if m.channel_id == guild.channels['general']]
    assert replies[-1].content == unwritable
    assert not any(confirmation in e.get('title', '') for m in replies for e in m.embeds)
    assert getattr(cfg, field) == value  # in effect all the same


@pytest.mark.parametrize('command,answer,field,value', [
    ('.antinuke thresholds', 'ban 7', 'thresholds', 7),
    ('.antinuke disable', 'confirm', 'enabled', False),
])
async def test_dialog_commands_say_when_the_change_was_not_saved(command, answer, field, value, emu, guild, bot, cog,
                                                                 unwritable):
    cfg = cog.get_guild_config(guild.id)
    cfg.enabled = True
    await say(emu, guild, command)
    sent = await say(emu, guild, answer)
    assert [m.content for m in sent if m.content] == [unwritable]
    held = getattr(cfg, field)
    assert (held['ban'] if field == 'thresholds' else held) == value
    await say(emu, guild, 'done')


async def test_the_permissions_question_is_not_asked_for_an_unsaved_role(emu, guild, bot, cog, unwritable):
    role = guild.roles['Member']
    sent = await say(emu, guild, f'.antinuke quarantine <@&{role}>')
    assert [m.content for m in sent] == [unwritable]
    assert cog.get_guild_config(guild.id).quarantine_role_id == role


OFF = '<:close:1328304559860482070>'


@pytest.mark.parametrize('opener,label,field,shown_in,shown', [
    ('panel monitors', 'Toggle Webhook Monitoring', 'monitor_webhooks', 'Current Settings', f'{OFF} Webhook Creation'),
    ('panel recovery', 'Toggle Auto-Recovery', 'auto_recover', 'Current Settings', f'{OFF} Auto-Recovery'),
    ('setuppanel', 'Toggle Backups', 'backups_enabled', 'Backups', f'Status: {OFF} Disabled'),
    ('setuppanel', 'Toggle Status', 'enabled', 'Status', f'{OFF} Disabled'),
])
async def test_panels_say_when_the_change_was_not_saved(opener, label, field, shown_in, shown, emu, guild, bot, cog,
                                                        unwritable):
    cfg = cog.get_guild_config(guild.id)
    cfg.enabled = True  # so that Toggle Status switches off, without a first backup
    view, msg = await open_panel(emu, guild, bot, opener)
    press = await emu.as_user(guild.users['admin']).press_button(msg, label=label)
    await emu.settle()
    assert [(m.content, m.ephemeral) for m in answers(emu, press)] == [(unwritable, True)]
    assert getattr(cfg, field) is False
    # The panel shows the change that is in effect.
    assert shown in fields(current(emu, msg['id'])['embeds'][0])[shown_in]


async def test_punishment_form_says_when_the_change_was_not_saved(emu, guild, bot, cog, unwritable):
    view, msg = await open_panel(emu, guild, bot, 'setuppanel')
    admin = emu.as_user(guild.users['admin'])
    await admin.press_button(msg, label='Set Punishment')
    await emu.settle()
    submit = await admin.submit_modal(['ban'])
    await emu.settle()
    assert [(m.content, m.ephemeral) for m in answers(emu, submit)] == [(unwritable, True)]
    assert cog.get_guild_config(guild.id).punishment == 'ban'
    assert fields(current(emu, msg['id'])['embeds'][0])['Punishment'] == '🔨 Ban'


async def test_whitelist_dialog_says_when_the_change_was_not_saved(emu, guild, bot, cog, unwritable):
    cog.get_guild_config(guild.id).whitelist = []
    view, msg = await open_panel(emu, guild, bot, 'setuppanel')
    await emu.as_user(guild.users['admin']).press_button(msg, label='Manage Whitelist')
    await emu.settle()
    sent = await say(emu, guild, f"add <@{guild.users['alice']}>")
    assert [m.content for m in sent] == [unwritable]
    assert cog.get_guild_config(guild.id).whitelist == [guild.users['alice']]
    await say(emu, guild, 'done')


async def test_unquarantine_says_when_the_release_was_not_saved(emu, guild, bot, cog, data_dir, logs):
    qrole, mod = await quarantine_mod(emu, guild, cog)
    path = data_dir / 'config' / 'quarantined_users.json'
    if path.exists():
        path.unlink()
    path.mkdir()
    error = f"[Errno 21] Is a directory: '{path}'"
    sent = await say(emu, guild, f'.antinuke unquarantine <@{mod}>')
    replies = [m for m in sent if m.channel_id == guild.channels['general']]
    assert [(m.content, m.embeds) for m in replies] == [
        (f'{WARN} The change is in effect until the bot restarts, but it could not be saved: {error}', [])]
    assert ('ERROR', f'Error saving quarantined users data: {error}') in logs
    # The release holds all the same, and the moderators still hear of it.
    assert role_ids(emu, guild, mod) == [guild.roles['Moderator']]
    assert cog.quarantined_users[guild.id] == {}
    [alert] = [m for m in sent if m.channel_id == guild.channels['mod-log']]
    assert alert.embeds[0]['title'] == f'{FIRE} User Unquarantined'
    assert await cog.save_quarantined_users() is False
    path.rmdir()
    assert await cog.save_quarantined_users() is True
    assert json.loads(path.read_text()) == {str(guild.id): {}}


# --- backups -------------------------------------------------------------------------------

async def test_backups_of_one_guild_take_turns(emu, guild, bot, cog, logs):
    """The sweep's first backup and a backup asked for meanwhile: the second waits, and says so."""
    cfg = cog.get_guild_config(guild.id)
    cfg.enabled, cfg.backups_enabled = True, True
    sweep = asyncio.create_task(cog.backup_servers())
    await asyncio.sleep(0)
    answered = await asyncio.gather(cog.create_backup(bot.get_guild(guild.id)), sweep)
    assert answered[0][0] is True
    name = 'Test Community'
    tags = {f'Creating backup for guild {name} ({guild.id})': 'start',
            f'Backup for guild {name} ({guild.id}) waits for the backup already running': 'wait'}
    runs = [tags.get(m, 'end' if m.startswith(f'Backup for {name} completed') else None) for _, m in logs]
    assert [t for t in runs if t] == ['start', 'wait', 'end', 'start', 'end']
