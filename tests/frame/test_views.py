"""The live views of the cog's state against the plain dicts, lists and sets they stand for.

One table: every operation runs on a plain copy of a store and on the cog's view of it, and
must give the same result (or raise the same error) and leave the same store. Copies, deep
copies and pickles of every view are plain data, and so is what the Redis cache pickles."""

import copy
import functools
import operator
import pickle
import pickletools
from dataclasses import dataclass
from typing import Any

import pytest

from frame_support import make_bot
from qm_antinuke import redis_support
from qm_antinuke.antinuke import AntiNuke, AntiNukeConfig, RedisCache

NOW = 1_700_000_000.0


def record(content, **fields):
    return {"content": content, "timestamp": NOW, "channel_id": 1, "is_reply": False, "is_bot": False,
            "is_webhook": False, **fields}


def stores():
    """Plain contents of the four stores; fresh objects on every call."""
    return {
        "recent_actions": {
            10: {1: {"ban": [NOW - 3, NOW - 2, NOW - 1], "kick": [NOW], "channel_ids": {7, 8, 9},
                     "bot_status": {"is_bot": False, "is_webhook": True}},
                 2: {"ban": [NOW]}},
            11: {3: {"kick": [NOW]}},
        },
        "recent_message_contents": {
            10: {1: [record("a"), record("b", channel_id=2), record("c", is_bot=True)], 2: [record("z")]},
            11: {3: [record("y")]},
        },
        "quarantined_users": {
            10: {1: {"roles": [3, 4, 5], "timestamp": "2026-01-01T00:00:00", "extra": {"x": [1, {"y": 2}, "é"]}},
                 2: {"roles": []}},
            11: {},
        },
        "guild_configs": {10: AntiNukeConfig(), 11: AntiNukeConfig()},
    }


@dataclass
class Case:
    store: str
    path: tuple
    kind: str     # map, sequence, set or record
    key: Any      # an item there (a key, or for sequences and sets an element)
    missing: Any  # an item not there
    value: Any    # what a write puts
    other: Any = None  # a key of the wrong type


VIEWS = {
    "actions": Case("recent_actions", (), "map", 10, 12, {5: {"ban": [NOW]}}, "10"),
    "actions-guild": Case("recent_actions", (10,), "map", 1, 4, {"kick": [NOW], "channel_ids": {3}}, "1"),
    "actions-entry": Case("recent_actions", (10, 1), "map", "ban", "role_delete", [NOW, NOW + 1], 1),
    "time-list": Case("recent_actions", (10, 1, "ban"), "sequence", NOW - 2, NOW + 9, NOW + 5),
    "channel-ids": Case("recent_actions", (10, 1, "channel_ids"), "set", 8, 11, 12, "8"),
    "bot-status": Case("recent_actions", (10, 1, "bot_status"), "record", "is_webhook", "other", False, 1),
    "contents": Case("recent_message_contents", (), "map", 10, 12, {5: [record("n")]}, "10"),
    "contents-guild": Case("recent_message_contents", (10,), "map", 1, 4, [record("n")], "1"),
    "content-records": Case("recent_message_contents", (10, 1), "sequence", record("b", channel_id=2), record("q"),
                            record("new", is_reply=True)),
    "content-record": Case("recent_message_contents", (10, 1, 1), "record", "content", "extra", "changed", 1),
    "quarantine": Case("quarantined_users", (), "map", 10, 12, {5: {"roles": [1]}}, "10"),
    "quarantine-guild": Case("quarantined_users", (10,), "map", 1, 4, {"roles": [9], "timestamp": "t"}, "1"),
    "quarantine-record": Case("quarantined_users", (10, 1), "map", "roles", "note", [1, "x", None, 2.5, 2**70], 1),
    "record-object": Case("quarantined_users", (10, 1, "extra"), "map", "x", "z", {"n": [1]}, 1),
    "record-list": Case("quarantined_users", (10, 1, "roles"), "sequence", 4, 6, "\ud800"),
    "record-nested-list": Case("quarantined_users", (10, 1, "extra", "x"), "sequence", 1, 2, {"k": None}),
    "configs": Case("guild_configs", (), "map", 10, 12, None, "10"),  # value: an AntiNukeConfig, made per test
}


def set_item(m, key, value):
    m[key] = value


def del_item(m, key):
    del m[key]


READS = {
    "len": lambda m, c: len(m),
    "bool": lambda m, c: bool(m),
    "iter": lambda m, c: list(m),
    "repr": lambda m, c: repr(m),
    "copy": lambda m, c: copy.copy(m),
    "deepcopy": lambda m, c: copy.deepcopy(m),
    "pickle": lambda m, c: pickle.loads(pickle.dumps(m)),
}

