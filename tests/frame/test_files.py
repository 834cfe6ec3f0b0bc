"""Settings and quarantine files: Python-identical JSON, loading rules, unreadable files kept."""

import asyncio
import contextlib
import copy
import gc
import json
import logging
import os
import resource
import signal
import stat
import time
import weakref

import pytest

from frame_support import EXT, make_bot


def new_cog():
    from qm_antinuke.antinuke import AntiNuke

    return AntiNuke(make_bot())


AWKWARD = {
    "enabled": True,
    "log_channel_id": 1234567890123456789,
    "quarantine_role_id": None,
    "whitelist": [9223372036854775807, 18446744073709551615, 1],
    "punishment": "bän 🛡 \"quoted\" \\ \n\t日本",
    "backup_interval": 24,
    "backups_enabled": False,
    "thresholds": {"ban": 2, "é": 1.5, "nested": {"x": [], "y": {}}},
    "monitor_bots": [],
    "monitor_webhooks": {},
    "monitor_integrations": 0,
    "monitor_mentions": True,
    "auto_recover": None,
    "notify_staff": "yes",
}


async def test_settings_file_matches_json_dump(data_dir):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "4242_config.json").write_text(json.dumps({**AWKWARD, "unknown": 1}))
    cog = new_cog()
    await cog.save_config(4242)
    assert (cfg / "4242_config.json").read_text() == json.dumps(AWKWARD, indent=4)

    # Defaults of a guild seen for the first time, and of a partial file.
    cog.get_guild_config(1)
    await cog.save_config(1)
    assert (cfg / "1_config.json").read_text() == json.dumps(cog.get_guild_config(1).to_dict(), indent=4)
    # Never-fetched guilds are not written.
    await cog.save_config(555)
    assert not (cfg / "555_config.json").exists()


async def test_loading_rules(data_dir, logs):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "10_config.json").write_text('{"enabled": true}')
    (cfg / "0123_config.json").write_text('{"enabled": true, "punishment": "ban"}')
    (cfg / "123_config.json").write_text('{"punishment": "ban"}')
    (cfg / "77_old_config.json").write_text('{"enabled": true}')
    (cfg / "abc_config.json").write_text("{}")
    (cfg / "quarantined_users.json").write_text("{}")
    cog = new_cog()
    ten = cog.get_guild_config(10)
    assert ten.enabled is True and ten.punishment == "quarantine"
    assert ten.thresholds["mass_mentions"] == 5 and ten.thresholds["everyone_ping"] == 2
    assert cog.get_guild_config(123).punishment == "ban"
    assert cog.get_guild_config(77).enabled is False  # read from 77_config.json, which is absent
    assert sorted(cog.guild_configs) == [10, 77, 123]
    assert f"Error loading config from {cfg / 'abc_config.json'}: invalid literal for int() with base 10: 'abc'" in (
        logs.messages("ERROR")
    )
    # The same live object every time.
    assert cog.get_guild_config(10) is cog.get_guild_config(10)
    cog.get_guild_config(10).punishment = "kick"
    assert cog.guild_configs[10].punishment == "kick"


@pytest.mark.parametrize("text", ["[1, 2]", "not json", "null"])
async def test_unreadable_settings_are_kept_aside(data_dir, logs, text):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "5_config.json").write_text(text)
    cog = new_cog()
    assert cog.get_guild_config(5).to_dict() == new_cog().get_guild_config(999).to_dict()
    assert any(m.startswith("Error loading AntiNuke config for guild 5: ") for m in logs.messages("ERROR"))
    side = [p for p in cfg.iterdir() if p.name.startswith("5_config.json.unreadable-")]
    assert side and side[0].read_text() == text
    assert not side[0].name.endswith("_config.json")
    await cog.save_config(5)  # replaces the bad file; the side copy stays
    assert side[0].read_text() == text


