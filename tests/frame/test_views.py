"""The live views of the cog's state against the plain dicts, lists and sets they stand for.

One table: every method and operator of the plain dict, list or set (taken from its dir(), so
none is missed) runs on a plain copy of a store and on the cog's view of it, and must give the
same result (or raise the same error) and leave the same store. A list or map a settings record's
field holds, in a guild's record or in one no cog holds, is a view too, against a plain attribute
holding plain data (PlainRecord). A record of fixed fields refuses what would add or remove a
field. Values a store cannot hold are refused with an error that names what it holds, and change
nothing, also through a view whose guild is gone. Then the same for arguments whose own code
changes the store while the view works (an index's __index__, a value's __float__, an iterable's
__iter__, an item's __eq__, a sort key), as rows of a table and as random sequences, against the
view's plain twin (view_twin.py). Copies, deep copies and pickles of every view are plain data,
and so is what the Redis cache pickles."""

import asyncio
import collections.abc
import copy
import copyreg
import functools
import gc
import inspect
import io
import json
import operator
import os
import pickle
import pickletools
import random
import re
import sys
import threading
import types
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction
from typing import Any

import pytest

import view_twin
from frame_support import make_bot
from view_twin import Equal, Items, Number, Side, SortKey, Twin
from qm_antinuke import antinuke, redis_support
from qm_antinuke.antinuke import AntiNuke, AntiNukeConfig, RedisCache

NOW = 1_700_000_000.0
# A settings file that gives fields lists and maps, one of them a field that normally holds a flag.
SETTINGS = {"enabled": [1, {"a": [2, "é"]}], "whitelist": [1, 2, 3, 2**70],
            "thresholds": {"ban": 2, "kick": 4, "custom": {"x": [1, None], "y": "z"}}}
SNAPSHOT = {"id": 1, "content": "hello", "author_id": 2}
LOCK = asyncio.Lock()


def record(content, **fields):
    return {"content": content, "timestamp": NOW, "channel_id": 1, "is_reply": False, "is_bot": False,
            "is_webhook": False, **fields}


def stores():
    """Plain contents of the stores; fresh objects on every call. Settings records stand as they
    are: filled() gives each its plain twin where a path reads its fields."""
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
        "guild_configs": {10: AntiNukeConfig.from_dict(SETTINGS), 11: AntiNukeConfig()},
        # Records no cog holds.
        "free_records": {"new": AntiNukeConfig(), "loaded": AntiNukeConfig.from_dict(SETTINGS)},
        "message_cache": {5: [SNAPSHOT, {**SNAPSHOT, "id": 2}], 6: []},
        "recovery_locks": {10: True, 11: False},
        "message_cache_locks": {5: asyncio.Lock(), 6: asyncio.Lock()},
        "_perm_audit_cooldowns": {10: NOW, 11: NOW - 5},
        "_nick_revert_cooldowns": {10: {1: NOW, 2: NOW + 1}, 11: {}},
        "_nick_revert_backoff": {10: {1: 60.0}, 11: {3: 120.0}},
    }


@dataclass(frozen=True)
class Attr:
    """A step of a path that reads a record's field, as `.name` does."""
    name: str


def step(node, key):
    return getattr(node, key.name) if isinstance(key, Attr) else node[key]


class PlainRecord(types.SimpleNamespace):
    """The plain twin of a settings record: each field a plain attribute holding plain data, as
    a Python object's would. Equal to a record whose fields hold the same."""

    __hash__ = None

    def __eq__(self, other):
        if isinstance(other, AntiNukeConfig):
            return vars(self) == other.to_dict()
        return super().__eq__(other)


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
    "config-list": Case("guild_configs", (10, Attr("whitelist")), "sequence", 2, 9, 4),
    "config-map": Case("guild_configs", (10, Attr("thresholds")), "map", "ban", "note", 3, 1),
    "config-nested-map": Case("guild_configs", (10, Attr("thresholds"), "custom"), "map", "x", "z", {"n": [1]}, 1),
    "config-other-field": Case("guild_configs", (10, Attr("enabled")), "sequence", 1, 5, {"k": [None]}),
    "config-nested-list": Case("guild_configs", (10, Attr("enabled"), 1, "a"), "sequence", "é", 7, [True]),
    "new-record-map": Case("free_records", ("new", Attr("thresholds")), "map", "kick", "note", 5, 1),
    "loaded-record-list": Case("free_records", ("loaded", Attr("whitelist")), "sequence", 3, 9, 2**64),
    "message-cache": Case("message_cache", (), "map", 5, 7, [SNAPSHOT], "5"),
    "recovery-locks": Case("recovery_locks", (), "map", 11, 12, True, "11"),
    "cache-locks": Case("message_cache_locks", (), "map", 5, 7, LOCK, "5"),
    "perm-cooldowns": Case("_perm_audit_cooldowns", (), "map", 10, 12, NOW + 5, "10"),
    "nick-cooldowns": Case("_nick_revert_cooldowns", (), "map", 10, 12, {4: NOW}, "10"),
    "nick-cooldowns-guild": Case("_nick_revert_cooldowns", (10,), "map", 1, 4, NOW + 5, "1"),
    "nick-backoff": Case("_nick_revert_backoff", (), "map", 10, 12, {4: 60.0}, "10"),
    "nick-backoff-guild": Case("_nick_revert_backoff", (10,), "map", 1, 4, 120.0, "1"),
}


def set_item(m, key, value):
    m[key] = value


def del_item(m, key):
    del m[key]


def in_place(op, target, other):
    """`target op= other`: whether the name still holds the same object afterwards."""
    return op(target, other) is target


def alike(key):
    """Keys of other types equal to `key` (and hashing as it), which a dict of int keys finds;
    for a text key, numbers it does not hold."""
    if type(key) is int:
        return [float(key), Decimal(key), Fraction(key), complex(key, 0)]
    return [1.0, Decimal(1)]


def unlike(key):
    """Numbers near an int key that equal none."""
    return [key + 0.5, float("nan"), float("inf"), Decimal("NaN"), Fraction(2 * key + 1, 2)] if type(key) is int else []


def looping(m, items, change, once=False):
    """A for loop over items(m) that changes m at every step (at the first only, with `once`),
    as host code may: what it saw, copied out at once."""
    seen = []
    for x in items(m):
        seen.append(copy.deepcopy(x))
        if not (once and len(seen) > 1):
            change(m, x)
    return seen


def put(key, value):
    return lambda m, x: set_item(m, key, value)


def swap(key, value):
    """Removes the key the loop is at and adds `key`: the size stays."""
    return lambda m, x: (del_item(m, x[0] if type(x) is tuple else x), set_item(m, key, value))


# Rows are named by the method or operator they run, "name" or "name:variant"; every public name
# of the plain type has a row (test_every_name_of_the_plain_type_has_rows). Extra rows (copy.copy,
# pickle) run what uses the view's own hooks.
READS = {
    "__len__": lambda m, c: len(m),
    "__len__:bool": lambda m, c: bool(m),
    "__iter__": lambda m, c: list(m),
    "__repr__": lambda m, c: repr(m),
    "__hash__": lambda m, c: hash(m),
    "__class_getitem__": lambda m, c: type(m)[int].__args__,
    "copy": lambda m, c: m.copy(),
    "copy.copy": lambda m, c: copy.copy(m),
    "copy.deepcopy": lambda m, c: copy.deepcopy(m),
    "pickle": lambda m, c: pickle.loads(pickle.dumps(m)),
}

