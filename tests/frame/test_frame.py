"""The extension frame: loading and unloading through discord.py, the registrations discord.py
reads, construction, lifecycle and the periodic save."""

import asyncio
import json
import datetime
import subprocess
import sys
import types
import typing
from decimal import Decimal
from fractions import Fraction

import discord
import pytest
from discord.ext import commands

from frame_support import EXT, make_bot
from qm_antinuke.antinuke import AntiNukeConfig

COMMANDS = [
    ("antinuke", "Main command group for AntiNuke system"),
    ("antinuke help", "Show detailed help for AntiNuke commands"),
    ("antinuke enable", "Enable AntiNuke protection for this server"),
    ("antinuke disable", "Disable AntiNuke protection for this server"),
    ("antinuke status", "Show detailed AntiNuke status and configuration"),
    ("antinuke log", "Set the log channel for AntiNuke alerts"),
    ("antinuke punishment", "Set the punishment type for AntiNuke violations"),
    ("antinuke whitelist", "Manage the AntiNuke whitelist"),
    ("antinuke whitelist add", "Add a user to the AntiNuke whitelist"),
    ("antinuke whitelist remove", "Remove a user from the AntiNuke whitelist"),
    ("antinuke whitelist list", "List all users in the AntiNuke whitelist"),
    ("antinuke backup", "Manage server backups for AntiNuke protection"),
    ("antinuke backup toggle", "Enable or disable automatic backups"),
    ("antinuke backup create", "Create a new server backup"),
    ("antinuke backup restore", "Restore server from a backup"),
    ("antinuke backup interval", "Set the automatic backup interval in hours"),
    ("antinuke quarantine", "Set or view the quarantine role for AntiNuke"),
    ("antinuke unquarantine", "Remove a user from quarantine and restore their roles"),
    ("antinuke config", "Configure AntiNuke protection settings"),
    ("antinuke config monitors", "Configure what actions AntiNuke should monitor"),
    ("antinuke config recovery", "Configure recovery options for AntiNuke"),
    ("antinuke thresholds", "Configure action thresholds for AntiNuke triggers"),
    ("antinuke recover", "Attempt to recover from recent changes using latest backup"),
]

LISTENERS = [
    "on_message", "on_guild_channel_create", "on_guild_channel_delete", "on_guild_role_create",
    "on_guild_role_delete", "on_member_ban", "on_member_unban", "on_member_remove", "on_member_join",
    "on_webhooks_update", "on_guild_role_update", "on_guild_channel_update",
    "on_guild_integrations_update", "on_guild_update", "on_member_update", "on_invite_create",
    "on_guild_remove",
]

# The structural monitors' documentation lines.
LISTENER_DOCS = {
    "on_guild_channel_create": "Monitor channel creation for AntiNuke detection",
    "on_guild_channel_delete": "Monitor channel deletion for AntiNuke detection",
    "on_guild_role_create": "Monitor role creation for AntiNuke detection",
    "on_guild_role_delete": "Monitor role deletion for AntiNuke detection",
    "on_member_ban": "Monitor member bans for AntiNuke detection",
    "on_member_remove": "Monitor member kicks for AntiNuke detection",
    "on_member_join": "Monitor bot additions for AntiNuke detection",
    "on_webhooks_update": "Monitor webhook creation for AntiNuke detection",
    "on_guild_channel_update": "Monitor channel permission changes for AntiNuke detection",
    "on_guild_integrations_update": "Monitor integration updates for AntiNuke detection",
}


