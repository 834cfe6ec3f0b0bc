"""The frame on a connected bot: commands refuse members without administrator, and
unloading writes every guild's settings."""

import asyncio
import json

import pytest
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


# --- work in flight across a reload ----------------------------------------------------------

UNCACHED_CAROL = dict(__import__("tests.integration.harness", fromlist=["DEFAULT_GUILD"]).DEFAULT_GUILD,
                      uncached=["carol"])


def quarantine_file(data_dir):
    path = data_dir / "config" / "quarantined_users.json"
    return json.loads(path.read_text()) if path.exists() else {}


async def quarantine_for_release(guild, cog, user):
    """`user` holds only the quarantine role (Member), with a saved record of Moderator."""
    cog.get_guild_config(guild.id).quarantine_role_id = guild.roles["Member"]
    cog.quarantined_users = {guild.id: {user: {"roles": [guild.roles["Moderator"]], "timestamp": "2026-01-01T00:00:00"}}}
    assert await cog.save_quarantined_users() is True


def settings_write(fn, data=b"", *args, **kwargs):
    """The write of a settings file among the writes handed to threads."""
    return isinstance(data, bytes) and b'"monitor_bots"' in data


def whitelisted(cog, guild, data_dir, name):
    """Whether the member is whitelisted: in the cog's record, in the file."""
    on_disk = json.loads((data_dir / "config" / f"{guild.id}_config.json").read_text())
    user = guild.users[name]
    return user in cog.get_guild_config(guild.id).whitelist, user in on_disk["whitelist"]


def recorded(cog, guild, data_dir, name):
    """Whether the member has a quarantine record: in the cog's table, in the file."""
    user = guild.users[name]
    return user in cog.quarantined_users.get(guild.id, {}), str(user) in quarantine_file(data_dir).get(str(guild.id), {})


# (what is held while the extension is reloaded or unloaded, the set-up, what the admin types,
# what is read of a cog and its file, its value once the change was made, and the confirmation).
# The held requests are those a command makes before its write: the member converter asking
# for an uncached member, the release giving a role back; for the dialog, the file's write.
IN_FLIGHT = {
    "whitelist add": ("query_members", None, ".antinuke whitelist add {carol}",
                      lambda c, g, d: whitelisted(c, g, d, "carol"), True, "has been added to the whitelist"),
    "whitelist remove": ("query_members", "whitelist carol", ".antinuke whitelist remove {carol}",
                         lambda c, g, d: whitelisted(c, g, d, "carol"), False, "has been removed from the whitelist"),
    "unquarantine cached": ("edit_member", "quarantine mod", ".antinuke unquarantine {mod}",
                            lambda c, g, d: recorded(c, g, d, "mod"), False, "has been removed from quarantine"),
    "unquarantine uncached": ("query_members", "quarantine carol", ".antinuke unquarantine {carol}",
                              lambda c, g, d: recorded(c, g, d, "carol"), False, "has been removed from quarantine"),
    "whitelist dialog": ("to_thread", "dialog", "add {alice}",
                         lambda c, g, d: whitelisted(c, g, d, "alice"), True, "to the whitelist."),
}


@pytest.mark.parametrize("guild_spec", [UNCACHED_CAROL])
@pytest.mark.parametrize("reload", [True, False], ids=["reloaded", "unloaded"])
@pytest.mark.parametrize("case", sorted(IN_FLIGHT))
async def test_a_change_in_flight_at_a_reload_lands_on_the_live_cog(emu, guild, bot, data_dir, monkeypatch, case,
                                                                     reload):
    """A command finishing on the unloaded cog makes its one change on the cog loaded in its place,
    and in that cog's file. With no cog loaded, a release's record goes from the file (its roles
    are back); any other change is not kept, and the admin is told so."""
    import discord

    from tests.integration.commands_support import WARN
    from tests.integration.harness import pause_call, unload_around
    from tests.integration.test_views_support import open_panel

    held, setup, text, read, changed, confirmation = IN_FLIGHT[case]
    cog = bot.get_cog("AntiNuke")  # not the fixture, which would hold it
    general = guild.channels["general"]
    admin = emu.as_user(guild.users["admin"])
    if setup == "whitelist carol":
        cog.get_guild_config(guild.id).whitelist.append(guild.users["carol"])
    elif setup in ("quarantine mod", "quarantine carol"):
        name = setup.split()[1]
        if name == "mod":
            owner = emu.as_user(guild.users["owner"])
            await owner.remove_role(guild.users["mod"], guild.roles["Moderator"])
            await owner.add_role(guild.users["mod"], guild.roles["Member"])
        await quarantine_for_release(guild, cog, guild.users[name])
    elif setup == "dialog":
        _, setup_msg = await open_panel(emu, guild, bot, "setuppanel")
        await admin.press_button(setup_msg, label="Manage Whitelist")
    await emu.settle()

    if held == "to_thread":
        pause = pause_call(monkeypatch, asyncio, "to_thread", when=settings_write)
    elif held == "query_members":
        pause = pause_call(monkeypatch, discord.Guild, "query_members")
    else:
        pause = pause_call(monkeypatch, bot.http, held)
    ids = {n: f"<@{u}>" if setup == "dialog" else u for n, u in guild.users.items()}
    before = len(emu.sent_messages)
    sending = asyncio.create_task(admin.send_message(general, text.format(**ids)))
    await asyncio.wait_for(pause.reached.wait(), 10)
    unloading = bot.reload_extension if reload else bot.unload_extension
    await unload_around(unloading("qm_antinuke.antinuke"), pause, held == "to_thread")
    await sending
    await emu.settle()

    sent = emu.sent_messages[before:]
    told = [m.content or "" for m in sent] + [e.get("description") or "" for m in sent for e in m.embeds or []]
    confirmed = any(confirmation in t for t in told)
    if reload:
        live = bot.get_cog("AntiNuke")
        assert live is not cog and read(live, guild, data_dir) == (changed, changed)
        assert confirmed, told
    elif case == "whitelist dialog" or case.startswith("unquarantine"):
        # Written before the unload, or made in the file: the next cog reads it.
        assert read(cog, guild, data_dir)[1] == changed and confirmed, told
        assert not any(t.startswith(f"{WARN} This change was not kept") for t in told), told
    else:
        # No cog took it: the file is as the unload left it, and the admin hears so.
        assert read(cog, guild, data_dir)[1] == (not changed) and not confirmed, told
        assert any(t.startswith(f"{WARN} This change was not kept") for t in told), told