async def test_a_record_removed_before_its_save_is_written(data_dir, logs):
    # The text is made when the write's turn comes; the record may be gone by then.
    cog = new_cog()
    cog.get_guild_config(5).punishment = "kick"
    await cog.save_config(5)
    path = data_dir / "config" / "5_config.json"
    before = path.read_text()
    cog.get_guild_config(5).punishment = "ban"
    waiting = asyncio.ensure_future(cog.save_config(5))
    await asyncio.sleep(0)  # the save has asked for its write
    del cog.guild_configs[5]
    await waiting
    assert path.read_text() == before
    assert not logs.messages("ERROR")


@pytest.mark.parametrize("asked", ["after the unload", "before the unload"])
async def test_saves_of_an_unloaded_cog_answer_that_nothing_was_written(data_dir, logs, asked):
    # The files belong to the cog loaded in its place: a save the unloaded cog still makes,
    # asked for after the unload or waiting for its turn across it, writes nothing and says so.
    cog = new_cog()
    cog.get_guild_config(5)
    cog.quarantined_users = {1: {2: {"roles": [3]}}}
    assert await cog.save_quarantined_users() is True
    path = data_dir / "config" / "quarantined_users.json"
    logs.clear()
    if asked == "after the unload":
        cog.cog_unload()
        cog.quarantined_users[1][2] = {"roles": [4]}
        answers = await asyncio.gather(cog.save_config(5), cog.save_quarantined_users())
    else:
        cog.quarantined_users[1][2] = {"roles": [4]}
        waiting = asyncio.gather(cog.save_config(5), cog.save_quarantined_users())
        await asyncio.sleep(0)  # both have asked for their writes
        cog.cog_unload()  # writes the table it holds now, once
        path.write_text("{}")
        answers = await waiting
    assert answers == [False, False]
    assert path.read_text() == ("{}" if asked == "before the unload" else json.dumps({"1": {"2": {"roles": [3]}}}, indent=4))
    assert logs.messages("ERROR") == ["Error saving AntiNuke config for guild 5: the extension was unloaded",
                                      "Error saving quarantined users data: the extension was unloaded"]
    assert "Saved quarantined users data" not in logs.messages("INFO")


@pytest.mark.parametrize("store", ["settings", "quarantine"])
async def test_a_save_answers_when_its_drain_task_is_cancelled_before_its_first_step(data_dir, logs, store):
    # A host's shutdown step that cancels every task but its own, while a save is queued, then
    # goes on with the same bot: the queued save still answers, the next one writes, and
    # nothing the writer kept holds the cog.
    cog = new_cog()
    cog.get_guild_config(5)
    cog.quarantined_users = {1: {2: {"roles": [3]}}}
    saves = {"settings": lambda c: c.save_config(5), "quarantine": lambda c: c.save_quarantined_users()}
    running = asyncio.all_tasks()  # the test's own
    waiting = asyncio.ensure_future(saves[store](cog))
    await asyncio.sleep(0)  # the save has started the file's drain task, which has not run a step
    others = asyncio.all_tasks() - running - {waiting}
    assert others
    for task in others:
        task.cancel()
    assert await asyncio.wait_for(waiting, 5) is False
    assert await asyncio.wait_for(saves[store](cog), 5) is True
    name = "5_config.json" if store == "settings" else "quarantined_users.json"
    assert (data_dir / "config" / name).exists()
    ref = weakref.ref(cog)
    del cog, waiting, others
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("then", ["closed, then a save", "closed, then a close",
                                  "stopped, a save of the new cog, closed",
                                  "stopped, a save of the old cog, closed",
                                  "stopped, a reload and a save, closed",
                                  "stopped, a save of the old cog, run again"])