async def test_load_registers_everything_and_unload_removes_it(bot, data_dir, logs):
    await bot.load_extension(EXT)
    cog = bot.get_cog("AntiNuke")
    assert logs.messages("INFO") == [
        "Enhanced AntiNuke system initialized - waiting for cog load...",
        "AntiNuke cog loaded - waiting for bot to be ready...",
        "AntiNuke cog loaded successfully",
    ]
    assert cog.description == (
        "Enhanced AntiNuke system with Redis caching, compressed backups, and intelligent recovery"
    )
    assert [name for name, _ in cog.get_listeners()] == LISTENERS
    for name in LISTENERS:
        assert len(bot.extra_events[name]) == 1
    assert {name: getattr(type(cog), name).__doc__ for name in LISTENER_DOCS} == LISTENER_DOCS
    registered = {c.qualified_name: c for c in bot.walk_commands() if c.cog is cog}
    assert sorted(registered) == sorted(n for n, _ in COMMANDS)
    for name, help_text in COMMANDS:
        assert registered[name].help == help_text
        assert registered[name].module == EXT
    groups = [n for n, c in registered.items() if isinstance(c, commands.Group)]
    assert sorted(groups) == ["antinuke", "antinuke backup", "antinuke config", "antinuke whitelist"]
    assert all(registered[g].invoke_without_command for g in groups)

    # Converters come from the real annotations.
    def annotation(cmd, param):
        return registered[cmd].clean_params[param].annotation

    # A plain type with a default of None: a word that does not convert is refused, where
    # Optional[...] would skip it and run the command as if nothing was given.
    for cmd, param, cls in (("antinuke log", "channel", discord.TextChannel), ("antinuke backup interval", "hours", int),
                            ("antinuke quarantine", "role", discord.Role), ("antinuke punishment", "punishment_type", str)):
        assert annotation(cmd, param) is cls
        assert registered[cmd].clean_params[param].default is None
    assert annotation("antinuke whitelist remove", "user") == typing.Union[discord.Member, int]
    assert annotation("antinuke whitelist add", "user") is discord.Member

    cog.get_guild_config(11).enabled = True
    await bot.unload_extension(EXT)
    assert bot.get_cog("AntiNuke") is None
    assert not [c for c in bot.walk_commands() if c.module == EXT]
    assert all(not bot.extra_events.get(name) for name in LISTENERS)
    assert (data_dir / "config" / "11_config.json").read_text().startswith('{\n    "enabled": true,')


async def test_commands_require_administrator(bot, cog):
    ctx = types.SimpleNamespace(guild=object(), permissions=discord.Permissions.none(), bot=bot)
    for cmd in cog.walk_commands():
        check = cmd.checks[0]
        with pytest.raises(commands.MissingPermissions):
            check(ctx)
    admin = types.SimpleNamespace(guild=object(), permissions=discord.Permissions(administrator=True), bot=bot)
    assert all(cmd.checks[0](admin) for cmd in cog.walk_commands())


async def test_construction(tmp_path, monkeypatch, logs):
    from qm_antinuke.antinuke import AntiNuke

    monkeypatch.chdir(tmp_path)
    # Unset: under qm_antinuke_data in the working directory; empty: the working directory.
    monkeypatch.delenv("QM_ANTINUKE_DIR", raising=False)
    AntiNuke(make_bot())
    assert all((tmp_path / "qm_antinuke_data" / d).is_dir() for d in ("config", "backups", "cache"))
    monkeypatch.setenv("QM_ANTINUKE_DIR", "")
    cog = AntiNuke(make_bot())
    assert all((tmp_path / d).is_dir() for d in ("config", "backups", "cache"))
    assert cog.APP_ID is None and cog.guild_configs == {} and cog.recent_actions == {}

    # A file where a directory must be fails construction.
    monkeypatch.setenv("QM_ANTINUKE_DIR", str(tmp_path / "x"))
    (tmp_path / "x").mkdir()
    (tmp_path / "x" / "backups").write_text("")
    with pytest.raises(FileExistsError):
        AntiNuke(make_bot())


