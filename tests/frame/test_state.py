"""The cog's state from Python: the live views of its maps, and the pruning pass that yields
to the loop while other work changes the store."""

import asyncio
import collections.abc
import copy
import gc
import json
import pickle
import time
import types
import weakref

import pytest
from discord.ext import commands, tasks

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


# ---- settings fields changed in place ----------------------------------------------------------

GUILD = 5


def in_nested_map(value):
    value["a"].append(4)
    value["b"]["c"] = {"d": [True]}


def sort_down(value):
    value.sort(reverse=True)


FIELD_CHANGES = [
    ("whitelist", lambda w: w.append(9)),
    ("whitelist", lambda w: w.extend([9, 10])),
    ("whitelist", lambda w: w.insert(0, 9)),
    ("whitelist", lambda w: w.remove(2)),
    ("whitelist", lambda w: w.__setitem__(0, 9)),
    ("whitelist", lambda w: w.__delitem__(slice(0, 2))),
    ("whitelist", lambda w: w.pop()),
    ("whitelist", sort_down),
    ("whitelist", lambda w: w.clear()),
    ("thresholds", lambda t: t.__setitem__("ban", 2)),
    ("thresholds", lambda t: t.__delitem__("kick")),
    ("thresholds", lambda t: t.update(ban=1, custom=7)),
    ("thresholds", lambda t: t.pop("ban")),
    ("thresholds", lambda t: t.setdefault("custom", 4)),
    ("thresholds", lambda t: t.clear()),
    # Any field a settings file gave a map or list is a live view as well.
    ("monitor_bots", in_nested_map),
]


@pytest.mark.parametrize("field, change", FIELD_CHANGES)
async def test_settings_fields_changed_in_place_are_the_record_and_its_file(cog, data_dir, field, change):
    cfg = cog.get_guild_config(GUILD)
    cfg.whitelist = [1, 2, 3]
    cfg.monitor_bots = {"a": [1], "b": {}}
    other = AntiNukeConfig.from_dict(cfg.to_dict())
    expected = cfg.to_dict()
    change(expected[field])  # the same change on plain data

    change(getattr(cfg, field))
    assert cfg.to_dict() == expected
    assert getattr(cog.get_guild_config(GUILD), field) == expected[field]
    assert other.to_dict()[field] != expected[field]  # no other record shares the value
    await cog.save_config(GUILD)
    assert an.AntiNuke(make_bot()).get_guild_config(GUILD).to_dict() == expected


async def test_settings_field_views_are_live_and_their_copies_plain(cog, data_dir):
    cfg = cog.get_guild_config(GUILD)
    cfg.enabled = True
    whitelist, thresholds = cfg.whitelist, cfg.thresholds
    assert isinstance(whitelist, collections.abc.MutableSequence)
    assert isinstance(thresholds, collections.abc.MutableMapping)
    assert cfg.punishment == "kick" and cfg.log_channel_id is None  # scalars stay plain values

    # The C++ readers see a change made in place at once: the threshold test counts against it.
    thresholds["ban"] = 1
    assert await cog.record_action(GUILD, 7, "ban") is True

    # The periodic save notices a change made in place, after a pass that found nothing to write.
    await cog.save_configs()
    path = data_dir / "config" / f"{GUILD}_config.json"
    whitelist.append(77)
    await cog.save_configs()
    assert json.loads(path.read_text())["whitelist"] == [77]

    # Copies, to_dict, pickles and a record made from a dict hold plain data of their own.
    plain = cfg.to_dict()
    assert type(plain["whitelist"]) is list and type(plain["thresholds"]) is dict
    assert type(copy.copy(whitelist)) is list and type(copy.deepcopy(thresholds)) is dict
    source = {"whitelist": [1, [2]], "thresholds": {"ban": 3}}
    made = AntiNukeConfig.from_dict(source)
    source["whitelist"][1].append(3)
    source["thresholds"]["ban"] = 4
    assert made.whitelist == [1, [2]] and made.thresholds == {"ban": 3}
    twin = pickle.loads(pickle.dumps(cfg))
    twin.whitelist.append(78)
    assert cfg.whitelist == [77] and twin.whitelist == [77, 78]

    # A record no guild holds keeps its values alive through the views alone.
    loose = AntiNukeConfig().whitelist
    gc.collect()
    loose.append(5)
    assert loose == [5]
    with pytest.raises(TypeError):
        thresholds[1] = 2  # keys of a stored object are texts


# ---- the cog's other maps and its in-progress set ---------------------------------------------

