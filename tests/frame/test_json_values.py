"""Stored JSON read and written as Python's json module reads and writes it: the values a
settings or quarantine file holds reach Python unchanged and are saved with the bytes
json.dumps(indent=4) gives, for random documents and for the awkward values Python allows."""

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
        got = config.thresholds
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
    again = new_cog().get_guild_config(3)
    expected = json.loads(text)
    assert same(again.punishment, expected["punishment"]) and same(again.whitelist, expected["whitelist"])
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
