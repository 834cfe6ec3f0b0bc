"""The cog's state from Python: the live views of its maps, and the pruning pass that yields
to the loop while other work changes the store."""

import asyncio
import collections.abc
import json
import time

import pytest

from frame_support import EXT, make_bot
from qm_antinuke import antinuke as an
from qm_antinuke.antinuke import AntiNukeConfig


async def loaded():
    bot = make_bot()
    await bot.load_extension(EXT)
    return bot, bot.get_cog("AntiNuke")


async def test_pruning_pass_yields_and_survives_changes_between_slices(data_dir):
    bot, cog = await loaded()
    now = time.time()
    stale, fresh = now - 90_000, now - 60
    guilds = 3000
    cog.recent_actions = {g: {1: {"ban": [stale, fresh]}, 2: {"kick": [stale]}} for g in range(1, guilds + 1)}
    cog.recent_message_contents = {
        g: {1: [{"content": "old", "timestamp": stale, "channel_id": 1},
                {"content": "new", "timestamp": fresh, "channel_id": 1}]}
        for g in range(1, guilds + 1)
    }

    turns = 0
    changed = False

    async def meddle():
        # Runs whenever the pass lets the loop go: each turn adds, removes or rewrites part of
        # the store behind the pass's back.
        nonlocal turns, changed
        while not pass_task.done():
            turns += 1
            if turns == 2:
                store = cog.recent_actions
                del store[guilds]                         # a guild the pass has not reached
                store[guilds - 1][3] = {"ban": [stale]}   # a new stale user
                store[guilds - 2][1]["ban"].append(now)   # a time added to a list
                store[guilds + 1] = {9: {"kick": [now]}}  # a guild added after the pass began
                contents = cog.recent_message_contents
                del contents[guilds - 3]
                changed = True
            await asyncio.sleep(0)

    pass_task = asyncio.create_task(cog.clear_old_actions())
    await asyncio.gather(pass_task, meddle())

    assert turns > 10, "the pass held the loop in one piece"
    assert changed
    actions = cog.recent_actions
    assert guilds not in actions
    assert actions[guilds + 1] == {9: {"kick": [now]}}
    assert actions[guilds - 1] == {1: {"ban": [fresh]}}  # the stale newcomer went with the rest
    assert actions[guilds - 2] == {1: {"ban": [fresh, now]}}
    assert all(actions[g] == {1: {"ban": [fresh]}} for g in range(1, guilds - 2))
    contents = cog.recent_message_contents
    assert guilds - 3 not in contents
    assert all([r["content"] for r in contents[g][1]] == ["new"] for g in contents)
    assert len(contents) == guilds - 1
    await bot.close()


@pytest.fixture
def slice_of_1000():
    """Each slice of the pruning pass takes 1000 entries, whatever the machine's speed."""
    an._set_prune_slice(1000)
    try:
        yield
    finally:
        an._set_prune_slice(None)


async def test_pruning_pass_over_a_store_replaced_while_it_sleeps(data_dir, slice_of_1000):
    bot, cog = await loaded()
    now = time.time()
    cog.recent_actions = {g: {1: {"ban": [now - 90_000]}} for g in range(1, 4001)}
    pass_task = asyncio.create_task(cog.clear_old_actions())
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    # Two slices in, the pass has gathered the first 2000 guild ids. The host swaps the whole
    # store: the pass must not touch freed entries, and it still prunes whatever of the new
    # store it reaches by id (guild 5 among the ids it has, guild 7000 found on a new walk).
    cog.recent_actions = {5: {1: {"ban": [now - 90_000, now]}}, 7000: {2: {"kick": [now]}}}
    await pass_task
    assert cog.recent_actions == {5: {1: {"ban": [now]}}, 7000: {2: {"kick": [now]}}}
    await bot.close()