COG_MAPS = [
    # (attribute, a value it holds, a value it refuses or None)
    ("message_cache", lambda: [{"id": 1}], None),
    ("recovery_locks", lambda: True, None),
    ("message_cache_locks", asyncio.Lock, None),
    ("_perm_audit_cooldowns", lambda: 12.5, "soon"),
    ("_nick_revert_cooldowns", lambda: {6: 12.5}, {"6": 12.5}),
    ("_nick_revert_backoff", lambda: {6: 30.0}, {6: "long"}),
    ("guild_configs", AntiNukeConfig, {"enabled": True}),
]


@pytest.mark.parametrize("name, make, refused", COG_MAPS, ids=[name for name, *_ in COG_MAPS])
async def test_cog_maps_are_the_state(cog, name, make, refused):
    view = getattr(cog, name)
    assert isinstance(view, collections.abc.MutableMapping) and view == {}
    value = make()
    view[GUILD] = value
    stored = getattr(cog, name)[GUILD]
    if isinstance(value, (list, asyncio.Lock)):
        assert stored is value  # Python objects are kept as themselves
    assert stored == value
    if isinstance(value, dict):
        stored[7] = 1.5  # an inner map is a view too
        assert getattr(cog, name) == {GUILD: {**value, 7: 1.5}}

    # Assigning a mapping replaces the map, converted whole first: a bad one changes nothing.
    setattr(cog, name, {9: make()})
    assert list(view) == [9] and list(getattr(cog, name)) == [9]
    for bad in [[9], {"9": make()}] + ([{9: make(), 10: refused}] if refused is not None else []):
        with pytest.raises(TypeError):
            setattr(cog, name, bad)
        assert list(getattr(cog, name)) == [9]
    del view[9]
    assert getattr(cog, name) == {}


async def test_a_recovery_flag_set_by_the_host_stops_a_recovery(cog, logs):
    cog.recovery_locks[GUILD] = True
    await cog.recover_changes(types.SimpleNamespace(id=GUILD), types.SimpleNamespace(id=7))
    assert logs.messages("INFO")[-1] == f"AntiNuke: Recovery already in progress for guild {GUILD}, skipping duplicate recovery"
    assert cog.recovery_locks == {GUILD: True}


async def test_the_in_progress_set_is_the_cog_attribute(cog, logs):
    guild, member = types.SimpleNamespace(id=GUILD), types.SimpleNamespace(id=7)
    with pytest.raises(AttributeError):
        cog._active_punishments
    # A run that fails (with protection on, these stand-ins are no guild the author could be
    # looked up in) makes the set and takes its key out again.
    cog.get_guild_config(GUILD).enabled = True
    assert await cog.apply_punishment(guild, member) is False
    made = cog._active_punishments
    assert made == set() and cog._active_punishments is made

    made.add(f"{GUILD}_7_punishment")
    assert await cog.apply_punishment(guild, member) is True
    assert logs.messages("INFO")[-1] == f"AntiNuke: Punishment already in progress for user 7 in guild {GUILD}"

    replaced = {"other"}
    cog._active_punishments = replaced
    assert cog._active_punishments is replaced
    assert await cog.apply_punishment(guild, member) is False and replaced == {"other"}
    with pytest.raises(TypeError):
        cog._active_punishments = ["not a set"]
    del cog._active_punishments
    with pytest.raises(AttributeError):
        cog._active_punishments


# ---- the order of an action entry's keys --------------------------------------------------------


def mention_message(channel_id=70):
    return types.SimpleNamespace(
        author=types.SimpleNamespace(id=7, bot=False), guild=types.SimpleNamespace(id=GUILD),
        channel=types.SimpleNamespace(id=channel_id), webhook_id=None, reference=None, content="hi <@8>",
        mentions=[types.SimpleNamespace(id=8)], role_mentions=[], mention_everyone=False)


@pytest.mark.parametrize("action_first", [False, True], ids=["message first", "action first"])
async def test_an_action_entry_lists_its_keys_in_the_order_they_were_made(cog, action_first):
    cfg = cog.get_guild_config(GUILD)
    cfg.enabled, cfg.backups_enabled = True, False
    message_keys = ["mentions", "everyone_pings", "channels_pinged", "reply_mentions", "bot_status", "channel_ids"]
    if action_first:
        await cog.record_action(GUILD, 7, "ban")
    await cog.on_message(mention_message())
    await cog.record_action(GUILD, 7, "kick")
    entry = cog.recent_actions[GUILD][7]
    expected = (["ban"] if action_first else []) + message_keys + ["kick"]
    assert list(entry) == expected and list(copy.copy(entry)) == expected
    del entry["mentions"]
    assert list(cog.recent_actions[GUILD][7]) == [k for k in expected if k != "mentions"]


# ---- the private state ------------------------------------------------------------------------


