"""Stored JSON read and written as Python's json module reads and writes it: the values a
settings or quarantine file holds reach Python unchanged and are saved with the bytes
json.dumps(indent=4) gives, for random documents, for the awkward values Python allows and
for values whose own code runs while they are stored."""

import gc
import json
import math
import random

import pytest

from frame_support import make_bot


def new_cog():
    from qm_antinuke.antinuke import AntiNuke

    return AntiNuke(make_bot())


def same(a, b):
    """Equal as values, with types, NaN equal to NaN and the sign of a zero (without recursion:
    documents nest as deep as the reader allows)."""
    stack = [(a, b)]
    while stack:
        a, b = stack.pop()
        if type(a) is not type(b):
            return False
        if isinstance(a, float):
            if not ((math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))):
                return False
        elif isinstance(a, list):
            if len(a) != len(b):
                return False
            stack.extend(zip(a, b))
        elif isinstance(a, dict):
            if list(a) != list(b):
                return False
            stack.extend((a[k], b[k]) for k in a)
        elif a != b:
            return False
    return True


SPACE = [" ", "\t", "\n", "\r", "", "  \n\t"]
TEXTS = ["", "plain", "é日本🛡", "\ud800", "a\udfffb", "\ud800\ud800", "q\"\\/\b\f\n\r\t\x00\x1f\x7f", "\ufeff"]


def random_value(rnd, depth):
    """(JSON text, spelt with unusual escapes and white space, of a random value)."""
    ws = lambda: rnd.choice(SPACE)
    kind = rnd.randrange(10 if depth > 0 else 7)
    if kind == 0:
        return rnd.choice(["null", "true", "false"])
    if kind == 1:
        return rnd.choice(["NaN", "Infinity", "-Infinity", "-0", "-0.0", "1e-400", "1E5", "1.10", "2.5e-300"])
    if kind == 2:
        digits = rnd.choice([1, 5, 18, 19, 20, 21, 40, 300])
        return rnd.choice(["", "-"]) + str(rnd.randrange(1, 10)) + "".join(rnd.choice("0123456789") for _ in range(digits - 1))
    if kind == 3:
        return repr(rnd.uniform(-1e6, 1e6) * 10 ** rnd.randrange(-300, 300))
    if kind in (4, 5):
        text = rnd.choice(TEXTS)
        # Escape some characters at random, the way other writers might, lower or upper case.
        out = []
        for ch in text:
            lone = 0xD800 <= ord(ch) <= 0xDFFF  # has no UTF-8 form: always escaped
            if ch in '"\\' or ord(ch) < 0x20 or lone or (rnd.random() < 0.5 and ord(ch) > 0x7e):
                units = ch.encode("utf-16-be", "surrogatepass")
                for i in range(0, len(units), 2):
                    hex4 = units[i:i + 2].hex()
                    out.append("\\u" + (hex4.upper() if rnd.random() < 0.5 else hex4))
            else:
                out.append(ch)
        return '"' + "".join(out) + '"'
    if kind == 6:
        return json.dumps(rnd.choice(TEXTS))
    if kind in (7, 8):
        items = [random_value(rnd, depth - 1) for _ in range(rnd.randrange(4))]
        return "[" + ws() + ("," + ws()).join(items) + ws() + "]"
    names = [json.dumps(rnd.choice(["a", "b", "é", "\ud800", "1"])) for _ in range(rnd.randrange(5))]
    members = [n + ws() + ":" + ws() + random_value(rnd, depth - 1) for n in names]  # repeats allowed
    return "{" + ws() + ("," + ws()).join(members) + ws() + "}"


def documents(count, seed):
    rnd = random.Random(seed)
    for _ in range(count):
        yield random_value(rnd, rnd.randrange(5))
    # Nesting to the limit: the settings object is the first level.
    yield "[" * 511 + "]" * 511
    yield '{"x":' * 511 + "1" + "}" * 511


def write_settings(cfg, guild, field_text):
    (cfg / f"{guild}_config.json").write_text('{"enabled": true, "thresholds": ' + field_text + "}")