async def test_action_store_view_reads_and_writes_through(cog):
    now = time.time()
    cog.recent_actions = {10: {1: {"channel_delete": [now - 5], "channel_ids": {7}}}}
    store = cog.recent_actions
    assert isinstance(store, collections.abc.MutableMapping)
    assert store == {10: {1: {"channel_delete": [now - 5], "channel_ids": {7}}}}
    assert dict(store[10][1]) == {"channel_delete": [now - 5], "channel_ids": {7}}
    assert 10 in store and 11 not in store and "10" not in store
    assert store.get(11, "none") == "none" and len(store) == 1 and list(store) == [10]

    # Changes made in place reach the store: the C++ threshold test counts them.
    times = store[10][1]["channel_delete"]
    times.append(now - 4)
    times.extend([now - 3])
    assert await cog.record_action(10, 1, "channel_delete") is False  # guild 10 is not protected
    cog.guild_configs[10] = cog.guild_configs.setdefault(10, AntiNukeConfig())
    cog.guild_configs[10].enabled = True
    assert await cog.record_action(10, 1, "channel_delete") is True  # 3 stored + this one >= 3
    assert len(cog.recent_actions[10][1]["channel_delete"]) == 4
    assert times[-1] >= now and times[0] == now - 5 and times[1:3] == [now - 4, now - 3]

    store[10][1]["channel_ids"].add(8)
    assert cog.recent_actions[10][1]["channel_ids"] == {7, 8}
    store.setdefault(12, {}).setdefault(3, {})["ban"] = [now]
    assert cog.recent_actions[12] == {3: {"ban": [now]}}
    del store[10][1]["channel_ids"]
    assert "channel_ids" not in cog.recent_actions[10][1]
    assert store.pop(12) == {3: {"ban": [now]}}
    assert 12 not in cog.recent_actions
    del times[0]
    times[0] = now - 1
    assert cog.recent_actions[10][1]["channel_delete"][:2] == [now - 1, now - 3]
    with pytest.raises(KeyError):
        store[99]
    with pytest.raises(KeyError):
        store[10][1]["nothing"]

    # A view held while its entry is pruned reads as missing; the store is not touched.
    held = cog.recent_actions[10][1]
    cog.recent_actions = {10: {1: {"kick": [now - 90_000]}}}
    await cog.clear_old_actions()
    assert cog.recent_actions == {} and len(held) == 0 and "kick" not in held
    store.clear()
    assert cog.recent_actions == {}


async def test_content_quarantine_and_config_views_write_through(cog, data_dir):
    now = time.time()
    record = {"content": "Raid", "timestamp": now, "channel_id": 1, "is_reply": False, "is_bot": False,
              "is_webhook": False}
    contents = cog.recent_message_contents
    contents.setdefault(5, {}).setdefault(1, []).append(record)
    contents[5][1].extend([dict(record, content="raid"), dict(record, content="other")])
    assert cog._check_message_similarity(5, 1) == pytest.approx(2 / 3)
    assert cog.recent_message_contents[5][1][2] == dict(record, content="other")
    del contents[5][1][2]
    assert cog._check_message_similarity(5, 1) == 1.0
    assert cog.recent_message_contents == {5: {1: [record, dict(record, content="raid")]}}

    quarantined = cog.quarantined_users
    quarantined.setdefault(5, {})[2] = {"roles": [3, 4], "timestamp": "2026-01-01T00:00:00"}
    await cog.save_quarantined_users()
    saved = json.loads((data_dir / "config" / "quarantined_users.json").read_text())
    assert saved == {"5": {"2": {"roles": [3, 4], "timestamp": "2026-01-01T00:00:00"}}}
    del cog.quarantined_users[5][2]
    assert cog.quarantined_users == {5: {}}

    configs = cog.guild_configs
    configs[6] = AntiNukeConfig()
    configs[6].punishment = "ban"
    assert cog.guild_configs[6].punishment == "ban" and 6 in cog.guild_configs
    await cog.save_configs()
    assert json.loads((data_dir / "config" / "6_config.json").read_text())["punishment"] == "ban"
    del configs[6]
    assert 6 not in cog.guild_configs
    with pytest.raises(TypeError):
        configs[7] = {"enabled": True}