KEYED_READS = {
    "contains": lambda m, c: (c.key in m, c.missing in m, c.other in m),
    "getitem": lambda m, c: m[c.key],
    "getitem-missing": lambda m, c: m[c.missing],
    "get": lambda m, c: (m.get(c.key), m.get(c.missing), m.get(c.missing, "fallback")),
    "views": lambda m, c: (list(m.keys()), list(m.values()), list(m.items())),
    "eq": lambda m, c: (m == copy.copy(m), m != {}, m == {}),
    "setitem-existing": lambda m, c: set_item(m, c.key, c.value),
    "update-existing": lambda m, c: m.update({c.key: c.value}),
}

MAP_OPS = {
    **READS, **KEYED_READS,
    "setitem-new": lambda m, c: set_item(m, c.missing, c.value),
    "delitem": lambda m, c: del_item(m, c.key),
    "delitem-missing": lambda m, c: del_item(m, c.missing),
    "pop": lambda m, c: m.pop(c.key),
    "pop-default": lambda m, c: m.pop(c.missing, "fallback"),
    "pop-missing": lambda m, c: m.pop(c.missing),
    "popitem": lambda m, c: (m.popitem(), m.popitem()),
    "popitem-empty": lambda m, c: (m.clear(), m.popitem()),
    "setdefault-existing": lambda m, c: m.setdefault(c.key, c.value),
    "setdefault-new": lambda m, c: m.setdefault(c.missing, c.value),
    "update-new": lambda m, c: m.update({c.missing: c.value}),
    "clear": lambda m, c: m.clear(),
}

SEQUENCE_OPS = {
    **READS,
    "contains": lambda s, c: (c.key in s, c.missing in s),
    "getitem": lambda s, c: (s[0], s[-1]),
    "getitem-out": lambda s, c: s[10],
    "getitem-wrong-type": lambda s, c: s["0"],
    "slice": lambda s, c: (s[1:], s[::-1], s[:0]),
    "setitem": lambda s, c: set_item(s, 0, c.value),
    "setitem-negative": lambda s, c: set_item(s, -1, c.value),
    "setitem-out": lambda s, c: set_item(s, 10, c.value),
    "setitem-slice": lambda s, c: set_item(s, slice(0, 1), [c.value, c.value]),
    "setitem-extended-slice": lambda s, c: set_item(s, slice(None, None, 2), [c.value] * 5),
    "delitem": lambda s, c: del_item(s, 0),
    "delitem-negative": lambda s, c: del_item(s, -1),
    "delitem-out": lambda s, c: del_item(s, -10),
    "delitem-slice": lambda s, c: del_item(s, slice(None, None, 2)),
    "insert": lambda s, c: s.insert(1, c.value),
    "insert-past-end": lambda s, c: s.insert(100, c.value),
    "insert-before-start": lambda s, c: s.insert(-100, c.value),
    "append": lambda s, c: s.append(c.value),
    "extend": lambda s, c: s.extend([c.value, c.value]),
    "extend-self": lambda s, c: s.extend(s),
    "iadd": lambda s, c: operator.iadd(s, [c.value]),
    "pop": lambda s, c: s.pop(),
    "pop-first": lambda s, c: s.pop(0),
    "pop-out": lambda s, c: s.pop(10),
    "pop-empty": lambda s, c: (s.clear(), s.pop()),
    "remove": lambda s, c: s.remove(c.key),
    "remove-missing": lambda s, c: s.remove(c.missing),
    "index": lambda s, c: s.index(c.key),
    "index-missing": lambda s, c: s.index(c.missing),
    "count": lambda s, c: (s.count(c.key), s.count(c.missing)),
    "reversed": lambda s, c: list(reversed(s)),
    "reverse": lambda s, c: s.reverse(),
    "eq": lambda s, c: (s == copy.copy(s), s != [], s == []),
    "clear": lambda s, c: s.clear(),
}

SET_OPS = {
    **READS,
    "iter": lambda x, c: sorted(x),
    "contains": lambda x, c: (c.key in x, c.missing in x, c.other in x),
    "add": lambda x, c: x.add(c.value),
    "add-existing": lambda x, c: x.add(c.key),
    "discard": lambda x, c: x.discard(c.key),
    "discard-missing": lambda x, c: x.discard(c.missing),
    "remove": lambda x, c: x.remove(c.key),
    "remove-missing": lambda x, c: x.remove(c.missing),
    "clear": lambda x, c: x.clear(),
    "in-place": lambda x, c: (operator.ior(x, {c.value}), operator.isub(x, {c.key}), operator.ixor(x, {c.missing, 7}),
                              operator.iand(x, {7, 9, c.value})),
    "operators": lambda x, c: (x | {c.value}, x & {c.key}, x - {c.key}, x ^ {c.key, c.value}, {c.value} | x),
    "compare": lambda x, c: (x == {7, 8, 9}, x <= {7, 8, 9, 10}, x < {7, 8}, x >= {8}, x.isdisjoint({c.value})),
}

RECORD_OPS = {**READS, **KEYED_READS}