MAP_OPS = {
    **READS,
    "__contains__": lambda m, c: (c.key in m, c.missing in m, c.other in m),
    "__getitem__": lambda m, c: m[c.key],
    "__getitem__:missing": lambda m, c: m[c.missing],
    "get": lambda m, c: (m.get(c.key), m.get(c.missing), m.get(c.missing, "fallback")),
    "keys": lambda m, c: (list(m.keys()), list(reversed(m.keys())), c.key in m.keys()),
    "values": lambda m, c: (list(m.values()), list(reversed(m.values()))),
    "items": lambda m, c: (list(m.items()), list(reversed(m.items()))),
    "__reversed__": lambda m, c: list(reversed(m)),
    "__eq__": lambda m, c: (m == copy.copy(m), m == {}, m == [], m == m),
    "__ne__": lambda m, c: (m != {}, m != copy.copy(m)),
    "__lt__": lambda m, c: m < {},
    "__le__": lambda m, c: m <= m,
    "__gt__": lambda m, c: {} > m,
    "__ge__": lambda m, c: m >= {},
    "__setitem__": lambda m, c: set_item(m, c.key, c.value),
    "__setitem__:new": lambda m, c: set_item(m, c.missing, c.value),
    "__delitem__": lambda m, c: del_item(m, c.key),
    "__delitem__:missing": lambda m, c: del_item(m, c.missing),
    "pop": lambda m, c: m.pop(c.key),
    "pop:default": lambda m, c: m.pop(c.missing, "fallback"),
    "pop:missing": lambda m, c: m.pop(c.missing),
    "popitem": lambda m, c: (m.popitem(), m.popitem()),
    "popitem:empty": lambda m, c: (m.clear(), m.popitem()),
    "setdefault": lambda m, c: m.setdefault(c.key, c.value),
    "setdefault:new": lambda m, c: m.setdefault(c.missing, c.value),
    "update": lambda m, c: m.update({c.key: c.value}),
    "update:new": lambda m, c: m.update({c.missing: c.value}),
    "update:pairs": lambda m, c: m.update([(c.key, c.value)]),
    "clear": lambda m, c: m.clear(),
    "fromkeys": lambda m, c: (type(m).fromkeys([1, 2]), m.fromkeys("ab", 0)),
    "__or__": lambda m, c: m | {c.missing: c.value},
    "__or__:view": lambda m, c: m | m,
    "__or__:wrong": lambda m, c: m | [(c.key, c.value)],
    "__ror__": lambda m, c: {c.missing: c.value, c.key: None} | m,
    "__ior__": lambda m, c: in_place(operator.ior, m, {c.key: c.value}),
    "__ior__:new": lambda m, c: in_place(operator.ior, m, {c.missing: c.value}),
    "__ior__:pairs": lambda m, c: in_place(operator.ior, m, [(c.key, c.value)]),
    "__ior__:wrong": lambda m, c: in_place(operator.ior, m, 5),
    # Keys of other types: found when equal to a key, refused when unhashable, as by a dict.
    "__contains__:equal-number": lambda m, c: [x in m for x in alike(c.key) + unlike(c.key)],
    "__getitem__:equal-number": lambda m, c: [m[x] for x in alike(c.key)],
    "__getitem__:unequal-number": lambda m, c: [m[x] for x in unlike(c.key)],
    "get:equal-number": lambda m, c: [m.get(x, "fallback") for x in alike(c.key) + unlike(c.key)],
    "keys:equal-number": lambda m, c: [x in m.keys() for x in alike(c.key)],
    "pop:equal-number": lambda m, c: m.pop(alike(c.key)[1]),
    "__delitem__:equal-number": lambda m, c: del_item(m, alike(c.key)[0]),
    "__contains__:unhashable": lambda m, c: [] in m,
    "__getitem__:unhashable": lambda m, c: m[{}],
    "get:unhashable": lambda m, c: m.get([], "fallback"),
    "pop:unhashable": lambda m, c: m.pop([], None),
    "pop:unhashable-empty": lambda m, c: (m.clear(), m.pop([], "fallback"), m.pop({})),
    "__delitem__:unhashable": lambda m, c: del_item(m, {}),
    "__setitem__:unhashable": lambda m, c: set_item(m, [], c.value),
    "setdefault:unhashable": lambda m, c: m.setdefault([c.key], c.value),
    # A loop that changes the map: RuntimeError at its next step once the size changed.
    "__iter__:delete": lambda m, c: looping(m, iter, del_item),
    "__iter__:add": lambda m, c: looping(m, iter, put(c.missing, c.value)),
    "__iter__:set": lambda m, c: looping(m, iter, put(c.key, c.value)),
    "__iter__:swap": lambda m, c: looping(m, iter, swap(c.missing, c.value), once=True),
    "__iter__:clear": lambda m, c: looping(m, iter, lambda m, x: m.clear()),
    "__reversed__:delete": lambda m, c: looping(m, reversed, del_item),
    "__reversed__:swap": lambda m, c: looping(m, reversed, swap(c.missing, c.value), once=True),
    "items:delete": lambda m, c: looping(m, operator.methodcaller("items"), lambda m, x: m.pop(x[0])),
    "items:add": lambda m, c: looping(m, operator.methodcaller("items"), put(c.missing, c.value)),
    "items:swap": lambda m, c: looping(m, operator.methodcaller("items"), swap(c.missing, c.value), once=True),
    "items:reversed-delete": lambda m, c: looping(m, lambda m: reversed(m.items()), lambda m, x: m.pop(x[0])),
    "values:delete": lambda m, c: looping(m, operator.methodcaller("values"), lambda m, x: m.popitem()),
    "values:reversed-add": lambda m, c: looping(m, lambda m: reversed(m.values()), put(c.missing, c.value)),
    "keys:delete": lambda m, c: looping(m, operator.methodcaller("keys"), del_item),
}

# A record's fields are fixed: what would add or remove one is refused with TypeError, and the
# record stays as it was.
RECORD_REFUSALS = {"__setitem__:new", "__delitem__", "pop", "popitem", "popitem:empty", "setdefault:new", "update:new",
                   "__ior__:new", "clear", "pop:unhashable-empty", "__iter__:delete", "__iter__:add", "__iter__:swap", "__iter__:clear",
                   "__reversed__:delete", "__reversed__:swap", "items:delete", "items:add", "items:swap",
                   "items:reversed-delete", "values:delete", "values:reversed-add", "keys:delete"}

SEQUENCE_OPS = {
    **READS,
    "__contains__": lambda s, c: (c.key in s, c.missing in s),
    "__getitem__": lambda s, c: (s[0], s[-1]),
    "__getitem__:out": lambda s, c: s[10],
    "__getitem__:wrong-type": lambda s, c: s["0"],
    "__getitem__:slice": lambda s, c: (s[1:], s[::-1], s[:0], s[1::sys.maxsize], s[::-sys.maxsize]),
    "__setitem__": lambda s, c: set_item(s, 0, c.value),
    "__setitem__:negative": lambda s, c: set_item(s, -1, c.value),
    "__setitem__:out": lambda s, c: set_item(s, 10, c.value),
    "__setitem__:slice": lambda s, c: set_item(s, slice(0, 1), [c.value, c.value]),
    "__setitem__:extended-slice": lambda s, c: set_item(s, slice(None, None, 2), [c.value] * 5),
    "__setitem__:step-maxsize": lambda s, c: set_item(s, slice(2, None, sys.maxsize), [c.value]),
    "__delitem__": lambda s, c: del_item(s, 0),
    "__delitem__:negative": lambda s, c: del_item(s, -1),
    "__delitem__:out": lambda s, c: del_item(s, -10),
    "__delitem__:slice": lambda s, c: del_item(s, slice(None, None, 2)),
    "__delitem__:step-maxsize": lambda s, c: del_item(s, slice(1, None, sys.maxsize)),
    "insert": lambda s, c: s.insert(1, c.value),
    "insert:past-end": lambda s, c: s.insert(100, c.value),
    "insert:before-start": lambda s, c: s.insert(-100, c.value),
    "append": lambda s, c: s.append(c.value),
    "extend": lambda s, c: s.extend([c.value, c.value]),
    "extend:self": lambda s, c: s.extend(s),
    "__iadd__": lambda s, c: in_place(operator.iadd, s, [c.value]),
    "__iadd__:wrong": lambda s, c: in_place(operator.iadd, s, 5),
    "__add__": lambda s, c: s + [c.value],
    "__add__:view": lambda s, c: s + s,
    "__add__:reflected": lambda s, c: [c.value] + s,
    "__add__:wrong": lambda s, c: s + (c.value,),
    "__mul__": lambda s, c: (s * 2, s * 0, s * -1),
    "__mul__:wrong": lambda s, c: s * 2.0,
    "__mul__:overflow": lambda s, c: s * sys.maxsize,
    "__rmul__": lambda s, c: 2 * s,
    "__imul__": lambda s, c: in_place(operator.imul, s, 2),
    "__imul__:zero": lambda s, c: in_place(operator.imul, s, 0),
    "__imul__:wrong": lambda s, c: in_place(operator.imul, s, "2"),
    "__imul__:overflow": lambda s, c: in_place(operator.imul, s, sys.maxsize),
    "pop": lambda s, c: s.pop(),
    "pop:first": lambda s, c: s.pop(0),
    "pop:out": lambda s, c: s.pop(10),
    "pop:empty": lambda s, c: (s.clear(), s.pop()),
    "remove": lambda s, c: s.remove(c.key),
    "remove:missing": lambda s, c: s.remove(c.missing),
    "index": lambda s, c: s.index(c.key),
    "index:missing": lambda s, c: s.index(c.missing),
    "count": lambda s, c: (s.count(c.key), s.count(c.missing)),
    "__reversed__": lambda s, c: list(reversed(s)),
    "reverse": lambda s, c: s.reverse(),
    "sort": lambda s, c: s.sort(key=repr, reverse=True),
    "sort:items": lambda s, c: s.sort(),
    "__eq__": lambda s, c: (s == copy.copy(s), s == [], s == (), s == s),
    "__ne__": lambda s, c: (s != [], s != copy.copy(s)),
    "__lt__": lambda s, c: (s < s + [c.value], s < [], s < s, s < [c.missing]),
    "__lt__:wrong": lambda s, c: s < (),
    "__le__": lambda s, c: (s <= s.copy(), s <= []),
    "__gt__": lambda s, c: (s > [], s > s + [c.value], [] > s),
    "__ge__": lambda s, c: (s >= s.copy(), s >= s + [c.value]),
    "clear": lambda s, c: s.clear(),
}