@pytest.mark.parametrize("pending", ["queued", "writing"])
@pytest.mark.parametrize("store", ["settings", "quarantine"])
def test_a_loop_stopped_or_closed_with_a_save_pending_leaves_the_file_to_the_next_loop(data_dir, monkeypatch, caplog,
                                                                                        store, pending, then):
    # A host stops the loop its bot ran on without cancelling its tasks while a save waits for
    # the file's drain (queued) or for its write (writing), then runs a bot on a new loop in the
    # same process (a new bot, or the old one reloading the extension), and closes the old loop
    # before (closed) or while (stopped) the new one runs, or runs it again. The old loop's write
    # never lands there; a save on the new loop, whichever cog asks, never waits for the old
    # loop: it writes its state and answers. The bot's close waits only for writes that can still
    # land. Run again, the old loop hears that its save was written, and saves again.
    def change(cog, value):
        if store == "settings":
            cog.get_guild_config(5).backup_interval = value
        else:
            cog.quarantined_users = {1: {2: {"roles": [value]}}}

    def save(cog):
        return cog.save_config(5) if store == "settings" else cog.save_quarantined_users()

    def on_disk():
        if store == "settings":
            return json.loads((data_dir / "config" / "5_config.json").read_text())["backup_interval"]
        return json.loads((data_dir / "config" / "quarantined_users.json").read_text())["1"]["2"]["roles"][0]

    async def first(patch):
        bot = make_bot()
        await bot.load_extension(EXT)
        cog = bot.get_cog("AntiNuke")
        change(cog, 1)
        if pending == "writing":
            never = asyncio.get_running_loop().create_future()

            async def stuck(*args, **kwargs):
                await never

            patch.setattr(asyncio, "to_thread", stuck)
            saving = asyncio.ensure_future(save(cog))
            for _ in range(3):  # the drain has begun the write
                await asyncio.sleep(0)
        else:
            saving = asyncio.ensure_future(save(cog))  # asks for its write as the loop stops: the drain never runs
        return bot, saving

    async def second():
        if "reload" in then:
            bot = held[0]
            await asyncio.wait_for(bot.reload_extension(EXT), 5)  # the unload waits for the old cog's write
        else:
            bot = make_bot()
            await bot.load_extension(EXT)
        cog = (held[0] if "old cog" in then else bot).get_cog("AntiNuke")
        change(cog, 2)
        if then == "closed, then a save":
            assert await asyncio.wait_for(save(cog), 5) is True
            assert on_disk() == 2
        elif then.startswith("stopped"):
            saving = asyncio.ensure_future(save(cog))
            await asyncio.sleep(0)  # the save has asked for its write
            if then.endswith("closed"):
                dead.close()
            assert await asyncio.wait_for(saving, 5) is True
            assert on_disk() == 2
        await asyncio.wait_for(bot.close(), 5)
        if "old cog" not in then:  # else the new cog's unload writes its own state, which it owns
            assert on_disk() == 2

    async def third():
        assert await asyncio.wait_for(held[1], 5) is True  # written on the new loop
        change(held[0].get_cog("AntiNuke"), 3)
        assert await asyncio.wait_for(save(held[0].get_cog("AntiNuke")), 5) is True
        assert on_disk() == 3
        assert asyncio.all_tasks() == {asyncio.current_task()}  # the old loop's drain has ended

    caplog.set_level(logging.ERROR)
    dead = asyncio.new_event_loop()
    with monkeypatch.context() as patch:
        held = dead.run_until_complete(first(patch))  # the host keeps its old bot, its save still waiting
    if then.startswith("closed"):
        dead.close()
    live = asyncio.new_event_loop()
    try:
        live.run_until_complete(second())
        if then.endswith("run again"):
            dead.run_until_complete(third())
    finally:
        live.close()
        dead.close()
    assert held[1].done() == then.endswith("run again")
    assert [r.getMessage() for r in caplog.records if r.name.startswith(("discord", "qm_antinuke"))] == []