def backup_message(message_id):
    """A plain message in a text channel of guild 1, which takes a snapshot when backups are on."""
    channel = discord.TextChannel.__new__(discord.TextChannel)
    channel.id = 70
    author = types.SimpleNamespace(id=7, bot=False, display_name="a", display_avatar=types.SimpleNamespace(url="u"))
    return types.SimpleNamespace(
        id=message_id, author=author, guild=types.SimpleNamespace(id=1), channel=channel, webhook_id=None,
        reference=None, content=f"m{message_id}", mentions=[], role_mentions=[], mention_everyone=False,
        attachments=[], embeds=[], created_at=datetime.datetime.now(datetime.timezone.utc))


def unusable_data_dir(cog, monkeypatch, tmp_path):
    (tmp_path / "a file").write_text("")
    monkeypatch.setenv("QM_ANTINUKE_DIR", str(tmp_path / "a file"))


# Each step of the constructor that can fail on ordinary input; the host's loads run once the
# new state is reachable through the cog (they fill guild_configs before they raise).
FAILING_STEPS = {
    "data directory unusable": unusable_data_dir,
    "host load_all_configs raising": lambda cog, monkeypatch, tmp_path: setattr(cog, "failing", "load_all_configs"),
    "host load_quarantined_users raising": lambda cog, monkeypatch, tmp_path: setattr(cog, "failing",
                                                                                 "load_quarantined_users"),
}


class FailingHost:
    """A host's cog whose own loads raise when told to, after they reached the state."""

    failing = None

    def load_all_configs(self):
        super().load_all_configs()
        self.guild_configs[2] = AntiNukeConfig()
        if self.failing == "load_all_configs":
            raise OSError("the host's store is down")

    def load_quarantined_users(self):
        super().load_quarantined_users()
        self.quarantined_users[2] = {}
        if self.failing == "load_quarantined_users":
            raise OSError("the host's store is down")


@pytest.mark.parametrize("again", [False, True], ids=["first __init__", "second __init__"])
@pytest.mark.parametrize("step", FAILING_STEPS)
async def test_a_constructor_failing_at_any_step_leaves_no_half_built_state(data_dir, tmp_path, monkeypatch, step,
                                                                           again):
    """A host that catches the constructor's error and goes on: the cog holds the state it had
    (a working one after a first __init__; none at all, which reads as AttributeError, before),
    never one half built, and messages with backups on are handled or refused plainly."""
    from qm_antinuke.antinuke import AntiNuke

    Host = type("HostAntiNuke", (FailingHost, AntiNuke), {})
    bot = make_bot()
    cog = Host.__new__(Host)
    if again:
        cog.__init__(bot)
        cfg = cog.get_guild_config(1)
        cfg.enabled, cfg.backups_enabled = True, True
        cache, limiter = cog.redis_cache, cog.rate_limiter
    FAILING_STEPS[step](cog, monkeypatch, tmp_path)
    with pytest.raises(OSError):
        cog.__init__(make_bot())

    if not again:
        for name in ("redis_cache", "rate_limiter", "guild_configs", "config_dir"):
            with pytest.raises(AttributeError, match="has no state"):
                getattr(cog, name)
        with pytest.raises(AttributeError, match="has no state"):
            await cog.on_message(backup_message(1))
        return
    assert cog.bot is bot and cog.redis_cache is cache and cog.rate_limiter is limiter
    assert list(cog.guild_configs) == [2, 1] and cog.guild_configs[1] is cfg and cog.quarantined_users == {2: {}}
    for message_id in (1, 2, 3):
        await cog.on_message(backup_message(message_id))
    for _ in range(5):
        await asyncio.sleep(0)  # any snapshot task started ends
    assert [snap["content"] for snap in cog.message_cache[70]] == ["m3", "m2", "m1"]