async def test_random_documents_read_and_save_as_python_does(data_dir, logs):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    docs = list(documents(300, seed=14))
    for guild, text in enumerate(docs, start=1):
        write_settings(cfg, guild, text)
    write_settings(cfg, 10**6, "0")  # the same record around a plain value
    cog = new_cog()
    around = cog.get_guild_config(10**6).to_dict()
    assert not logs.messages("ERROR")
    for guild, text in enumerate(docs, start=1):
        expected = json.loads(text)
        config = cog.get_guild_config(guild)
        got = config.to_dict()["thresholds"]
        got = json.loads(json.dumps(got)) if not isinstance(got, (dict, list)) else got
        assert same(expected, got), text
        await cog.save_config(guild)
        record = {**around, "thresholds": expected}
        saved = (cfg / f"{guild}_config.json").read_bytes()
        assert saved == json.dumps(record, indent=4).encode(), text
    assert not [p for p in cfg.iterdir() if ".unreadable-" in p.name]


AWKWARD_VALUES = [
    float("inf"), float("-inf"), float("nan"), -0.0, 1e15, 1.10,
    2**64, -(2**63) - 1, 67951616740737095512, -(10**40),
    "\ud800", "x\udc00y", "\ud83d\udee1",
    {"deep": [2**70, "\udfff", float("nan")], 7: "int key", 2**65: "big key"},
]


@pytest.mark.parametrize("value", AWKWARD_VALUES, ids=repr)
async def test_values_set_from_python_are_saved_and_read_back(data_dir, value):
    cfg = data_dir / "config"
    cog = new_cog()
    config = cog.get_guild_config(3)
    config.whitelist = [value]
    config.punishment = value
    await cog.save_config(3)
    text = (cfg / "3_config.json").read_text()
    assert text == json.dumps(config.to_dict(), indent=4)
    # The next start reads exactly what was saved; nothing is set aside.
    again = new_cog().get_guild_config(3).to_dict()
    expected = json.loads(text)
    assert same(again["punishment"], expected["punishment"]) and same(again["whitelist"], expected["whitelist"])
    assert not [p for p in cfg.iterdir() if ".unreadable-" in p.name]


async def test_big_integers_match_no_id_and_survive_a_save(data_dir):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    text = '{"enabled": true, "whitelist": [67951616740737095512, 5], "thresholds": {"ban": 100000000000000000000}}'
    (cfg / "8_config.json").write_text(text)
    cog = new_cog()
    config = cog.get_guild_config(8)
    assert config.whitelist == [67951616740737095512, 5]
    await cog.save_config(8)
    saved = (cfg / "8_config.json").read_text()
    assert "67951616740737095512" in saved and "100000000000000000000" in saved


async def test_quarantine_records_keep_awkward_values(data_dir, logs):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    text = '{"1": {"2": {"roles": [67951616740737095512, 3], "note": "\\ud800", "score": NaN}}}'
    (cfg / "quarantined_users.json").write_text(text)
    cog = new_cog()
    record = cog.quarantined_users[1][2]
    assert record["roles"] == [67951616740737095512, 3] and record["note"] == "\ud800"
    assert math.isnan(record["score"])
    record["note"] = "\udc00"
    await cog.save_quarantined_users()
    assert (cfg / "quarantined_users.json").read_text() == json.dumps(
        {"1": {"2": {"roles": [67951616740737095512, 3], "note": "\udc00", "score": float("nan")}}}, indent=4)


# ---- values whose own code runs while they are stored --------------------------------------
# Each maker builds a fresh value whose hooks change only its own containers, and answers it
# with what must outlive the walk (Python's own encoder holds some parts borrowed). Keys are
# made at run time where a hook empties the dict holding them, so that only the dict holds them.


def key(text):
    return "".join(list(text))


def empties(container, *items):
    """A list subclass whose __iter__ empties `container`, then yields `items`."""

    class Empties(list):
        def __iter__(self):
            container.clear()
            return iter(items)

    return Empties(["own"])


def iter_empties_its_dict():
    outer = {}
    hook = empties(outer, "in")
    outer.update({key("first"): hook, key("second"): 2})
    return outer, hook