@pytest.mark.parametrize("then", ["B runs again", "B is closed"])
@pytest.mark.parametrize("on_b", ["queued", "landed"])
@pytest.mark.parametrize("on_a", ["queued", "writing"])
def test_a_save_left_to_the_drain_of_a_loop_stopped_since_is_written_when_its_own_loop_runs_again(
        data_dir, monkeypatch, caplog, on_a, on_b, then):
    # Loop A stops with a save waiting for the file's drain (queued) or for its write (writing).
    # A save on loop B takes the writes over, and B stops too before its drain is through: before
    # the drain ran (queued), or once the write of A's turn landed, unheard (landed). A runs again
    # and awaits its save: B may never run again, or is closed, so the save is written and answered
    # on A. B, run again, hears that its save was written too, and its write never lands over a
    # newer one.
    def on_disk():
        return json.loads((data_dir / "config" / "5_config.json").read_text())["backup_interval"]

    def stuck_writes(patch):
        never = asyncio.get_running_loop().create_future()

        async def stuck(*args, **kwargs):
            await never

        patch.setattr(asyncio, "to_thread", stuck)

    async def on_loop_a(patch):
        bot = make_bot()
        await bot.load_extension(EXT)
        cog = bot.get_cog("AntiNuke")
        cog.get_guild_config(5).backup_interval = 1
        if on_a == "writing":
            stuck_writes(patch)
        saving = asyncio.ensure_future(cog.save_config(5))
        for _ in range(3 if on_a == "writing" else 1):  # the save has asked for its write (and the drain begun it)
            await asyncio.sleep(0)
        asyncio.get_running_loop().stop()
        return cog, saving

    async def on_loop_b(patch):
        bot = make_bot()
        await bot.load_extension(EXT)
        cog = bot.get_cog("AntiNuke")
        cog.get_guild_config(5).backup_interval = 2
        begun = []
        if on_b == "landed":
            write = asyncio.to_thread

            async def noted(*args, **kwargs):
                begun.append(True)
                return await write(*args, **kwargs)

            patch.setattr(asyncio, "to_thread", noted)
        saving = asyncio.ensure_future(cog.save_config(5))
        await asyncio.sleep(0)  # the save has taken the writes over; B's drain has not run
        while on_b == "landed" and not begun:  # B's drain writes A's turn first
            await asyncio.sleep(0)
        asyncio.get_running_loop().stop()
        return cog, saving

    async def again_on_a():
        assert await asyncio.wait_for(saved_a, 5) is True
        cog_a.get_guild_config(5).backup_interval = 3
        assert await asyncio.wait_for(cog_a.save_config(5), 5) is True
        assert on_disk() == 3
        assert asyncio.all_tasks() == {asyncio.current_task()}  # the drain taken over has ended

    async def again_on_b():
        assert await asyncio.wait_for(saved_b, 5) is True
        assert on_disk() == 3
        assert asyncio.all_tasks() == {asyncio.current_task()}

    def until_stopped(loop, coro):
        task = loop.create_task(coro)
        loop.run_forever()
        return task.result()

    caplog.set_level(logging.ERROR)
    a, b = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        with monkeypatch.context() as patch:
            cog_a, saved_a = until_stopped(a, on_loop_a(patch))
        with monkeypatch.context() as patch:
            _, saved_b = until_stopped(b, on_loop_b(patch))
        if on_b == "landed":
            deadline = time.monotonic() + 5
            while (not (data_dir / "config" / "5_config.json").exists() or on_disk() != 1) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert on_disk() == 1
        if then == "B is closed":
            b.close()
        a.run_until_complete(again_on_a())
        if then == "B runs again":
            b.run_until_complete(again_on_b())
    finally:
        a.close()
        b.close()
    assert [r.getMessage() for r in caplog.records if r.name.startswith(("discord", "qm_antinuke"))] == []


@pytest.mark.parametrize("pending", ["queued", "writing"])
@pytest.mark.parametrize("store", ["settings", "quarantine"])
def test_saves_left_on_closed_loops_keep_no_cog_alive(data_dir, monkeypatch, store, pending):
    # A host reloads the extension on a new loop each cycle, after closing the old loop with a
    # save still waiting there. Once the writer has dropped those saves' turns, the tasks the
    # host let go of are collected, and with them every old cog, as with a cog written in Python.
    bot = make_bot()
    cogs = []

    async def cycle(patch):
        await (bot.reload_extension(EXT) if cogs else bot.load_extension(EXT))
        cog = bot.get_cog("AntiNuke")
        cogs.append(weakref.ref(cog))
        cog.get_guild_config(5).backup_interval = len(cogs)
        cog.quarantined_users = {1: {2: {"roles": [len(cogs)]}}}
        if pending == "writing":
            never = asyncio.get_running_loop().create_future()

            async def stuck(*args, **kwargs):
                await never

            patch.setattr(asyncio, "to_thread", stuck)
        asyncio.ensure_future(cog.save_config(5) if store == "settings" else cog.save_quarantined_users())
        for _ in range(3 if pending == "writing" else 0):  # the drain has begun the write
            await asyncio.sleep(0)

    for _ in range(6):
        loop = asyncio.new_event_loop()
        with monkeypatch.context() as patch:
            loop.run_until_complete(cycle(patch))
        loop.close()
    live = asyncio.new_event_loop()
    try:
        live.run_until_complete(asyncio.wait_for(bot.close(), 5))
    finally:
        live.close()
    gc.collect()
    assert [ref() for ref in cogs] == [None] * len(cogs)
    name = "5_config.json" if store == "settings" else "quarantined_users.json"
    assert str(len(cogs)) in (data_dir / "config" / name).read_text()