async def test_bot_id_joins_loaded_whitelists(data_dir, logs):
    from qm_antinuke.antinuke import AntiNuke

    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "1_config.json").write_text('{"whitelist": [999]}')
    (cfg / "2_config.json").write_text('{"whitelist": [5]}')
    bot = make_bot()
    bot._connection.user = types.SimpleNamespace(id=999)
    cog = AntiNuke(bot)
    assert cog.APP_ID == 999
    assert cog.get_guild_config(1).whitelist == [999]
    assert cog.get_guild_config(2).whitelist == [5, 999]
    assert cog.get_guild_config(3).whitelist == []  # made later: no bot id
    assert "Added bot to whitelist for guild 2" in logs.messages("INFO")
    assert "Added bot to whitelist for guild 1" not in logs.messages("INFO")
    # Nothing written until the next save.
    assert (cfg / "2_config.json").read_text() == '{"whitelist": [5]}'


def host_cog_class(how, methods):
    """AntiNuke as a host replaces some of its methods: in a subclass, or as wrappers set on the
    instance before the constructor runs."""
    from qm_antinuke.antinuke import AntiNuke

    if how == "subclass":
        return type("HostAntiNuke", (AntiNuke,), dict(methods))

    def __init__(self, bot):
        for name, method in methods.items():
            setattr(self, name, types.MethodType(method, self))
        AntiNuke.__init__(self, bot)

    return type("HostAntiNuke", (AntiNuke,), {"__init__": __init__})


@pytest.mark.parametrize("how", ["subclass", "instance"])
async def test_the_cog_loads_and_saves_its_stores_through_its_own_methods(bot, data_dir, logs, how):
    """A host keeping its settings and records elsewhere replaces the cog's loads and saves; the
    constructor, get_guild_config, save_configs and the unload call the host's methods."""
    from qm_antinuke.antinuke import AntiNukeConfig

    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "1_config.json").write_text('{"enabled": true}')
    quarantine = '{"1": {"2": {"roles": [3], "timestamp": "t"}}}'
    (cfg / "quarantined_users.json").write_text(quarantine)
    calls = []

    def note(name, answer=None):
        def method(self, *args):
            calls.append((name, *args))
            return answer
        return method

    Host = host_cog_class(how, {"load_all_configs": note("load_all_configs"),
                                "load_quarantined_users": note("load_quarantined_users")})
    cog = Host(bot)
    assert calls == [("load_all_configs",), ("load_quarantined_users",)]
    assert cog.guild_configs == {} and cog.quarantined_users == {}

    calls.clear()
    record = AntiNukeConfig.from_dict({"punishment": "ban"})

    async def save_quarantined_users(self):
        calls.append(("save_quarantined_users",))
        return True

    Host = host_cog_class(how, {"load_config": note("load_config", record), "save_all_configs": note("save_all_configs"),
                                "save_quarantined_users": save_quarantined_users})
    cog = Host(bot)
    # The cog's own load_all_configs reads each file found through the host's load_config.
    assert calls == [("load_config", 1)] and cog.guild_configs[1] is record
    assert cog.get_guild_config(2) is record and cog.get_guild_config(2) is record
    assert calls == [("load_config", 1), ("load_config", 2)]
    await bot.add_cog(cog)
    calls.clear()
    await cog.save_configs()
    assert calls == [("save_quarantined_users",)]
    assert (cfg / "quarantined_users.json").read_text() == quarantine
    (cfg / "1_config.json").unlink()
    await bot.remove_cog(cog.qualified_name)
    assert calls == [("save_quarantined_users",), ("save_all_configs",)]
    assert not (cfg / "1_config.json").exists()

    # What the host's load_config answers must be a record, as get_guild_config's must.
    Host = host_cog_class(how, {"load_config": note("load_config", {"enabled": True})})
    (cfg / "1_config.json").write_text("{}")
    cog = Host(bot)
    assert f"Error loading config from {cfg / '1_config.json'}: load_config() must answer an AntiNukeConfig, not dict" in (
        logs.messages("ERROR"))
    assert cog.guild_configs == {}
    with pytest.raises(TypeError, match=r"^load_config\(\) must answer an AntiNukeConfig, not dict$"):
        cog.get_guild_config(1)