async def test_quarantine_record_changed_in_place_reaches_the_file(cog, data_dir):
    path = data_dir / "config" / "quarantined_users.json"
    cog.quarantined_users[5] = {2: {"roles": [3, 4], "timestamp": "2026-01-01T00:00:00"}}
    record = cog.quarantined_users[5][2]
    roles = record["roles"]
    assert isinstance(record, collections.abc.MutableMapping) and isinstance(roles, collections.abc.MutableSequence)
    assert record == {"roles": [3, 4], "timestamp": "2026-01-01T00:00:00"} and roles == [3, 4]
    assert list(record) == ["roles", "timestamp"]

    roles.append(9)
    roles.extend([10, 11])
    roles.insert(0, 1)
    roles[1] = 30
    del roles[2]
    assert roles.pop() == 11 and roles.pop(0) == 1
    roles += [12]
    record["timestamp"] = "2026-02-02T02:02:02"
    await cog.save_quarantined_users()
    assert json.loads(path.read_text()) == {"5": {"2": {"roles": [30, 9, 10, 12], "timestamp": "2026-02-02T02:02:02"}}}

    # Copies taken from views are plain and detached from the store.
    cog.quarantined_users[5][3] = record
    cog.quarantined_users[6] = {7: {"roles": roles[:2], "timestamp": record["timestamp"]}}
    cog.quarantined_users[6][8] = {"roles": roles, "timestamp": "t"}
    popped = cog.quarantined_users[5].pop(3)
    assert type(popped) is dict and type(popped["roles"]) is list and popped["roles"] == [30, 9, 10, 12]
    roles.clear()
    assert cog.quarantined_users[6] == {7: {"roles": [30, 9], "timestamp": "2026-02-02T02:02:02"},
                                        8: {"roles": [30, 9, 10, 12], "timestamp": "t"}}
    record.setdefault("note", []).append("x")
    assert cog.quarantined_users[5][2] == {"roles": [], "timestamp": "2026-02-02T02:02:02", "note": ["x"]}
    del record["note"]
    with pytest.raises(TypeError):
        record[1] = "keys are texts"
    with pytest.raises(TypeError):
        roles.append(object())
    with pytest.raises(IndexError):
        roles[0] = 1
    await cog.save_quarantined_users()
    saved = json.loads(path.read_text())
    assert saved["5"] == {"2": {"roles": [], "timestamp": "2026-02-02T02:02:02"}}

    # A view held while its record goes reads as missing; a write through it makes it again.
    del cog.quarantined_users[5][2]
    assert len(record) == 0 and len(roles) == 0 and "roles" not in record
    roles.append(5)
    assert cog.quarantined_users[5][2] == {"roles": [5]}


async def test_content_records_and_bot_status_changed_in_place_reach_the_store(cog):
    now = time.time()
    record = {"content": "Raid", "timestamp": now, "channel_id": 1, "is_reply": False, "is_bot": False,
              "is_webhook": False}
    cog.recent_message_contents = {5: {1: [record, dict(record, content="raid"), dict(record, content="other")]}}
    records = cog.recent_message_contents[5][1]
    assert cog._check_message_similarity(5, 1) == pytest.approx(2 / 3)
    third = records[2]
    assert isinstance(third, collections.abc.MutableMapping) and third == dict(record, content="other")
    third["content"] = "RAID"
    assert cog._check_message_similarity(5, 1) == 1.0
    third["channel_id"] = 9
    third["is_bot"] = 1
    assert cog.recent_message_contents[5][1][-1] == dict(record, content="RAID", channel_id=9, is_bot=True)
    with pytest.raises(TypeError):
        third["extra"] = 1
    with pytest.raises(TypeError):
        del third["content"]
    with pytest.raises(TypeError):
        third["timestamp"] = "not a time"

    # Every record stamped a day and more ago through the views: the pruning pass drops them all.
    for r in records:
        r["timestamp"] = now - 90_000
    popped = records.pop()
    assert type(popped) is dict and popped["content"] == "RAID"
    await cog.clear_old_actions()
    assert cog.recent_message_contents == {} and len(third) == 0
    with pytest.raises(IndexError):
        third["content"] = "gone"

    cog.recent_actions = {5: {1: {"mentions": [now], "bot_status": {"is_bot": False, "is_webhook": False}}}}
    status = cog.recent_actions[5][1]["bot_status"]
    assert isinstance(status, collections.abc.MutableMapping) and status == {"is_bot": False, "is_webhook": False}
    status["is_bot"] = True
    status.update(is_webhook=True)
    assert cog.recent_actions[5][1]["bot_status"] == {"is_bot": True, "is_webhook": True}
    with pytest.raises(TypeError):
        status["other"] = True
    assert cog.recent_actions[5][1].pop("bot_status") == {"is_bot": True, "is_webhook": True}
    assert "bot_status" not in cog.recent_actions[5][1] and len(status) == 0