OPS = {"map": MAP_OPS, "sequence": SEQUENCE_OPS, "set": SET_OPS, "record": RECORD_OPS}

# Where a view's error names no value while the list's does, the error's type must still match.
TYPE_ONLY = {"remove-missing", "index-missing"}
# What these give must be plain data, detached from the store.
PLAIN_RESULTS = {"copy", "deepcopy", "pickle", "pop", "pop-first", "popitem", "slice"}

CASES = [pytest.param(view, op, id=f"{view}-{op}") for view, case in VIEWS.items() for op in OPS[case.kind]]


def outcome(op, target, case):
    try:
        return "value", OPS[case.kind][op](target, case)
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return "error", (type(e), None if op in TYPE_ONLY else str(e))


def comparable(value):
    """Settings records by their fields (a copy is another object); everything else as it is."""
    if isinstance(value, AntiNukeConfig):
        return "AntiNukeConfig", value.to_dict()
    if type(value) in (list, tuple):
        return type(value)(map(comparable, value))
    if type(value) is dict:
        return {k: comparable(v) for k, v in value.items()}
    return value


def is_plain(value):
    if type(value) is dict:
        return all(is_plain(k) and is_plain(v) for k, v in value.items())
    if type(value) in (list, tuple, set):
        return all(map(is_plain, value))
    return value is None or type(value) in (str, int, float, bool, AntiNukeConfig)


def new_cog():
    return AntiNuke(make_bot())


@pytest.mark.parametrize("view,op", CASES)
def test_view_behaves_as_the_plain_data_it_stands_for(data_dir, view, op):
    cog = new_cog()
    case = copy.copy(VIEWS[view])
    plain_root = stores()[case.store]
    if case.store == "guild_configs":
        case.value = AntiNukeConfig()
        for guild, config in plain_root.items():
            cog.guild_configs[guild] = config  # the records themselves are shared, not copied
    else:
        setattr(cog, case.store, copy.deepcopy(plain_root))
    at = functools.partial(functools.reduce, operator.getitem, case.path)
    # The view first: it converts what it is given, while the plain side may keep it.
    got = outcome(op, at(getattr(cog, case.store)), case)
    expected = outcome(op, at(plain_root), case)

    assert comparable(got) == comparable(expected)
    assert getattr(cog, case.store) == plain_root
    if op in PLAIN_RESULTS and got[0] == "value":
        assert is_plain(got[1]), got[1]


def test_copies_of_guild_configs_share_or_copy_the_records(data_dir):
    cog = new_cog()
    config = AntiNukeConfig()
    config.whitelist = [2**70, float("inf"), "\udc00"]
    cog.guild_configs[5] = config
    shallow, deep, pickled = (f(cog.guild_configs) for f in (copy.copy, copy.deepcopy, lambda v: pickle.loads(pickle.dumps(v))))
    assert type(shallow) is dict and shallow[5] is config
    for copied in (deep, pickled):
        assert type(copied) is dict and type(copied[5]) is AntiNukeConfig and copied[5] is not config
        assert copied[5].to_dict() == config.to_dict()
    deep[5].punishment = "ban"
    assert config.punishment != "ban"


def calls_in(pickled):
    """The opcodes of a pickle that name or call a global (the cache's reader refuses them)."""
    return {op.name for op, _, _ in pickletools.genops(pickled)} & {"GLOBAL", "STACK_GLOBAL", "REDUCE", "INST", "OBJ",
                                                                   "NEWOBJ", "NEWOBJ_EX"}


async def test_what_the_redis_cache_pickles_is_plain_data(data_dir, redis_url, monkeypatch):
    import redis.asyncio as redis

    monkeypatch.setenv("QM_ANTINUKE_REDIS_URL", redis_url)
    monkeypatch.setattr(redis_support, "_client", None)
    cog = new_cog()
    for store, value in stores().items():
        if store != "guild_configs":
            setattr(cog, store, value)
    cache = RedisCache()
    await cache.connect()
    raw = redis.Redis.from_url(redis_url)

    entry = cog.recent_actions[10][1]
    assert await cache.set_malicious_user(10, 1, entry) is True
    stored = await raw.get("antinuke:malicious:10:1")
    assert not calls_in(stored) and pickle.loads(stored)["actions"] == stores()["recent_actions"][10][1]

    data = {"quarantine": cog.quarantined_users[10], "records": (cog.recent_message_contents[10][1],),
            "times": [entry["ban"], entry["ban"]]}
    assert await cache.set_guild_cache(10, data) is True
    plain = stores()
    assert await cache.get_guild_cache(10) == {"quarantine": plain["quarantined_users"][10],
                                               "records": (plain["recent_message_contents"][10][1],),
                                               "times": [[NOW - 3, NOW - 2, NOW - 1]] * 2}
    assert await cache.cache_channel_messages(3, cog.recent_message_contents[10][1]) is True
    assert await cache.get_cached_messages(3) == plain["recent_message_contents"][10][1]
    await cache.disconnect()