async def test_tasks_start_once_and_save_run(bot, data_dir, logs):
    await bot._async_setup_hook()  # what login does first; the bot never connects
    await bot.load_extension(EXT)
    cog = bot.get_cog("AntiNuke")
    logs.clear()
    # The before-loop hook waits for a ready bot; this one never connects.
    await cog.start_antinuke_tasks()
    await cog.start_antinuke_tasks()
    assert logs.messages() == [
        "Starting AntiNuke task loops from on_ready...",
        "Backup servers task started",
        "Clear old actions task started",
        "Save configs task started",
        "All AntiNuke task loops started successfully",
        "Starting AntiNuke task loops from on_ready...",
        "All AntiNuke task loops started successfully",
    ]
    assert cog.save_configs.is_running()

    cog.get_guild_config(7)
    logs.clear()
    await cog.save_configs()  # one run
    assert (data_dir / "config" / "7_config.json").exists()
    assert (data_dir / "config" / "quarantined_users.json").read_text() == "{}"
    assert logs.messages() == ["Saved quarantined users data"]
    await bot.unload_extension(EXT)
    await asyncio.sleep(0)  # the cancelled task ends at its next step
    assert not cog.save_configs.is_running()


async def test_an_unloaded_cog_kept_by_the_host_writes_and_starts_nothing(bot, data_dir, logs):
    # A host that kept the cog object from before a reload and asks it for a save, an unload or
    # its loops: the files are the live cog's, and so are the loops.
    await bot._async_setup_hook()
    await bot.load_extension(EXT)
    old = bot.get_cog("AntiNuke")
    await old.start_antinuke_tasks()
    old.get_guild_config(7).punishment = "ban"
    await bot.reload_extension(EXT)
    live = bot.get_cog("AntiNuke")
    live.get_guild_config(7).punishment = "kick"
    assert await live.save_config(7) is True
    path = data_dir / "config" / "7_config.json"
    written = path.read_text()
    await asyncio.sleep(0)  # the cancelled loops end at their next step
    logs.clear()
    old.save_all_configs()
    assert old.cog_unload() is None
    await old.start_antinuke_tasks()
    await asyncio.sleep(0)
    assert path.read_text() == written and json.loads(written)["punishment"] == "kick"
    assert not any(loop.is_running() for loop in (old.backup_servers, old.clear_old_actions, old.save_configs))
    assert logs.messages() == [
        "Error saving config for guild 7: the extension was unloaded",
        "Starting AntiNuke task loops from on_ready...",
        "Failed to start AntiNuke task loops: the extension was unloaded",
    ]
    # The next start reads the live cog's settings.
    await bot.reload_extension(EXT)
    assert bot.get_cog("AntiNuke").get_guild_config(7).punishment == "kick"


class Seven:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "value, guild_id",
    [(7, 7), (True, 1), (7.0, 7), (7.9, 7), (Seven(), 7), (Decimal("7"), 7), (Fraction(15, 2), 7), (-7.5, -7)],
)
async def test_id_arguments_are_numbers_turned_into_integers(cog, data_dir, value, guild_id):
    # As int() turns them, for a plain method and for a coroutine method alike.
    cog.get_guild_config(value)
    assert list(cog.guild_configs) == [guild_id]
    assert await cog.save_config(value) is True
    assert (data_dir / "config" / f"{guild_id}_config.json").exists()
    backup = data_dir / "backups" / f"backup_{guild_id}.json"
    backup.write_text("{}")
    assert await cog.get_latest_backup(value) == backup


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("7", TypeError, r"^get_guild_config\(\): guild_id must be an integer or a number, not str$"),
        (None, TypeError, r"^get_guild_config\(\): guild_id must be an integer or a number, not NoneType$"),
        (1j, TypeError, "guild_id must be an integer"),
        (float("nan"), ValueError, "^cannot convert float NaN to integer$"),
        (float("inf"), OverflowError, "^cannot convert float infinity to integer$"),
        (Decimal("nan"), ValueError, "NaN"),
        (2**63, OverflowError, r"^get_guild_config\(\): guild_id is out of range$"),
    ],
)
def test_other_id_arguments_are_refused_when_called(cog, value, error, message):
    with pytest.raises(error, match=message):
        cog.get_guild_config(value)
    # A coroutine method refuses at the call: no coroutine is made, none is left unawaited.
    with pytest.raises(error, match=message.replace("get_guild_config", "save_config")):
        cog.save_config(value)
    assert list(cog.guild_configs) == []