SET_OPS = {
    **READS,
    "__iter__": lambda x, c: sorted(x),
    "__contains__": lambda x, c: (c.key in x, c.missing in x, c.other in x),
    "add": lambda x, c: x.add(c.value),
    "add:existing": lambda x, c: x.add(c.key),
    "discard": lambda x, c: x.discard(c.key),
    "discard:missing": lambda x, c: (x.discard(c.missing), x.discard(c.other)),
    "remove": lambda x, c: x.remove(c.key),
    "remove:missing": lambda x, c: x.remove(c.missing),
    "pop": lambda x, c: sorted(x.pop() for _ in range(len(x))),
    "pop:empty": lambda x, c: (x.clear(), x.pop()),
    "clear": lambda x, c: x.clear(),
    "update": lambda x, c: x.update([c.value], {c.missing}),
    "update:wrong": lambda x, c: x.update(5),
    "intersection_update": lambda x, c: x.intersection_update([c.key, c.value, c.other], {c.key, 9}),
    "difference_update": lambda x, c: x.difference_update([c.key, c.other], {9}),
    "symmetric_difference_update": lambda x, c: x.symmetric_difference_update([c.key, c.value, c.value]),
    "union": lambda x, c: (x.union([c.value], {c.other}), x.union()),
    "intersection": lambda x, c: (x.intersection([c.key, c.other]), x.intersection({7, 9}, [9])),
    "difference": lambda x, c: (x.difference([c.key]), x.difference({7}, [9])),
    "symmetric_difference": lambda x, c: x.symmetric_difference([c.key, c.other]),
    "issubset": lambda x, c: (x.issubset([7, 8, 9, 10]), x.issubset({7})),
    "issuperset": lambda x, c: (x.issuperset([8]), x.issuperset({c.missing})),
    "isdisjoint": lambda x, c: (x.isdisjoint([c.value]), x.isdisjoint({c.key})),
    "__or__": lambda x, c: x | {c.value},
    "__or__:view": lambda x, c: x | x,
    "__or__:wrong": lambda x, c: x | [c.value],
    "__ror__": lambda x, c: frozenset({c.value}) | x,
    "__and__": lambda x, c: x & {c.key},
    "__rand__": lambda x, c: {c.key, c.value} & x,
    "__sub__": lambda x, c: x - {c.key},
    "__rsub__": lambda x, c: {c.key, c.value} - x,
    "__xor__": lambda x, c: x ^ {c.key, c.value},
    "__rxor__": lambda x, c: {c.key, c.value} ^ x,
    "__ior__": lambda x, c: in_place(operator.ior, x, {c.value}),
    "__ior__:view": lambda x, c: in_place(operator.ior, x, x),
    "__ior__:wrong": lambda x, c: in_place(operator.ior, x, [c.value]),
    "__iand__": lambda x, c: in_place(operator.iand, x, {7, 9, c.value}),
    "__isub__": lambda x, c: in_place(operator.isub, x, frozenset({c.key, c.other})),
    "__ixor__": lambda x, c: in_place(operator.ixor, x, {c.missing, 7}),
    "__ixor__:view": lambda x, c: in_place(operator.ixor, x, x),
    "__eq__": lambda x, c: (x == {7, 8, 9}, x == frozenset({7}), x == [7, 8, 9]),
    "__ne__": lambda x, c: (x != {7, 8, 9}, x != set()),
    "__le__": lambda x, c: (x <= {7, 8, 9, 10}, x <= {7}),
    "__lt__": lambda x, c: (x < {7, 8}, x < {7, 8, 9, 10}),
    "__lt__:wrong": lambda x, c: x < [7],
    "__ge__": lambda x, c: (x >= {8}, x >= {1}),
    "__gt__": lambda x, c: (x > {8}, x > x),
    "__reduce__": lambda x, c: pickle.loads(pickle.dumps(x, protocol=2)),
    "__contains__:equal-number": lambda x, c: [y in x for y in alike(c.key) + unlike(c.key)],
    "__contains__:set": lambda x, c: ({c.key} in x, set() in x, frozenset() in x),
    "remove:equal-number": lambda x, c: x.remove(alike(c.key)[0]),
    "discard:equal-number": lambda x, c: x.discard(alike(c.key)[2]),
    "__contains__:unhashable": lambda x, c: [] in x,
    "discard:unhashable": lambda x, c: x.discard([]),
    "remove:unhashable": lambda x, c: x.remove({}),
    "add:unhashable": lambda x, c: x.add([]),
    # A loop that changes the set fails at its next step (what it saw before is not compared: a
    # set's order is its own).
    "__iter__:discard": lambda x, c: len(looping(x, iter, lambda x, e: x.discard(c.key), once=True)),
    "__iter__:add": lambda x, c: len(looping(x, iter, lambda x, e: x.add(c.value))),
    "__iter__:same-size": lambda x, c: sorted(looping(x, iter, lambda x, e: x.add(e))),
}

OPS = {"map": MAP_OPS, "sequence": SEQUENCE_OPS, "set": SET_OPS, "record": MAP_OPS}
PLAIN = {"map": dict, "record": dict, "sequence": list, "set": set}
# What no view is asked: it is never made or initialised from Python, looked up by its own
# attribute machinery, measured in memory, or documented as the plain type.
NOT_OPERATIONS = {"__new__", "__init__", "__getattribute__", "__sizeof__", "__doc__"}

# What these give must be plain data, detached from the store.
PLAIN_RESULTS = {"copy", "copy.copy", "copy.deepcopy", "pickle", "pop", "popitem", "__getitem__:slice", "fromkeys",
                 "__or__", "__ror__", "__add__", "__mul__", "__rmul__", "union", "intersection", "difference",
                 "symmetric_difference", "__and__", "__rand__", "__sub__", "__rsub__", "__xor__", "__rxor__"}

CASES = [pytest.param(view, op, id=f"{view}-{op}") for view, case in VIEWS.items() for op in OPS[case.kind]]


def plain_name(match):
    view = getattr(antinuke, match[1])
    return next(plain.__name__ for abc, plain in ((collections.abc.Mapping, dict), (collections.abc.Set, set),
                                                  (collections.abc.Sequence, list)) if issubclass(view, abc))


def error_of(e):
    """An error as compared: a view's class named in its text (Python's own texts for unhashable
    types and operands it refuses) reads as the plain type it stands for."""
    return type(e), re.sub(r"(?:qm_antinuke\.antinuke\.)?(_\w+View)\b", plain_name, str(e))


def outcome(op, target, case):
    try:
        return "value", OPS[case.kind][op](target, case)
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return "error", error_of(e)


def comparable(value):
    """Settings records by their fields and locks by their state (a copy is another object);
    everything else as it is."""
    if isinstance(value, AntiNukeConfig):
        return "AntiNukeConfig", value.to_dict()
    if isinstance(value, asyncio.Lock):
        return "Lock", value.locked()
    if type(value) in (list, tuple):
        return type(value)(map(comparable, value))
    if type(value) is dict:
        return {k: comparable(v) for k, v in value.items()}
    return value


def is_plain(value):
    if type(value) is dict:
        return all(is_plain(k) and is_plain(v) for k, v in value.items())
    if type(value) in (list, tuple, set, frozenset):
        return all(map(is_plain, value))
    # A lock is one of the cog's own objects, held and handed out as itself.
    return value is None or type(value) in (str, int, float, bool, AntiNukeConfig, asyncio.Lock)


def new_cog():
    return AntiNuke(make_bot())


def twins(records):
    return {key: PlainRecord(**config.to_dict()) for key, config in records.items()}


def filled(case):
    """The owner of the store `case` names (a cog, or for records no cog holds a namespace),
    holding stores()'s content, and a plain copy of that store. Settings records and locks are
    the objects themselves, shared; where the path reads a record's fields, the plain copy holds
    the records' plain twins."""
    plain_root = stores()[case.store]
    if case.store == "free_records":
        owner = types.SimpleNamespace(free_records=plain_root)
    else:
        owner = new_cog()
        if case.store == "guild_configs":
            for guild, config in plain_root.items():
                owner.guild_configs[guild] = config
        else:
            setattr(owner, case.store, plain_root if case.store == "message_cache_locks" else copy.deepcopy(plain_root))
    if any(isinstance(key, Attr) for key in case.path):
        plain_root = twins(plain_root)
    return owner, plain_root


at_path = functools.partial(functools.reduce, step)


@pytest.mark.parametrize("view,op", CASES)
def test_view_behaves_as_the_plain_data_it_stands_for(data_dir, view, op):
    case = copy.copy(VIEWS[view])
    if view == "configs":
        case.value = AntiNukeConfig()
    cog, plain_root = filled(case)
    # The view first: it converts what it is given, while the plain side may keep it.
    got = outcome(op, at_path(case.path, getattr(cog, case.store)), case)
    if case.kind == "record" and op in RECORD_REFUSALS:
        assert got[0] == "error" and got[1][0] is TypeError, got
        assert getattr(cog, case.store) == plain_root
        return
    expected = outcome(op, at_path(case.path, plain_root), case)

    assert comparable(got) == comparable(expected)
    assert getattr(cog, case.store) == plain_root
    if op.split(":")[0] in PLAIN_RESULTS and got[0] == "value":
        assert is_plain(got[1]), got[1]