def iter_yields_others_and_replaces_a_later_value():
    outer = {}

    class Others(list):
        def __iter__(self):
            outer["later"] = ["replaced"]
            return iter(["other", 1])

    hook = Others(["own"])
    outer.update(first=hook, later="original")
    return outer, hook


def items_overridden():
    class Pairs(dict):
        def items(self):
            return [("given", 1), (2, ("by", "items"))]

    return {"d": Pairs(real="not written")}, None


def items_empties_its_parent():
    parent = {}

    class Empties(dict):
        def items(self):
            parent.clear()
            return [("i", 1)]

    hook = Empties(x=1)
    parent.update({key("first"): hook, key("second"): 3})
    return parent, hook


def items_list_emptied_by_a_nested_hook():
    pairs = []

    class Shared(dict):
        def items(self):
            return pairs

    hook = empties(pairs, 1)
    pairs.extend([(key("k"), hook), (key("z"), 2)])
    return {"d": Shared(q=1)}, (hook, pairs)


def hook_empties_its_exact_parent_list():
    parent = []
    hook = empties(parent, 1)
    parent.extend([hook, "after"])
    return {"l": parent}, hook


def hooks_change_their_exact_parent_list():
    parent = []

    class Replaces(list):
        def __iter__(self):
            parent[1] = "replaced"
            return iter([1])

    class Appends(tuple):
        def __iter__(self):
            parent.append("appended")
            return iter([2])

    hooks = [Replaces(), Appends()]
    parent.extend([hooks[0], "original", hooks[1]])
    return parent, hooks


def keys_of_every_kind():
    class Text(str):
        pass

    class Int(int):
        def __repr__(self):
            return "own repr"

    class Float(float):
        def __repr__(self):
            return "own repr"

    value = {Text("t"): 1, Int(7): 2, Float(2.5): 3, True: 4, None: 5, float("nan"): 6, float("-inf"): 7,
             2**70: 8, -0.0: 9, 1e16: 10, 3: "int three", "3": "text three"}
    return value, None


HOSTILE = [iter_empties_its_dict, iter_yields_others_and_replaces_a_later_value, items_overridden,
           items_empties_its_parent, items_list_emptied_by_a_nested_hook, hook_empties_its_exact_parent_list,
           hooks_change_their_exact_parent_list, keys_of_every_kind]


@pytest.mark.parametrize("make", HOSTILE, ids=lambda make: make.__name__)
async def test_values_running_their_own_code_are_stored_as_json_dumps_gives_them(data_dir, make):
    cfg = data_dir / "config"
    cfg.mkdir(parents=True)
    (cfg / "quarantined_users.json").write_text('{"1": {"2": {}}}')
    cog = new_cog()
    reference, keep = make()
    expected = json.loads(json.dumps(reference))

    value, keep = make()
    config = cog.get_guild_config(5)
    config.punishment = value
    assert same(config.to_dict()["punishment"], expected)

    value, keep = make()
    cog.quarantined_users[1][2]["data"] = value
    await cog.save_quarantined_users()
    saved = (cfg / "quarantined_users.json").read_text()
    assert saved == json.dumps({"1": {"2": {"data": expected}}}, indent=4)


def test_a_stored_value_read_while_collections_change_it_is_read_whole(data_dir):
    # A collection may start at any allocation and run Python (here a gc callback, as a
    # finaliser would) that replaces the value being read: the read gives one value whole.
    cog = new_cog()
    config = cog.get_guild_config(6)
    values = [[[i, str(i)] for i in range(200)], [{"x": [str(i)]} for i in range(300)]]
    config.punishment = values[0]
    swaps = []

    def swap(phase, info):
        if phase == "start" and len(swaps) < 100:
            swaps.append(phase)
            config.punishment = values[len(swaps) % 2]

    threshold = gc.get_threshold()
    gc.callbacks.append(swap)
    gc.set_threshold(1)
    try:
        read = [config.to_dict()["punishment"] for _ in range(6)]
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(swap)
    assert swaps
    assert all(r in values for r in read)