# --- a change made before a reload never lands over a later one ------------------------------

async def toggle_bot_monitoring(emu, guild, bot):
    from tests.integration.test_views_support import open_panel
    _, msg = await open_panel(emu, guild, bot, "panel monitors")
    await emu.as_user(guild.users["admin"]).press_button(msg, label="Toggle Bot Monitoring")


async def command(emu, guild, text):
    await emu.as_user(guild.users["admin"]).send_message(guild.channels["general"], text.format(**guild.users))


async def quarantine_again(emu, guild, bot, live):
    cfg = live.get_guild_config(guild.id)
    cfg.punishment, cfg.auto_recover = "quarantine", False
    assert await live.apply_punishment(bot.get_guild(guild.id), bot.get_guild(guild.id).get_member(guild.users["mod"]))


def bot_monitoring(cog, guild, data_dir):
    on_disk = json.loads((data_dir / "config" / f"{guild.id}_config.json").read_text())
    return cog.get_guild_config(guild.id).monitor_bots, on_disk["monitor_bots"]


def quarantined_mod(cog, guild, data_dir, emu):
    """mod's record (cog, file), and whether mod holds the quarantine role alone."""
    holds = emu.guild(guild.id).members[guild.users["mod"]]["roles"]
    return recorded(cog, guild, data_dir, "mod") + (holds == [str(cog.get_guild_config(guild.id).quarantine_role_id)],)


# (the set-up, what admin 1 does on the cog loaded first, the save of it whose answer is held
# after its write landed (a slow disk), what admin 2 does on the cog loaded in its place before
# that answer, what is read of the live cog and its file, and its value: admin 2's change)
STALE = {
    "toggle": (lambda cog, guild: setattr(cog.get_guild_config(guild.id), "monitor_bots", False),
               lambda emu, guild, bot: toggle_bot_monitoring(emu, guild, bot), "save_config",
               lambda emu, guild, bot, live: toggle_bot_monitoring(emu, guild, bot),
               lambda c, g, d, e: bot_monitoring(c, g, d), (False, False)),
    "whitelist add, then remove": (
        lambda cog, guild: None,
        lambda emu, guild, bot: command(emu, guild, ".antinuke whitelist add <@{alice}>"), "save_config",
        lambda emu, guild, bot, live: command(emu, guild, ".antinuke whitelist remove <@{alice}>"),
        lambda c, g, d, e: whitelisted(c, g, d, "alice"), (False, False)),
    "unquarantine, then quarantine again": (
        "quarantine mod",
        lambda emu, guild, bot: command(emu, guild, ".antinuke unquarantine <@{mod}>"), "save_quarantined_users",
        quarantine_again, quarantined_mod, (True, True, True)),
}


def hold_answer(monkeypatch, bot, cog, name):
    """Holds the first answer of the cog's coroutine method `name`, once it was made, until
    bot.dispatch("answer_released"): a wait of the bot's, which the emulator counts as idle."""
    original, first, reached = getattr(cog, name), [True], asyncio.Event()

    async def held(*args, **kwargs):
        answer = await original(*args, **kwargs)
        if first[0]:
            first[0] = False
            reached.set()
            await bot.wait_for("answer_released")
        return answer

    monkeypatch.setattr(cog, name, held)
    return reached


@pytest.mark.parametrize("case", list(STALE))
async def test_a_change_made_before_a_reload_is_not_made_again_over_a_later_one(emu, guild, bot, data_dir, monkeypatch,
                                                                                case):
    """Admin 1's change was written before the reload, so the cog loaded next read it; when its
    save answers at last, admin 2's later change of the same setting or record stands."""
    setup, first, held, second, read, expected = STALE[case]
    cog = bot.get_cog("AntiNuke")
    if setup == "quarantine mod":
        owner = emu.as_user(guild.users["owner"])
        await owner.remove_role(guild.users["mod"], guild.roles["Moderator"])
        await owner.add_role(guild.users["mod"], guild.roles["Member"])
        await quarantine_for_release(guild, cog, guild.users["mod"])
    else:
        setup(cog, guild)
    await emu.settle()
    reached = hold_answer(monkeypatch, bot, cog, held)
    started = asyncio.create_task(first(emu, guild, bot))
    await asyncio.wait_for(reached.wait(), 10)
    await bot.reload_extension("qm_antinuke.antinuke")
    live = bot.get_cog("AntiNuke")
    await second(emu, guild, bot, live)
    await emu.settle()
    assert read(live, guild, data_dir, emu) == expected
    bot.dispatch("answer_released")
    await started
    await emu.settle()
    assert read(live, guild, data_dir, emu) == expected