def public_names(plain):
    """What the plain type answers beyond what every object does."""
    return {name for name in dir(plain) if name not in NOT_OPERATIONS
            and inspect.getattr_static(plain, name) is not inspect.getattr_static(object, name, None)}


@pytest.mark.parametrize("kind", OPS)
def test_every_name_of_the_plain_type_has_rows_and_every_view_has_it(data_dir, kind):
    names = public_names(PLAIN[kind])
    assert names - {op.split(":")[0] for op in OPS[kind]} == set()
    for view, case in VIEWS.items():
        if case.kind == kind:
            cog, _ = filled(case)
            target = at_path(case.path, getattr(cog, case.store))
            assert {name for name in names if not hasattr(target, name)} == set(), view


def content(**fields):
    return lambda records, cog: records.append(fields)


# Values a store cannot hold: (view, operation on the view and the cog, error, its text). Each is
# refused naming what the place holds, and leaves the store as it was, also through a view whose
# guild is gone (which must not make the guild again).
REFUSED = [
    ("time-list", lambda t, cog: t.append("x"), TypeError, "a time must be a number, not str"),
    ("time-list", lambda t, cog: t.insert(0, None), TypeError, "a time must be a number, not NoneType"),
    ("time-list", lambda t, cog: t.extend([NOW, "x"]), TypeError, "a time must be a number, not str"),
    ("time-list", lambda t, cog: set_item(t, slice(0, 0), [NOW, b"1"]), TypeError, "a time must be a number, not bytes"),
    ("time-list", lambda t, cog: operator.iadd(t, [NOW, "x"]), TypeError, "a time must be a number, not str"),
    ("actions-entry", lambda e, cog: set_item(e, "ban", 5), TypeError,
     "a time list must be an iterable of numbers, not int"),
    ("actions-entry", lambda e, cog: set_item(e, "ban", [NOW, "x"]), TypeError, "a time must be a number, not str"),
    ("actions-entry", lambda e, cog: e.setdefault("kick_new"), TypeError,
     "a time list must be an iterable of numbers, not NoneType"),
    ("actions-entry", lambda e, cog: set_item(e, "channel_ids", [7, "8"]), TypeError,
     "a channel id must be an integer id, not str"),
    ("actions-entry", lambda e, cog: set_item(e, "channel_ids", [2**64]), ValueError,
     "a channel id must be an integer id within 64 bits"),
    ("actions-entry", lambda e, cog: set_item(e, "bot_status", True), TypeError,
     "bot_status must be a mapping of is_bot and is_webhook, not bool"),
    ("actions-entry", lambda e, cog: set_item(e, 1, [NOW]), TypeError, "keys of an action entry are texts"),
    ("actions-guild", lambda g, cog: set_item(g, 1, [NOW]), TypeError,
     "an action entry must be a mapping of action keys to time lists, not list"),
    ("actions-guild", lambda g, cog: set_item(g, 5, {"ban": [NOW], "kick": "x"}), TypeError,
     "a time must be a number, not str"),
    ("actions-guild", lambda g, cog: set_item(g, "1", {}), TypeError, "a key of this map must be an integer id, not str"),
    ("actions", lambda m, cog: set_item(m, 2**64, {}), ValueError, "a key of this map must be an integer id within 64 bits"),
    ("actions", lambda m, cog: set_item(m, 10, {1.0: {}}), TypeError,
     "a key of this map must be an integer id, not float"),
    ("actions", lambda m, cog: setattr(cog, "recent_actions", {1: {2: {"ban": [NOW, "x"]}}}), TypeError,
     "a time must be a number, not str"),
    ("actions", lambda m, cog: setattr(cog, "recent_actions", [(1, {})]), TypeError,
     "a map of ids must be a mapping, not list"),
    ("channel-ids", lambda x, cog: x.add("8"), TypeError, "an element of this set must be an integer id, not str"),
    ("channel-ids", lambda x, cog: x.add(2**64), ValueError, "an element of this set must be an integer id within 64 bits"),
    ("channel-ids", lambda x, cog: x.update([1], [2, "3"]), TypeError,
     "an element of this set must be an integer id, not str"),
    ("channel-ids", lambda x, cog: operator.ior(x, {1, "3"}), TypeError,
     "an element of this set must be an integer id, not str"),
    ("channel-ids", lambda x, cog: x.symmetric_difference_update([1, None]), TypeError,
     "an element of this set must be an integer id, not NoneType"),
    ("bot-status", lambda b, cog: set_item(b, "other", True), TypeError, "bot_status holds only is_bot and is_webhook"),
    ("content-records", lambda r, cog: r.append(5), TypeError, "a content record must be a mapping of content, "
     "timestamp, channel_id, is_reply, is_bot and is_webhook, not int"),
    ("content-records", content(content="x"), ValueError, "a content record needs its timestamp"),
    ("content-records", content(timestamp="x"), TypeError, "a content record's timestamp must be a number, not str"),
    ("content-records", content(timestamp=NOW, content=b"x"), TypeError,
     "a content record's content must be a str, not bytes"),
    ("content-records", content(timestamp=NOW, content="\ud800"), ValueError,
     "a content record's content must be text without lone surrogates"),
    ("content-records", content(timestamp=NOW, channel_id=1.0), TypeError,
     "a content record's channel_id must be an integer, not float"),
    ("content-records", content(timestamp=NOW, channel_id=2**64), ValueError,
     "a content record's channel_id must be an integer within 64 bits"),
    ("contents-guild", lambda g, cog: set_item(g, 1, 5), TypeError,
     "an author's content records must be an iterable of content records, not int"),
    ("contents", lambda m, cog: setattr(cog, "recent_message_contents", {1: {2: [{"content": "x"}]}}), ValueError,
     "a content record needs its timestamp"),
    ("content-record", lambda r, cog: set_item(r, "timestamp", "x"), TypeError,
     "a content record's timestamp must be a number, not str"),
    ("record-list", lambda r, cog: r.append(object()), TypeError, "Object of type object is not JSON serializable"),
    ("quarantine-guild", lambda q, cog: set_item(q, "1", {}), TypeError, "a key of this map must be an integer id, not str"),
    ("quarantine", lambda m, cog: setattr(cog, "quarantined_users", {1: {"2": {}}}), TypeError,
     "a key of this map must be an integer id, not str"),
    ("configs", lambda c, cog: set_item(c, 1, {"enabled": True}), TypeError, "guild_configs holds AntiNukeConfig objects"),
    ("config-list", lambda s, cog: s.append(object()), TypeError, "Object of type object is not JSON serializable"),
    ("config-list", lambda s, cog: set_item(s, slice(0, 1), [1, {2}]), TypeError,
     "Object of type set is not JSON serializable"),
    ("config-map", lambda m, cog: set_item(m, 1, 2), TypeError, "keys of a stored object are texts"),
    ("config-nested-map", lambda m, cog: m.setdefault("z", b"x"), TypeError, "Object of type bytes is not JSON serializable"),
    ("config-nested-list", lambda s, cog: s.insert(0, object()), TypeError, "Object of type object is not JSON serializable"),
    ("loaded-record-list", lambda s, cog: operator.iadd(s, [object()]), TypeError,
     "Object of type object is not JSON serializable"),
    ("new-record-map", lambda m, cog: operator.ior(m, {"kick": {1j}}), TypeError, "Object of type set is not JSON serializable"),
    ("message-cache", lambda m, cog: set_item(m, "5", []), TypeError, "a key of this map must be an integer id, not str"),
    ("message-cache", lambda m, cog: setattr(cog, "message_cache", [(5, [])]), TypeError,
     "message_cache takes a mapping of integer ids"),
    ("recovery-locks", lambda m, cog: set_item(m, 1.0, True), TypeError, "a key of this map must be an integer id, not float"),
    ("cache-locks", lambda m, cog: m.setdefault(2**64, LOCK), ValueError,
     "a key of this map must be an integer id within 64 bits"),
    ("perm-cooldowns", lambda m, cog: set_item(m, 10, "soon"), TypeError, "the value must be a number, not str"),
    ("perm-cooldowns", lambda m, cog: m.setdefault(12), TypeError, "the value must be a number, not NoneType"),
    ("nick-cooldowns", lambda m, cog: set_item(m, 10, 5), TypeError, "a map of ids must be a mapping, not int"),
    ("nick-cooldowns", lambda m, cog: set_item(m, 10, {"1": NOW}), TypeError,
     "a key of this map must be an integer id, not str"),
    ("nick-cooldowns", lambda m, cog: setattr(cog, "_nick_revert_cooldowns", {1: {2: None}}), TypeError,
     "the value must be a number, not NoneType"),
    ("nick-cooldowns-guild", lambda m, cog: set_item(m, 1, None), TypeError, "the value must be a number, not NoneType"),
    ("nick-backoff", lambda m, cog: operator.ior(m, {1: {2: "x"}}), TypeError, "the value must be a number, not str"),
    ("nick-backoff-guild", lambda m, cog: m.setdefault(5, "x"), TypeError, "the value must be a number, not str"),
]
REFUSED_CASES = [pytest.param(view, op, error, text, stale, id=f"{view}-{i}-{'stale' if stale else 'live'}")
                 for i, (view, op, error, text) in enumerate(REFUSED)
                 for stale in (False, True) if VIEWS[view].path or not stale]