# Every other method that takes an id, and the cache's: each refuses one that int() does not take
# when it is called, with the same TypeError.
ID_TAKERS = {
    "get_latest_backup": lambda cog, v: cog.get_latest_backup(v),
    "restore_channel_messages": lambda cog, v: cog.restore_channel_messages(object(), v),
    "set_guild_cache": lambda cog, v: cog.redis_cache.set_guild_cache(v, {}),
    "get_guild_cache": lambda cog, v: cog.redis_cache.get_guild_cache(v),
    "cache_channel_messages": lambda cog, v: cog.redis_cache.cache_channel_messages(v, []),
    "get_cached_messages": lambda cog, v: cog.redis_cache.get_cached_messages(v),
    "set_malicious_user": lambda cog, v: cog.redis_cache.set_malicious_user(1, v, []),
}


@pytest.mark.parametrize("value", ["5", None])
@pytest.mark.parametrize("method", ID_TAKERS)
def test_other_methods_refuse_id_arguments_when_called(cog, method, value):
    with pytest.raises(TypeError, match=rf"^{method}\(\): \w+ must be an integer or a number, not {type(value).__name__}$"):
        ID_TAKERS[method](cog, value)


def test_other_arguments_of_the_wrong_type_are_refused_when_called(cog):
    with pytest.raises(TypeError, match=r"^record_action\(\): action_type must be a str, not int$"):
        cog.record_action(1, 2, 3)
    for actions in (None, ("Deleted malicious channel: x",)):
        with pytest.raises(TypeError, match=r"^send_owner_alert\(\): recovery_actions must be a list, not "):
            cog.send_owner_alert(object(), object(), actions)
    guild = types.SimpleNamespace(id=5)
    with pytest.raises(TypeError, match=r"^log_action\(\): title must be a str, not int$"):
        cog.log_action(guild, 1, "d")
    with pytest.raises(TypeError, match=r"^log_action\(\): description must be a str, not bytes$"):
        cog.log_action(guild, "t", b"d")
    with pytest.raises(TypeError, match=r"^log_action\(\): fields must be a list or None, not str$"):
        cog.log_action(guild, "t", "d", fields="not a list")


async def test_log_action_takes_any_text(cog):
    # A lone surrogate is a str like any other (shown as U+FFFD when posted); without a log
    # channel nothing is posted.
    assert await cog.log_action(types.SimpleNamespace(id=5), "t\ud800", "d\udfff") is None


LOGGER_PROBE = """
import logging
logger = logging.getLogger("qm_antinuke")
logger.setLevel(logging.WARNING)
logger.propagate = False
if {preset}:
    logger.addHandler(logging.StreamHandler())
before = list(logger.handlers)
import qm_antinuke.antinuke
after = logger.handlers
print([type(h).__name__ for h in after], after[: len(before)] == before, logger.level, logger.propagate)
"""


@pytest.mark.parametrize(
    "preset, expected",
    [(False, "['NullHandler'] True 30 False"), (True, "['StreamHandler'] True 30 False")],
)
def test_logger_gets_a_null_handler_only_when_it_has_none(preset, expected):
    out = subprocess.run(
        [sys.executable, "-c", LOGGER_PROBE.format(preset=preset)], capture_output=True, text=True, check=True
    )
    assert out.stdout.strip() == expected