async def test_the_state_lives_while_anything_reaches_it(data_dir):
    bot, cog = await loaded()
    cog.get_guild_config(GUILD).punishment = "ban"
    saving = asyncio.ensure_future(cog.save_config(GUILD))
    await asyncio.sleep(0)  # the save holds the cog and waits for its write
    for name in ("_qm_state", "_qm_state_ptr", "_qm_state_owner"):
        with pytest.raises(AttributeError):
            delattr(cog, name)
        setattr(cog, name, None)  # the host's own attribute: the state is not held there
        delattr(cog, name)
    cog.__init__(bot)  # a second __init__: the state the save works on lives on beside the new one
    gc.collect()
    assert await saving is True
    cog.get_guild_config(GUILD).punishment = "ban"
    held = cog.guild_configs
    await bot.remove_cog("AntiNuke")
    del cog
    gc.collect()
    assert held[GUILD].punishment == "ban"  # a view keeps the state after its cog is gone
    with pytest.raises(AttributeError):
        an.AntiNuke.__new__(an.AntiNuke).get_guild_config(GUILD)  # no __init__, no state
    with pytest.raises(TypeError):
        an.AntiNuke.__init__(types.SimpleNamespace(), bot)  # only a cog has a state
    await bot.close()


class PlainAntiNuke(commands.Cog):
    """The cog's shape in plain Python: self.bot, its maps, a listener, a command group and a
    periodic task."""

    def __init__(self, bot):
        self.bot = bot
        self.guild_configs = {}
        self.message_cache = {}
        self.recent_actions = {}

    @commands.Cog.listener()
    async def on_message(self, message):
        pass

    @commands.group(name="plain")
    async def plain(self, ctx):
        pass

    @tasks.loop(minutes=10)
    async def save_configs(self):
        pass


class Stored:
    """Something the host keeps in the cog's state."""


class AuditedSet(set):
    """An in-progress set a host assigns, which keeps its cog."""

    def __init__(self, cog):
        super().__init__()
        self.cog = cog


class HostConfig(AntiNukeConfig):
    """A host's settings record, which keeps its cog."""

    def __init__(self, cog):
        super().__init__()
        self.cog = cog


def iterators_over(cog):
    """Every kind of iterator over the cog's maps and sets: over a map and its keys(), values()
    and items(), forwards and backwards, and over a set and a list."""
    cog.guild_configs[GUILD] = AntiNukeConfig()
    cog.recent_actions[GUILD] = {7: {"ban": [1.0], "channel_ids": {3}}}
    entry = cog.recent_actions[GUILD][7]
    made = [iter(entry["channel_ids"]), iter(entry["ban"])]
    for mapping in (cog.guild_configs, cog.recent_actions, cog.recent_actions[GUILD], entry):
        for source in (mapping, mapping.keys(), mapping.values(), mapping.items()):
            made += [iter(source), reversed(source)]
    return made


def cycle_through_the_state(cog, stored):
    stored.cog, stored.view = cog, cog.recent_actions  # the state reaches the cog and itself


def view_kept(cog, stored):
    kept = cog.recent_actions
    kept[GUILD] = {7: {"ban": [1.0]}}
    return kept


def iterators_kept(cog, stored):
    # The state reaches the cog through a set the host assigned; the cog keeps the iterators.
    if isinstance(cog, an.AntiNuke):
        cog._active_punishments = AuditedSet(cog)
    else:
        cog.active = AuditedSet(cog)
    cog.iterators = iterators_over(cog)


def record_kept(cog, stored):
    cog.guild_configs[GUILD] = HostConfig(cog)  # the state holds the host's record, which holds the cog


KEPT = {"a cycle through the state": cycle_through_the_state, "a view kept": view_kept,
        "iterators kept, the state reaching the cog": iterators_kept,
        "a host's record reaching the cog": record_kept}


@pytest.mark.parametrize("plain", [False, True], ids=["extension", "plain cog"])
@pytest.mark.parametrize("keep", KEPT)
async def test_a_bot_dropped_without_close_goes_with_its_cog(data_dir, plain, keep):
    bot = make_bot()
    if plain:
        await bot.add_cog(PlainAntiNuke(bot))
        cog = bot.get_cog("PlainAntiNuke")
    else:
        await bot.load_extension(EXT)
        cog = bot.get_cog("AntiNuke")
    stored = Stored()
    cog.message_cache[70] = [stored]
    kept = KEPT[keep](cog, stored)
    refs = [weakref.ref(obj) for obj in (bot, cog, stored)]
    del bot, cog, stored
    gc.collect()
    assert refs[0]() is None and refs[1]() is None
    if kept is not None:
        # What the host kept outlives the cog and still answers.
        kept[GUILD][8] = {"kick": [2.0]}
        assert kept == {GUILD: {7: {"ban": [1.0]}, 8: {"kick": [2.0]}}}
    else:
        assert refs[2]() is None  # the state went with the cog