@pytest.mark.parametrize("view,op,error,text,stale", REFUSED_CASES)
def test_a_refused_value_names_what_the_place_holds_and_changes_nothing(data_dir, view, op, error, text, stale):
    case = VIEWS[view]
    cog, plain_root = filled(case)
    target = at_path(case.path, getattr(cog, case.store))
    if stale:
        del getattr(cog, case.store)[case.path[0]], plain_root[case.path[0]]
    with pytest.raises(error) as refused:
        op(target, cog)
    assert str(refused.value) == text
    assert getattr(cog, case.store) == plain_root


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


class HostConfig(AntiNukeConfig):
    """A host's settings record: a subclass with attributes and a method of its own."""

    def __init__(self, note="kept"):
        super().__init__()
        self.note, self.seen = note, [note]

    def describe(self):
        return f"{self.note}: {self.punishment}"


class SlottedConfig(AntiNukeConfig):
    """A host's settings record whose own attribute is a slot."""

    __slots__ = ("tag",)


class PlainSubConfig(AntiNukeConfig):
    """A host's settings record that adds nothing of its own."""


class LockedConfig(HostConfig):
    """A host's settings record with a copy protocol of its own: the lock it holds is left out of
    its state and made anew when the state is put back."""

    def __init__(self, note="kept"):
        super().__init__(note)
        self.lock = threading.Lock()

    def __getstate__(self):
        state = self.__dict__.copy()
        del state["lock"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.lock = threading.Lock()


class CachedConfig(HostConfig):
    """A host's settings record whose __getstate__ leaves out a cache, with no __setstate__: its
    state is put back as pickle puts back a plain object's."""

    def __init__(self):
        super().__init__()
        self.cache = threading.Lock()

    def __getstate__(self):
        return {name: value for name, value in self.__dict__.items() if name != "cache"}


class AuditedConfig(AntiNukeConfig):
    """A host's settings record that notes every attribute set on it."""

    def __init__(self):
        super().__init__()
        object.__setattr__(self, "set_names", [])

    def __setattr__(self, name, value):
        self.set_names.append(name)
        super().__setattr__(name, value)


class NeedsCogConfig(AntiNukeConfig):
    """A host's settings record whose constructor needs an argument."""

    def __init__(self, cog):
        super().__init__()
        self.cog = cog


def loaded_through_the_cog(cog, record):
    handed = [record]  # handed over once: the cog's store is what keeps it
    cog.load_config = lambda guild_id: handed.pop()  # a wrapper set on the cog
    return cog.get_guild_config(5)


def loaded_at_start(record, data_dir):
    handed = [record]
    (data_dir / "config" / "5_config.json").write_text("{}")
    return type("HostAntiNuke", (AntiNuke,), {"load_config": lambda self, guild_id: handed.pop()})(make_bot())


def read_with_from_dict(data_dir):
    """A host's load_config that reads the file itself and builds its own class from it."""
    (data_dir / "config" / "5_config.json").write_text(json.dumps({"enabled": True, "punishment": "ban"}))

    def load_config(self, guild_id):
        return HostConfig.from_dict(json.loads((self.config_dir / f"{guild_id}_config.json").read_text()))

    return type("HostAntiNuke", (AntiNuke,), {"load_config": load_config})(make_bot())


# The ways a host's record gets into guild_configs; each answers the cog that holds it.
HOST_RECORD_STORES = {
    "stored": lambda cog, rec, d: cog.guild_configs.__setitem__(5, rec),
    "set by default": lambda cog, rec, d: cog.guild_configs.setdefault(5, rec),
    "updated": lambda cog, rec, d: cog.guild_configs.update({5: rec}),
    "assigned as a mapping": lambda cog, rec, d: setattr(cog, "guild_configs", {5: rec}),
    "answered by load_config": lambda cog, rec, d: loaded_through_the_cog(cog, rec),
    "answered by load_config at start": lambda cog, rec, d: loaded_at_start(rec, d),
    "built by from_dict in load_config at start": lambda cog, rec, d: read_with_from_dict(d),
}


@pytest.mark.parametrize("how", HOST_RECORD_STORES)
async def test_a_hosts_record_reads_back_as_the_object_stored(data_dir, how):
    """A subclass instance keeps its class, attributes and methods in guild_configs once the host
    lets go of it, while the C++ readers and the file read its fields; copies of the map copy it
    whole."""
    cog = new_cog()
    record = HostConfig()
    record.enabled, record.punishment = True, "ban"
    held = HOST_RECORD_STORES[how](cog, record, data_dir)
    cog = held if isinstance(held, AntiNuke) else cog
    del record, held
    gc.collect()

    got = cog.guild_configs[5]
    assert type(got) is HostConfig and got.note == "kept" and got.describe() == "kept: ban"
    assert cog.get_guild_config(5) is got and list(cog.guild_configs.values()) == [got]
    assert dict(cog.guild_configs.items())[5] is got and copy.copy(cog.guild_configs)[5] is got
    got.thresholds["ban"] = 1  # read by the threshold test, and written by the save
    assert await cog.record_action(5, 7, "ban") is True
    assert await cog.save_config(5) is True
    assert json.loads((data_dir / "config" / "5_config.json").read_text())["punishment"] == "ban"
    for copied in (copy.deepcopy(cog.guild_configs)[5], pickle.loads(pickle.dumps(cog.guild_configs))[5]):
        assert type(copied) is HostConfig and copied is not got
        assert copied.describe() == "kept: ban" and copied.to_dict() == got.to_dict()


RECORD_COPIES = {
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    **{f"pickle {protocol}": functools.partial(lambda r, p: pickle.loads(pickle.dumps(r, p)), p=protocol)
       for protocol in range(pickle.HIGHEST_PROTOCOL + 1)},
}


@pytest.mark.parametrize("copier", RECORD_COPIES)
@pytest.mark.parametrize("cls", [AntiNukeConfig, HostConfig, SlottedConfig, LockedConfig, CachedConfig],
                         ids=lambda cls: cls.__name__)
def test_a_copied_record_keeps_its_class_and_attributes(cls, copier):
    """A subclass's own __getstate__ and __setstate__ decide what its copy holds; the fields are
    copied whole either way, and no __init__ runs."""
    record = cls()
    record.whitelist = [1, 2**70]
    record.punishment = "ban"
    if isinstance(record, HostConfig):
        record.itself = record
    elif cls is SlottedConfig:
        record.tag = "t"
    copied = RECORD_COPIES[copier](record)
    assert type(copied) is cls and copied is not record and copied.to_dict() == record.to_dict()
    copied.whitelist.append(3)
    assert record.whitelist == [1, 2**70]  # its own record
    if isinstance(record, HostConfig):
        assert copied.note == "kept" and copied.describe() == "kept: ban"
        assert copied.itself is (record if copier == "copy.copy" else copied)
        assert (copied.seen is record.seen) == (copier == "copy.copy")
    elif cls is SlottedConfig:
        assert copied.tag == "t"
    if cls is LockedConfig:  # left out, and made anew by its __setstate__
        assert type(copied.lock) is type(record.lock) and copied.lock is not record.lock
    if cls is CachedConfig:  # left out, and nothing makes it anew
        assert "cache" not in vars(copied) and set(vars(copied)) == set(vars(record)) - {"cache"}


class FormerPickler(pickle.Pickler):
    """Pickles a settings record in the form stored pickles have: made by copyreg.__newobj__ from
    its class, then given the dict of its fields, or the pair of that dict and what
    object.__getstate__ gives of a subclass instance's own attributes."""

    def reducer_override(self, obj):
        if not isinstance(obj, AntiNukeConfig):
            return NotImplemented
        state, own = obj.to_dict(), object.__getstate__(obj)
        return copyreg.__newobj__, (type(obj),), state if own is None else (state, own)


def former_pickle(record, protocol):
    out = io.BytesIO()
    FormerPickler(out, protocol).dump(record)
    return out.getvalue()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("cls", [AntiNukeConfig, PlainSubConfig, HostConfig, SlottedConfig], ids=lambda cls: cls.__name__)
def test_a_record_without_its_own_copy_protocol_pickles_as_it_always_did(cls, protocol):
    record = cls()
    record.whitelist, record.thresholds["ban"] = [1, 2**70], 9
    if cls is HostConfig:
        record.itself = record
    elif cls is SlottedConfig:
        record.tag = "t"
    stored = former_pickle(record, protocol)
    assert pickle.dumps(record, protocol) == stored
    loaded = pickle.loads(stored)
    assert type(loaded) is cls and loaded.to_dict() == record.to_dict()


FROM_DICT_DATA = {"enabled": True, "whitelist": [4], "thresholds": {"ban": 2}, "unknown": 1}


@pytest.mark.parametrize("cls", [AntiNukeConfig, HostConfig, SlottedConfig, LockedConfig, AuditedConfig],
                         ids=lambda cls: cls.__name__)
def test_from_dict_builds_the_class_it_is_called_on(cls):
    """As a Python class method: the class's own constructor, called without arguments, then
    each field set in field order, with from_dict's defaults for the keys the map lacks."""
    made = cls.from_dict(FROM_DICT_DATA)
    assert type(made) is cls
    assert made.to_dict() == AntiNukeConfig.from_dict(FROM_DICT_DATA).to_dict()
    assert made.punishment == "quarantine" and made.thresholds == {"ban": 2}
    if isinstance(made, HostConfig):
        assert made.note == "kept"  # its own __init__ ran
    if cls is LockedConfig:
        assert copy.deepcopy(made).to_dict() == made.to_dict()
    if cls is AuditedConfig:  # set through the class's own __setattr__
        assert made.set_names == list(AntiNukeConfig().to_dict())


def test_from_dict_lets_the_constructors_error_surface():
    with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument: 'cog'"):
        NeedsCogConfig.from_dict({})
    with pytest.raises(TypeError, match="^from_dict expects a dict$"):
        HostConfig.from_dict([])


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


# ---- arguments whose own code changes the store ----------------------------------------------

LISTS = ["time-list", "content-records", "record-list", "record-nested-list"]
# How a sort key reads an item of each store (every item of a store is comparable this way).
SORT_KEYS = {"recent_actions": lambda x: x, "recent_message_contents": lambda r: r["content"], "quarantined_users": repr}


class Args:
    """What a row's operation is given, made for one side: hooks that run `action` on that side's
    store, and plain items of the list as it starts."""

    def __init__(self, side, action, case, items):
        self.side, self.action, self.case, self.items = side, action, case, items
        self.elem = case.value

    def index(self, n):
        return Number(self.side, self.action, n)

    def value(self):
        """A value whose conversion runs the action."""
        if self.side.store == "recent_actions":
            return Number(self.side, self.action, self.elem)
        if self.side.store == "recent_message_contents":
            return {**self.elem, "timestamp": Number(self.side, self.action, self.elem["timestamp"])}
        return Items(self.side, self.action, [self.elem])

    def iterable(self, items):
        return Items(self.side, self.action, items)

    def generator(self, items):
        yield items[0]
        self.side.act(self.action)
        yield from items[1:]

    def equal(self, target):
        return Equal(self.side, self.action, target)

    def key(self):
        return SortKey(self.side, self.action, SORT_KEYS[self.side.store])

    def run(self):
        self.side.act(self.action)


def iterate(s, a, order=iter):
    out = []
    for x in order(s):
        out.append(copy.deepcopy(x))
        a.run()
    return out


# name: (what carries the hook, the operation). Hooks in positions, slice bounds, comparisons and
# sort keys run inside a plain list's own methods too; values and iterables are converted by the
# view, and by the twin before its list is touched.
REENTRANT = {
    "get": ("index", lambda s, a: s[a.index(0)]),
    "get-negative": ("index", lambda s, a: s[a.index(-1)]),
    "set": ("index", lambda s, a: set_item(s, a.index(0), a.elem)),
    "set-negative": ("index", lambda s, a: set_item(s, a.index(-1), a.elem)),
    "delete": ("index", lambda s, a: del_item(s, a.index(0))),
    "pop": ("index", lambda s, a: s.pop(a.index(0))),
    "pop-negative": ("index", lambda s, a: s.pop(a.index(-1))),
    "insert": ("index", lambda s, a: s.insert(a.index(1), a.elem)),
    "slice-get": ("index", lambda s, a: s[a.index(1):]),
    "slice-get-extended": ("index", lambda s, a: s[::a.index(-1)]),
    "slice-set": ("index", lambda s, a: set_item(s, slice(a.index(0), 2), [a.elem])),
    "slice-set-extended": ("index", lambda s, a: set_item(s, slice(None, None, a.index(2)), [a.elem] * 2)),
    "slice-delete": ("index", lambda s, a: del_item(s, slice(None, a.index(2)))),
    "slice-delete-extended": ("index", lambda s, a: del_item(s, slice(None, None, a.index(-2)))),
    "index-bounds": ("index", lambda s, a: s.index(a.items[1], a.index(0), a.index(3))),
    "set-value": ("value", lambda s, a: set_item(s, 0, a.value())),
    "insert-value": ("value", lambda s, a: s.insert(0, a.value())),
    "append-value": ("value", lambda s, a: s.append(a.value())),
    "slice-set-iterable": ("value", lambda s, a: set_item(s, slice(0, 2), a.iterable([a.elem]))),
    "slice-set-extended-iterable": ("value", lambda s, a: set_item(s, slice(None, None, 2), a.iterable([a.elem] * 2))),
    "extend-iterable": ("value", lambda s, a: s.extend(a.iterable([a.elem]))),
    "extend-generator": ("value", lambda s, a: s.extend(a.generator([a.elem, a.elem]))),
    "contains": ("compare", lambda s, a: a.equal(a.items[1]) in s),
    "index": ("compare", lambda s, a: s.index(a.equal(a.items[1]))),
    "count": ("compare", lambda s, a: s.count(a.equal(a.items[0]))),
    "remove": ("compare", lambda s, a: s.remove(a.equal(a.items[1]))),
    "eq": ("compare", lambda s, a: s == [a.equal(x) for x in a.items]),
    "lt": ("compare", lambda s, a: s < [a.equal(x) for x in a.items] + [a.elem]),
    "ge": ("compare", lambda s, a: s >= [a.equal(x) for x in a.items[:-1]]),
    "repeat": ("index", lambda s, a: s * a.index(2)),
    "repeat-reflected": ("index", lambda s, a: a.index(2) * s),
    "repeat-in-place": ("index", lambda s, a: in_place(operator.imul, s, a.index(2))),
    "sort-key": ("compare", lambda s, a: s.sort(key=a.key(), reverse=True)),
    "iterate": ("compare", iterate),
    "iterate-reversed": ("compare", functools.partial(iterate, order=reversed)),
}
# A plain list is changed in place by these; removing the guild leaves it outside the store.
IN_PLACE = {"empty", "grow"}


def list_sides(view):
    """The cog with its store filled and a plain copy of that store, as two Sides of `view`."""
    case = VIEWS[view]
    cog = new_cog()
    setattr(cog, case.store, stores()[case.store])
    return case, Side(getattr(cog, case.store), case.path, case.store), Side(stores()[case.store], case.path, case.store)


def settled(op, target, a):
    """The operation's outcome, copied out at once (an item view reads the store as it is later)."""
    try:
        return "value", copy.deepcopy(op(target, a))
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return "error", error_of(e)


def store_of(side):
    return copy.deepcopy(side.root)


@pytest.mark.parametrize("action", [("empty", None), ("drop", None), ("grow", "g")], ids=lambda a: a[0])
@pytest.mark.parametrize("row", REENTRANT)
@pytest.mark.parametrize("view", LISTS)
def test_arguments_that_change_the_store_meet_what_a_list_does(data_dir, view, row, action):
    case, cog_side, plain_side = list_sides(view)
    kind, op = REENTRANT[row]
    if action[0] == "grow":
        action = ("grow", view_twin.CONVERT[case.store](case.value))
    items = copy.deepcopy(plain_side.find())
    target = functools.reduce(operator.getitem, case.path, cog_side.root)
    got = settled(op, target, Args(cog_side, action, case, items))
    expected = settled(op, Twin(plain_side), Args(plain_side, action, case, items))
    assert got == expected
    assert store_of(cog_side) == plain_side.root
    if kind != "value" and action[0] in IN_PLACE:
        # Where the list stays in the store, the twin is the plain list itself.
        _, _, raw_side = list_sides(view)
        assert settled(op, raw_side.find(), Args(raw_side, action, case, items)) == expected
        assert raw_side.root == plain_side.root


def test_a_sort_whose_key_adds_to_the_list_is_undone_and_reported(data_dir):
    case, cog_side, plain_side = list_sides("time-list")
    times = functools.reduce(operator.getitem, case.path, cog_side.root)
    grow = ("grow", NOW + 50)
    with pytest.raises(ValueError, match="^list modified during sort$"):
        times.sort(key=SortKey(cog_side, grow, lambda x: -x))
    plain = plain_side.find()
    with pytest.raises(ValueError, match="^list modified during sort$"):
        plain.sort(key=SortKey(plain_side, grow, lambda x: -x))
    assert list(times) == plain == sorted(stores()["recent_actions"][10][1]["ban"], reverse=True)


class HookedId(int):
    """An id whose hashing and comparing would remove the guild: a map of ids reads its value."""

    def __new__(cls, value, side):
        self = super().__new__(cls, value)
        self.side, self.calls = side, 0
        return self

    def __hash__(self):
        self.calls += 1
        self.side.act(("drop", None))
        return int.__hash__(self)

    def __eq__(self, other):
        self.calls += 1
        self.side.act(("drop", None))
        return int.__eq__(self, other)


class HookedText(str):
    def __new__(cls, value, side):
        self = super().__new__(cls, value)
        self.side, self.calls = side, 0
        return self

    __hash__, __eq__ = HookedId.__hash__, HookedId.__eq__


KEY_OPS = {
    "getitem": lambda m, k, c: m[k],
    "contains": lambda m, k, c: k in m,
    "get": lambda m, k, c: m.get(k),
    "setitem": lambda m, k, c: set_item(m, k, c.value),
    "delitem": lambda m, k, c: del_item(m, k),
    "pop": lambda m, k, c: m.pop(k),
    "setdefault": lambda m, k, c: m.setdefault(k, c.value),
}


@pytest.mark.parametrize("op", KEY_OPS)
@pytest.mark.parametrize("view", ["actions-guild", "actions-entry", "contents-guild", "quarantine-guild",
                                  "quarantine-record", "record-object", "nick-cooldowns-guild", "nick-backoff-guild"])
def test_a_key_is_read_by_its_value_so_its_own_code_never_runs(data_dir, view, op):
    case, cog_side, plain_side = list_sides(view)
    key = (HookedText if isinstance(case.key, str) else HookedId)(case.key, cog_side)
    target = functools.reduce(operator.getitem, case.path, cog_side.root)
    got = settled(lambda m, c: KEY_OPS[op](m, key, c), target, case)
    expected = settled(lambda m, c: KEY_OPS[op](m, c.key, c), plain_side.find(), case)
    assert key.calls == 0
    assert comparable(got) == comparable(expected)
    assert store_of(cog_side) == plain_side.root


@pytest.mark.parametrize("view", ["actions-entry", "quarantine-record"])
def test_update_from_a_generator_that_clears_the_map(data_dir, view):
    case, cog_side, plain_side = list_sides(view)

    def pairs(side):
        yield case.key, case.value
        side.act(("empty", None))
        yield case.missing, case.value

    for side in (cog_side, plain_side):
        functools.reduce(operator.getitem, case.path, side.root).update(pairs(side))
    assert store_of(cog_side) == plain_side.root


# ---- random sequences ------------------------------------------------------------------------

ACTIONS = ["none", "empty", "drop", "drop-parent", "grow", "replace", "pop"]


def random_action(rng, case):
    name = rng.choice(ACTIONS)
    elem = view_twin.CONVERT[case.store](case.value)
    return (name, elem if name == "grow" else [elem, elem] if name == "replace" else None)


def random_call(rng, case, items):
    """One operation with its arguments, as data: each argument plain or carrying a hook."""
    def position():
        n = rng.randint(-4, 5)
        return ("index", n, random_action(rng, case)) if rng.random() < 0.5 else ("int", n)

    def bound():
        return None if rng.random() < 0.3 else position()

    def value():
        return ("value", random_action(rng, case)) if rng.random() < 0.5 else ("elem",)

    def iterable():
        n = rng.randint(0, 3)
        return (rng.choice(["iterable", "generator"]), n, random_action(rng, case)) if rng.random() < 0.6 else ("elems", n)

    def equal():
        target = rng.choice(items) if items and rng.random() < 0.8 else case.value
        return ("equal", target, random_action(rng, case))

    def count():
        n = rng.randint(-1, 2)
        return ("index", n, random_action(rng, case)) if rng.random() < 0.5 else ("int", n)

    def some_slice():
        return ("slice", bound(), bound(), rng.choice([None, None, ("int", 1), ("int", 2), ("int", -1), ("int", -2)]))

    op = rng.choice(["get", "set", "delete", "insert", "append", "extend", "pop", "remove", "index", "count", "contains",
                     "eq", "lt", "repeat", "repeat-in-place", "sort", "reverse", "clear", "len", "iterate", "reversed"])
    if op in ("get", "delete"):
        return op, (some_slice() if rng.random() < 0.4 else position(),)
    if op == "set":
        return (op, (some_slice(), iterable())) if rng.random() < 0.4 else (op, (position(), value()))
    if op == "insert":
        return op, (position(), value())
    if op == "append":
        return op, (value(),)
    if op == "extend":
        return op, (iterable(),)
    if op == "pop":
        return op, (position(),) if rng.random() < 0.7 else ()
    if op in ("remove", "index", "count", "contains"):
        return op, (equal(),)
    if op in ("eq", "lt"):
        return op, tuple(equal() for _ in range(rng.randint(0, 4)))
    if op in ("repeat", "repeat-in-place"):
        return op, (count(),)
    if op == "sort":
        return op, (("key", random_action(rng, case)) if rng.random() < 0.7 else None, rng.random() < 0.5)
    if op in ("iterate", "reversed"):
        return op, (random_action(rng, case),)
    return op, ()


def materialize(arg, a):
    """An argument made for one side (`a`: that side's Args)."""
    if arg is None or isinstance(arg, bool):
        return arg
    kind = arg[0]
    if kind == "int":
        return arg[1]
    if kind == "index":
        return Number(a.side, arg[2], arg[1])
    if kind == "slice":
        return slice(*(materialize(b, a) for b in arg[1:]))
    if kind == "elem":
        return a.elem
    if kind == "elems":
        return [a.elem] * arg[1]
    if kind == "value":
        return Args(a.side, arg[1], a.case, a.items).value()
    if kind == "iterable":
        return Items(a.side, arg[2], [a.elem] * arg[1])
    if kind == "generator":
        return Args(a.side, arg[2], a.case, a.items).generator([a.elem] * arg[1]) if arg[1] else iter(())
    if kind == "equal":
        return Equal(a.side, arg[2], arg[1])
    if kind == "key":
        return SortKey(a.side, arg[1], SORT_KEYS[a.side.store])
    return arg  # an action


def call(s, op, args, a):
    made = [materialize(x, a) for x in args]
    if op == "get":
        return s[made[0]]
    if op == "set":
        return set_item(s, *made)
    if op == "delete":
        return del_item(s, *made)
    if op in ("insert", "append", "extend", "pop", "remove", "index", "count", "reverse", "clear"):
        return getattr(s, op)(*made)
    if op == "contains":
        return made[0] in s
    if op == "eq":
        return s == made
    if op == "lt":
        return s < made
    if op == "repeat":
        return s * made[0]
    if op == "repeat-in-place":
        return in_place(operator.imul, s, made[0])
    if op == "sort":
        return s.sort(key=made[0], reverse=made[1])
    if op == "len":
        return len(s)
    if op in ("iterate", "reversed"):
        return iterate(s, Args(a.side, made[0], a.case, a.items), iter if op == "iterate" else reversed)
    raise AssertionError(op)


SEQUENCES = int(os.environ.get("QM_VIEW_SEQUENCES", "2000"))


@pytest.mark.parametrize("view", LISTS)
def test_random_sequences_with_hooks_meet_the_twin(data_dir, view):
    """Random operations on one view (kept from the start, so it goes stale when its guild goes)
    and on its twin, with arguments whose hooks change the store at random: after every step
    the same outcome and the same store. Seeded: a failure names its seed."""
    seed = int(os.environ.get("QM_VIEW_SEED", "1")) * 1000 + LISTS.index(view)
    rng = random.Random(seed)
    for sequence in range(SEQUENCES // len(LISTS)):
        case, cog_side, plain_side = list_sides(view)
        target = functools.reduce(operator.getitem, case.path, cog_side.root)
        twin = Twin(plain_side)
        for step in range(rng.randint(1, 8)):
            items = copy.deepcopy(plain_side.find()) or []
            op, args = random_call(rng, case, items)
            got = settled(lambda s, a: call(s, op, args, a), target, Args(cog_side, ("none", None), case, items))
            expected = settled(lambda s, a: call(s, op, args, a), twin, Args(plain_side, ("none", None), case, items))
            where = f"seed {seed}, sequence {sequence}, step {step}: {op}{args}"
            assert got == expected, where
            assert store_of(cog_side) == plain_side.root, where


# ---- classes made without their constructor ---------------------------------------------------

def module_classes():
    """Every class of the module: those it names, and those reached only through what it hands
    out (each view's class, its iterators, its keys(), values() and items() and theirs)."""
    found = {cls for cls in vars(antinuke).values() if isinstance(cls, type)}
    for case in VIEWS.values():
        cog, _ = filled(case)
        target = at_path(case.path, getattr(cog, case.store))
        reached = [target, iter(target)]
        if hasattr(target, "__reversed__"):
            reached.append(reversed(target))
        if isinstance(target, collections.abc.Mapping):
            for d in (target.keys(), target.values(), target.items()):
                reached += [d, iter(d), reversed(d)]
        found.update(type(x) for x in reached)
    return sorted((cls for cls in found if cls.__module__ == antinuke.__name__), key=lambda cls: cls.__name__)


CLASSES = module_classes()
PYBIND = type(AntiNukeConfig)


def bare_pickle(cls):
    """A pickle stream that makes `cls` with cls.__new__(cls) alone, with no state."""
    return f"\x80\x02c{cls.__module__}\n{cls.__name__}\n)\x81.".encode("latin-1")


def own_names(cls):
    """The attributes the module's own classes define (not those of discord.py's bases)."""
    return sorted({name for klass in cls.__mro__ if klass.__module__ == antinuke.__name__ for name in vars(klass)
                   if not name.startswith("_pybind11")}  # pybind11's hook between modules
                  - {"__new__", "__init__", "__init_subclass__", "__class__", "__dict__", "__weakref__", "__doc__",
                     "__module__", "__del__"})


def probes(obj):
    """Every way in: the protocols, then each attribute read, written and called."""
    yield "len", lambda: len(obj)
    yield "iter", lambda: iter(obj)
    yield "next", lambda: next(obj)
    yield "repr", lambda: repr(obj)
    yield "bool", lambda: bool(obj)
    yield "copy", lambda: copy.copy(obj)
    yield "pickle", lambda: pickle.dumps(obj, 0)
    for name in own_names(type(obj)):
        yield name, lambda name=name: getattr(obj, name)
        yield f"{name}=", lambda name=name: setattr(obj, name, 1)
        for args in ((), (1,), (1, 2)):
            yield f"{name}{args}", lambda name=name, args=args: getattr(obj, name)(*args)


# What reads or writes a settings record: refused until the record is built.
UNBUILT = {"repr", "copy", "pickle", "to_dict()", "__repr__()", "__getstate__()", "__reduce__()"} | {
    probe for field in AntiNukeConfig().to_dict() for probe in (field, f"{field}=")}


def unsound(error):
    return isinstance(error, (MemoryError, SystemError)) or "Unable to cast" in str(error)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
async def test_a_class_made_without_its_constructor_raises_and_never_crashes(data_dir, cls):
    """What the host never makes itself cannot be made: TypeError at __new__ and at a pickle
    without state. What it makes (the public classes, and the plain-Python dict views) may be
    made bare, and then every way in raises a plain Python error; a settings record raises
    TypeError until it is built, and a bare one gets no place in guild_configs."""
    if type(cls) is PYBIND and cls.__name__.startswith("_"):
        for make in (lambda: cls.__new__(cls), lambda: pickle.loads(bare_pickle(cls)), cls):
            with pytest.raises(TypeError, match="^cannot create '.*' instances$"):
                make()
        # pybind11's base class (and object) would make one for any of its classes, and for a
        # host's subclass of one: the interpreter refuses it for a class whose own instance slot
        # differs.
        made = [cls] + ([type("Sub", (cls,), {})] if cls.__flags__ & (1 << 10) else [])  # Py_TPFLAGS_BASETYPE
        for klass in made:
            for base in cls.__mro__[1:]:
                with pytest.raises(TypeError, match=r"__new__\(.*\) is not safe"):
                    base.__new__(klass)
        with pytest.raises(TypeError, match="^cannot create '.*' instances$"):
            made[-1]()
        return
    if cls.__flags__ & (1 << 7):  # Py_TPFLAGS_DISALLOW_INSTANTIATION
        # A type that disallows instantiation (the state's owner) is refused by object.__new__,
        # as the interpreter's own such types are.
        for make, error in ((lambda: cls.__new__(cls), TypeError), (cls, TypeError),
                            (lambda: pickle.loads(bare_pickle(cls)), pickle.UnpicklingError)):
            with pytest.raises(error):
                make()
        return
    bare = [cls.__new__(cls)] + ([pickle.loads(bare_pickle(cls))] if cls is AntiNukeConfig else [])
    if type(cls) is PYBIND:
        bare.append(cls.__mro__[-2].__new__(cls))  # pybind11's base class makes the same bare one
    for obj in bare:
        for name, probe in probes(obj):
            try:
                result = probe()
                if inspect.isawaitable(result):
                    await asyncio.wait_for(result, 2)
            except Exception as e:  # noqa: BLE001 - any plain error is sound
                assert not unsound(e), (name, e)
                if cls is AntiNukeConfig and name in UNBUILT:
                    assert type(e) is TypeError and "without its constructor" in str(e), (name, e)
            else:
                assert cls is not AntiNukeConfig or name not in UNBUILT, name
    if cls is AntiNukeConfig:
        for method in (AntiNukeConfig.to_dict, AntiNukeConfig.__repr__, AntiNukeConfig.enabled.fget):
            with pytest.raises(TypeError, match="needs an AntiNukeConfig, not int"):
                method(5)  # taken from the class, called on another object
        cog = new_cog()
        with pytest.raises(TypeError):
            cog.guild_configs[1] = bare[0]
        assert cog.guild_configs == {}
        bare[0].__init__()  # once built, it is a record like any other
        assert bare[0].to_dict() == AntiNukeConfig().to_dict()


# ---- random sequences of keys and loops ---------------------------------------------------------

KEY_VIEWS = ["configs", "recovery-locks", "actions-guild", "quarantine-record", "config-map", "channel-ids",
             "nick-cooldowns-guild", "bot-status"]


def random_key_call(rng, case):
    """A lookup with a key of any type, a write with a key the store holds or an unhashable one,
    or a loop that changes the map or set at one of its steps."""
    keys = [case.key, case.missing, case.other, [], {}, True, *alike(case.key), *unlike(case.key)]
    written = rng.choice([case.key, case.missing, [case.key]])
    op = rng.choice(["contains", "get", "getitem", "pop", "delitem", "write", "loop", "loop", "loop"])
    if op == "loop":
        over = rng.choice(["iter"] if case.kind == "set" else ["iter", "reversed", "keys", "values", "items"])
        change = rng.choice(["none", "remove-at", "add", "set", "clear"] if case.kind != "set" else ["none", "add", "discard"])
        return op, (over, change, rng.randint(0, 3))
    return op, (rng.choice(keys) if op != "write" else written,)


def run_key_call(m, case, op, args):
    if op == "contains":
        return args[0] in m
    if op == "get":
        return m.get(args[0], "fallback") if case.kind != "set" else m.discard(args[0])
    if op == "getitem":
        return m[args[0]] if case.kind != "set" else m.remove(args[0])
    if op == "pop":
        return m.pop(args[0], "fallback") if case.kind != "set" else m.discard(args[0])
    if op == "delitem":
        return del_item(m, args[0]) if case.kind != "set" else m.remove(args[0])
    if op == "write":
        return set_item(m, args[0], case.value) if case.kind != "set" else m.add(args[0])
    over, change, at = args
    items = {"iter": iter, "reversed": reversed, "keys": lambda m: m.keys(), "values": lambda m: m.values(),
             "items": lambda m: m.items()}[over]
    changes = {"none": lambda m, x: None,
               "remove-at": lambda m, x: m.pop(x[0] if over == "items" else x if over != "values" else next(iter(m))),
               "add": lambda m, x: (m.add(case.value) if case.kind == "set" else set_item(m, case.missing, case.value)),
               "set": lambda m, x: set_item(m, case.key, case.value),
               "clear": lambda m, x: m.clear(),
               "discard": lambda m, x: m.discard(case.key)}
    seen = []
    for x in items(m):
        seen.append(copy.deepcopy(x))
        if len(seen) == at + 1:
            changes[change](m, x)
    return sorted(seen) if case.kind == "set" else seen


@pytest.mark.parametrize("view", KEY_VIEWS)
def test_random_keys_and_loops_meet_the_plain_type(data_dir, view):
    """Random lookups with keys of every type (equal numbers, unequal ones, unhashable ones)
    and loops that change the map or set at a random step, on a view kept from the start and on
    the plain dict or set: after every step the same outcome and the same store. Seeded."""
    seed = int(os.environ.get("QM_VIEW_SEED", "1")) * 1000 + 100 + KEY_VIEWS.index(view)
    rng = random.Random(seed)
    for sequence in range(SEQUENCES // len(KEY_VIEWS) // 4):
        case = copy.copy(VIEWS[view])
        if view == "configs":
            case.value = AntiNukeConfig()
        cog, plain_root = filled(case)
        target, plain = at_path(case.path, getattr(cog, case.store)), at_path(case.path, plain_root)
        for step in range(rng.randint(1, 8)):
            op, args = random_key_call(rng, case)
            if case.kind == "record" and (op in ("pop", "delitem") or args[1:2] in (("remove-at",), ("add",), ("clear",))
                                          or (op == "write" and args[0] == case.missing)):
                continue  # a record's fields are fixed (the table above)
            got = outcome_of(lambda: run_key_call(target, case, op, args))
            expected = outcome_of(lambda: run_key_call(plain, case, op, args))
            where = f"seed {seed}, sequence {sequence}, step {step}: {op}{args}"
            assert comparable(got) == comparable(expected), where
            assert getattr(cog, case.store) == plain_root, where


def outcome_of(call):
    try:
        return "value", call()
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return "error", error_of(e)