async def test_save_all_configs_goes_on_after_a_failure(data_dir, logs):
    cog = new_cog()
    for gid in (1, 2, 3):
        cog.get_guild_config(gid)
    (data_dir / "config" / "2_config.json").mkdir()  # a directory cannot be replaced by a file
    cog.save_all_configs()
    assert (data_dir / "config" / "1_config.json").exists() and (data_dir / "config" / "3_config.json").exists()
    assert [m for m in logs.messages("ERROR") if m.startswith("Error saving config for guild 2: ")]


QUARANTINE = {"1": {"2": {"roles": [3, 4], "timestamp": "2026-12-14T10:00:00.123456"}, "5": {"roles": []}}, "9": {}}


async def test_quarantine_file_round_trip(data_dir, logs):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "quarantined_users.json").write_text(json.dumps(QUARANTINE))
    cog = new_cog()
    assert "Loaded quarantined users data" in logs.messages("INFO")
    assert cog.quarantined_users[1][2]["roles"] == [3, 4]
    assert cog.quarantined_users[9] == {}
    await cog.save_quarantined_users()
    assert (cfg / "quarantined_users.json").read_text() == json.dumps(QUARANTINE, indent=4)


# Hand-edited files as Python's json reads them: a float literal beyond the double range is
# an infinity, and is written back as json.dump writes one.
BEYOND_RANGE = {
    "settings": ("12_config.json", '{"enabled": true, "punishment": "ban", "thresholds": {"ban": 1e400, "kick": -1E+400}}'),
    "quarantine": ("quarantined_users.json", '{"1": {"2": {"roles": [1e400], "timestamp": "t"}}}'),
}


@pytest.mark.parametrize("kind", sorted(BEYOND_RANGE))
async def test_float_beyond_double_range_reads_as_infinity(data_dir, logs, kind):
    name, text = BEYOND_RANGE[kind]
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / name).write_text(text)
    cog = new_cog()
    if kind == "settings":
        record = cog.get_guild_config(12)
        assert record.enabled is True and record.punishment == "ban"
        assert record.thresholds == {"ban": float("inf"), "kick": float("-inf")}
        await cog.save_config(12)
    else:
        assert cog.quarantined_users[1][2]["roles"] == [float("inf")]
        await cog.save_quarantined_users()
    assert not logs.messages("ERROR") and not list(cfg.glob("*.unreadable-*"))
    saved = (cfg / name).read_text()
    assert "Infinity" in saved and "1e400" not in saved
    # What Python reads from the hand-edited text, in json.dump's layout.
    assert json.loads(saved).items() >= json.loads(text).items()
    assert saved == json.dumps(json.loads(saved), indent=4)


