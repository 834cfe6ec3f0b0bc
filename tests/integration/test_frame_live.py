"""The frame on a connected bot: commands refuse members without administrator, and
unloading writes every guild's settings."""

import asyncio
import json

from discord.ext import commands


async def test_member_without_administrator_gets_missing_permissions(emu, guild, bot, cog):
    errors = []

    async def on_command_error(ctx, error):
        errors.append((ctx.command.qualified_name, type(error)))

    bot.add_listener(on_command_error, "on_command_error")
    alice = emu.as_user(guild.users["alice"])
    for text in (".antinuke", ".antinuke status", ".antinuke whitelist remove 123", ".antinuke help"):
        await alice.command(guild.channels["general"], text)
    await emu.settle()
    assert errors == [
        ("antinuke", commands.MissingPermissions),
        ("antinuke status", commands.MissingPermissions),
        ("antinuke whitelist remove", commands.MissingPermissions),
        ("antinuke help", commands.MissingPermissions),
    ]
    assert [m for m in emu.sent_messages if m.kind == "channel"] == []


async def test_unload_writes_every_settings_file(emu, guild, bot, cog, data_dir):
    cog.get_guild_config(guild.id).punishment = "ban"
    cog.get_guild_config(42)
    await bot.unload_extension("qm_antinuke.antinuke")
    await asyncio.sleep(0)
    assert bot.get_cog("AntiNuke") is None
    saved = json.loads((data_dir / "config" / f"{guild.id}_config.json").read_text())
    assert saved["punishment"] == "ban"
    assert (data_dir / "config" / "42_config.json").exists()


def stale_press(emu, user_id, message, label):
    """A press on the buttons as `message` (an earlier copy) showed them: a member whose client
    had not yet redrawn the panel."""
    [button] = [c for row in message['components'] for c in row['components'] if c.get('label') == label]
    return emu.interactions.create(3, user_id, message['channel_id'],
                                   {'custom_id': button['custom_id'], 'component_type': 2}, message=message)


async def test_reload_ends_the_old_cogs_panels_and_waits(emu, guild, bot, data_dir):
    import copy
    import gc
    import weakref

    from tests.integration.commands_support import say
    from tests.integration.test_views_support import answers, buttons, current, install_openers, open_panel

    cog = bot.get_cog("AntiNuke")  # not the fixture, which would hold it
    cog.get_guild_config(guild.id).enabled = True
    admin = emu.as_user(guild.users["admin"])
    general = guild.channels["general"]
    await say(emu, guild, ".antinuke config monitors")
    [panel] = [m for m in emu.messages_to(general) if m.components]
    before_reload = copy.deepcopy(current(emu, panel.message_id))
    await say(emu, guild, ".antinuke disable")  # waits for `confirm`
    setup, setup_msg = await open_panel(emu, guild, bot, "setuppanel")
    await admin.press_button(setup_msg, label="Manage Whitelist")  # waits for `add @user`
    await emu.settle()
    install_openers(bot).clear()  # the test's own list of opened panels
    del setup

    await bot.reload_extension("qm_antinuke.antinuke")
    old, live = weakref.ref(cog), bot.get_cog("AntiNuke")
    del cog
    sent = len(emu.sent_messages)
    press = stale_press(emu, guild.users["admin"], before_reload, "Toggle Mention Monitoring")
    await admin.send_message(general, "confirm")
    await admin.send_message(general, f"add <@{guild.users['alice']}>")
    await emu.settle()

    # Nothing of the old cog answered or changed anything; the live cog and the file agree.
    assert answers(emu, press) == [] and emu.sent_messages[sent:] == []
    on_disk = json.loads((data_dir / "config" / f"{guild.id}_config.json").read_text())
    cfg = live.get_guild_config(guild.id)
    assert (cfg.monitor_mentions, cfg.enabled, guild.users["alice"] in cfg.whitelist) == (True, True, False)
    assert (on_disk["monitor_mentions"], on_disk["enabled"]) == (True, True)
    assert guild.users["alice"] not in on_disk["whitelist"]
    # The closed panels lost their buttons, and nothing holds the old cog any more.
    assert buttons(current(emu, panel.message_id)) == buttons(current(emu, setup_msg["id"])) == []
    gc.collect()
    assert old() is None