async def test_quarantine_names_beyond_64_bits_are_kept(data_dir, logs):
    # Python reads any whole number as a name; no Discord id is that large, so nothing looks
    # such a record up, but it stays in the file, and every other record loads and saves.
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    big = "12345678901234567890"
    stored = {"1": {big: {"roles": [7]}, "2": {"roles": [3]}}, "5": {"6": {"roles": [8]}}, "9" + big: {"4": {}}}
    (cfg / "quarantined_users.json").write_text(json.dumps(stored))
    cog = new_cog()
    assert cog.quarantined_users == {1: {2: {"roles": [3]}}, 5: {6: {"roles": [8]}}}
    assert "Loaded quarantined users data" in logs.messages("INFO")
    assert sorted(m for m in logs.messages("WARNING") if big in m) == [
        f"Kept the quarantine record of member {big} in guild 1 as it is: the id is beyond 64 bits, so no member has it",
        f"Kept the quarantine records of guild 9{big} as they are: the id is beyond 64 bits, so no guild has it",
    ]
    del cog.quarantined_users[5][6]
    cog.quarantined_users[1][11] = {"roles": []}
    await cog.save_quarantined_users()
    # The table's own entries first at each level, then those it cannot hold.
    saved = {"1": {"2": {"roles": [3]}, "11": {"roles": []}, big: {"roles": [7]}}, "5": {}, "9" + big: {"4": {}}}
    assert (cfg / "quarantined_users.json").read_text() == json.dumps(saved, indent=4)
    assert not list(cfg.glob("*.unreadable-*"))


async def test_a_save_keeps_the_files_mode(data_dir):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "3_config.json").write_text("{}")
    (cfg / "quarantined_users.json").write_text("{}")
    for name in ("3_config.json", "quarantined_users.json"):
        os.chmod(cfg / name, 0o600)
    cog = new_cog()
    cog.get_guild_config(3).enabled = True
    cog.get_guild_config(4)
    cog.quarantined_users[1] = {}
    await cog.save_config(3)
    await cog.save_config(4)
    await cog.save_quarantined_users()
    cog.save_all_configs()
    assert json.loads((cfg / "3_config.json").read_text())["enabled"] is True
    assert stat.S_IMODE((cfg / "3_config.json").stat().st_mode) == 0o600
    assert stat.S_IMODE((cfg / "quarantined_users.json").stat().st_mode) == 0o600
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE((cfg / "4_config.json").stat().st_mode) == 0o644 & ~umask


@pytest.mark.parametrize("text", ["null", "[]", '{"1": []}', '{"1": {"x": {}}}', '{"1": {}, "y": {}}', "{"])
async def test_bad_quarantine_file_loads_nothing_and_is_kept(data_dir, logs, text):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "quarantined_users.json").write_text(text)
    cog = new_cog()
    assert cog.quarantined_users == {}
    assert [m for m in logs.messages("ERROR") if m.startswith("Error loading quarantined users data: ")]
    side = [p for p in cfg.iterdir() if p.name.startswith("quarantined_users.json.unreadable-")]
    assert side and side[0].read_text() == text


# Files of many records with a hand edit's stray comma: larger than a full disk lets a copy of
# them be, while the defaults (or an empty table) that would replace them fit.
MEMBERS = {str(1000 + m): {"roles": [111111111111111111, 222222222222222222], "timestamp": "2026-01-01T10:00:00"}
           for m in range(600)}
STRAY_COMMA = {
    "settings": ("5_config.json", json.dumps({**AWKWARD, "whitelist": list(range(600))}, indent=4)[:-1] + ",}"),
    "quarantine": ("quarantined_users.json", json.dumps({"1": MEMBERS}, indent=4)[:-1] + ",}"),
}
FULL_DISK = 4096  # bytes a file may grow to


@contextlib.contextmanager
def disk_full_beyond(size):
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write beyond fails with EFBIG instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)


@pytest.mark.parametrize("write", ["save", "periodic save", "unload"])
@pytest.mark.parametrize("store", sorted(STRAY_COMMA))
async def test_an_unreadable_file_is_replaced_only_once_a_whole_copy_is_kept(data_dir, logs, store, write):
    name, text = STRAY_COMMA[store]
    assert len(text) > FULL_DISK
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / name).write_text(text)
    what = "settings file of guild 5" if store == "settings" else "quarantine file"
    too_large = f"[Errno 27] File too large: '{cfg / name}'"

    async def make_the_write(cog):
        if write == "save":
            return await (cog.save_config(5) if store == "settings" else cog.save_quarantined_users())
        if write == "periodic save":
            return await cog.save_configs()
        unloading = cog.cog_unload()
        if unloading is not None:
            await unloading

    with disk_full_beyond(FULL_DISK):
        cog = new_cog()
        # The copy failed and left nothing that could pass for the file.
        assert f"Could not keep the unreadable {what}: {too_large}" in logs.messages("ERROR")
        assert not list(cfg.glob(f"{name}.unreadable-*"))
        if store == "settings":
            cog.get_guild_config(5).enabled = True
        else:
            cog.quarantined_users[1] = {2: {"roles": [3]}}
        logs.clear()
        answer = await make_the_write(cog)
        # Not replaced, and the write says why, naming the file.
        assert (cfg / name).read_text() == text
        assert not list(cfg.glob(f"{name}.unreadable-*"))
        reason = f"the unreadable {what} is not replaced before a copy of it is kept: {too_large}"
        failed = ("Error saving quarantined users data" if store == "quarantine" else
                  "Error saving config for guild 5" if write == "unload" else "Error saving AntiNuke config for guild 5")
        assert logs.messages("ERROR") == [f"{failed}: {reason}"]
        if write == "save":
            assert answer is False

    # Space is back: the next write keeps the copy first, then replaces the file.
    logs.clear()
    if write == "unload":
        cog = new_cog()  # the next cog's load keeps it
    else:
        answer = await make_the_write(cog)
        if write == "save":
            assert answer is True
    [side] = cfg.glob(f"{name}.unreadable-*")
    assert side.read_text() == text
    assert logs.messages("WARNING") == [f"Kept the unreadable {what} as {side}"]
    if write != "unload":
        written = json.loads((cfg / name).read_text())
        if store == "settings":
            assert written["enabled"] is True
        else:
            assert written == {"1": {"2": {"roles": [3]}}}


def inodes(directory):
    return {p.name: p.stat().st_ino for p in directory.iterdir()}


async def test_periodic_save_writes_only_what_changed(data_dir, logs):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    for g in (1, 2, 3):
        (cfg / f"{g}_config.json").write_text(json.dumps({**AWKWARD, "backup_interval": g}))
    (cfg / "5_config.json").write_text("{not json")  # kept aside, then replaced by defaults
    cog = new_cog()
    cog.guild_configs[4] = type(cog.guild_configs[1])()  # a guild without a file yet
    cog.quarantined_users = {1: {2: {"roles": [3]}}}

    await cog.save_configs()  # the first pass writes every file
    first = inodes(cfg)
    assert {n for n in first if n.endswith("_config.json")} == {f"{g}_config.json" for g in (1, 2, 3, 4, 5)}
    assert any(n.startswith("5_config.json.unreadable-") for n in first)
    texts = {n: (cfg / n).read_text() for n in first}

    await cog.save_configs()  # nothing changed: nothing written, the same lines logged
    assert inodes(cfg) == first
    assert logs.messages("INFO")[-1] == "Saved quarantined users data"

    # A changed guild is written exactly as a save of it always was; the others stay.
    cog.guild_configs[2].punishment = "ban"
    cog.quarantined_users[1][2] = {"roles": [3, 4]}
    await cog.save_configs()
    now = inodes(cfg)
    assert {n for n in now if now[n] != first[n]} == {"2_config.json", "quarantined_users.json"}
    assert (cfg / "2_config.json").read_text() == json.dumps({**AWKWARD, "backup_interval": 2, "punishment": "ban"},
                                                             indent=4)
    assert json.loads((cfg / "quarantined_users.json").read_text()) == {"1": {"2": {"roles": [3, 4]}}}
    assert all((cfg / n).read_text() == texts[n] for n in ("1_config.json", "3_config.json", "4_config.json"))

    # A file removed or replaced by someone else is written again, though its record is the same.
    (cfg / "1_config.json").unlink()
    (cfg / "3_config.json").write_text("{}")
    await cog.save_configs()
    assert (cfg / "1_config.json").read_text() == texts["1_config.json"]
    assert (cfg / "3_config.json").read_text() == texts["3_config.json"]

    # A 1 that became 1.0 is a change of text, and is written.
    cog.guild_configs[4].backup_interval = 24.0
    await cog.save_configs()
    assert json.loads((cfg / "4_config.json").read_text())["backup_interval"] == 24.0
    assert '"backup_interval": 24.0' in (cfg / "4_config.json").read_text()


async def test_periodic_save_writes_again_after_a_failed_write(data_dir, logs):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "7_config.json").write_text(json.dumps(AWKWARD))
    cog = new_cog()
    await cog.save_configs()
    written = (cfg / "7_config.json").read_text()
    # The rename onto the file fails while a directory stands in its place.
    (cfg / "7_config.json").unlink()
    (cfg / "7_config.json").mkdir()
    await cog.save_configs()
    assert any(m.startswith("Error saving AntiNuke config for guild 7:") for m in logs.messages("ERROR"))
    (cfg / "7_config.json").rmdir()
    (cfg / "7_config.json").write_text(written)  # the same text, put back by hand
    by_hand = (cfg / "7_config.json").stat().st_ino
    await cog.save_configs()  # not known to be on disk since the failure: written again
    assert (cfg / "7_config.json").read_text() == written
    assert (cfg / "7_config.json").stat().st_ino != by_hand
    before = (cfg / "7_config.json").stat().st_ino
    await cog.save_configs()
    assert (cfg / "7_config.json").stat().st_ino == before


# ---- nesting: what a store accepts, its file can hold ------------------------------------------
# The reader accepts 512 levels of objects and lists from a file's top. A settings field stands
# in the file's object; a quarantine record in its guild's object inside the file's.

G, M = 5, 6


def nested(levels):
    """A list `levels` deep: [] is 1 level, [[]] is 2."""
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def nested_map(cog):
    cfg = cog.get_guild_config(G)
    if cfg.monitor_bots is True:  # the default, until the first write makes it a map
        cfg.monitor_bots = {"a": {}}
    return cfg.monitor_bots["a"]


def record(cog):
    cog.quarantined_users.setdefault(G, {}).setdefault(M, {"roles": [], "timestamp": "t"})
    return cog.quarantined_users[G][M]


# (write, the deepest value it accepts)
DEPTH_WRITES = {
    "settings field": (lambda cog, v: setattr(cog.get_guild_config(G), "whitelist", v), 511),
    "settings from_dict": (lambda cog, v: cog.guild_configs.__setitem__(G, type(cog.get_guild_config(G)).from_dict(
        {"thresholds": v})), 511),
    "settings list append": (lambda cog, v: cog.get_guild_config(G).whitelist.append(v), 510),
    "settings list insert": (lambda cog, v: cog.get_guild_config(G).whitelist.insert(0, v), 510),
    "settings list slice": (lambda cog, v: cog.get_guild_config(G).whitelist.__setitem__(slice(0, 0), [v]), 510),
    "settings nested map": (lambda cog, v: nested_map(cog).__setitem__("b", v), 509),
    "quarantine table": (lambda cog, v: setattr(cog, "quarantined_users", {G: {M: v}}), 510),
    "quarantine guild": (lambda cog, v: cog.quarantined_users.__setitem__(G, {M: v}), 510),
    "quarantine record": (lambda cog, v: cog.quarantined_users.setdefault(G, {}).__setitem__(M, v), 510),
    "quarantine record map": (lambda cog, v: record(cog).__setitem__("note", v), 509),
    "quarantine record list": (lambda cog, v: record(cog)["roles"].extend([v]), 508),
}


def stored(cog):
    return copy.copy(cog.quarantined_users), cog.get_guild_config(G).to_dict()


@pytest.mark.parametrize("write, deepest", DEPTH_WRITES.values(), ids=DEPTH_WRITES.keys())
async def test_stores_accept_what_their_files_can_hold(data_dir, logs, write, deepest):
    cog = new_cog()
    write(cog, nested(deepest))
    before = stored(cog)
    # One level more, or far more, is refused and changes nothing.
    for levels in (deepest + 1, 30_000):
        with pytest.raises(ValueError):
            write(cog, nested(levels))
        assert stored(cog) == before
    await cog.save_config(G)
    await cog.save_quarantined_users()
    # A new cog reads back exactly what was stored.
    assert stored(new_cog()) == before
    assert not logs.messages("ERROR")
