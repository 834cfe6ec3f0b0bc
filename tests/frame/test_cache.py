"""RedisCache against a real redis-server, and the RateLimiter's sliding window."""

import asyncio
import gzip
import pickle
import random
import resource
import struct
import time

import pytest

from qm_antinuke import antinuke as an
from qm_antinuke import redis_support


@pytest.fixture
def cache_env(redis_url, monkeypatch):
    monkeypatch.setenv("QM_ANTINUKE_REDIS_URL", redis_url)
    monkeypatch.setattr(redis_support, "_client", None)
    return redis_url


async def test_not_connected_answers_empty(logs):
    cache = an.RedisCache()
    assert cache.connected is False and cache.redis_client is None
    assert await cache.set_guild_cache(1, {"a": 1}) is False
    assert await cache.get_guild_cache(1) is None
    assert await cache.cache_channel_messages(1, []) is False
    assert await cache.get_cached_messages(1) == []
    assert await cache.set_malicious_user(1, 2, ["ban"]) is False
    await cache.disconnect()
    assert logs == []


async def test_connect_without_a_client(monkeypatch, logs):
    monkeypatch.delenv("QM_ANTINUKE_REDIS_URL", raising=False)
    cache = an.RedisCache()
    await cache.connect()
    assert cache.connected is False
    assert logs == [("WARNING", "Shared Redis connection not available")]

    def broken():
        raise OSError("no socket")

    monkeypatch.setattr(an, "get_redis_client", broken)
    await cache.connect()
    assert logs[-1] == ("ERROR", "Failed to get shared Redis connection: no socket")


async def test_values_expiries_and_encodings(cache_env, logs):
    import redis.asyncio as redis

    cache = an.RedisCache()
    await cache.connect()
    assert cache.connected and logs.messages("INFO") == ["Using shared Redis connection pool for AntiNuke"]
    raw = redis.Redis.from_url(cache_env)

    snaps = [{"id": i, "content": "é" * i} for i in range(5)]
    assert await cache.cache_channel_messages(77, snaps) is True
    stored = await raw.get("antinuke:messages:77")
    assert stored[:2] == b"\x1f\x8b"
    assert pickle.loads(gzip.decompress(stored)) == snaps[-3:]
    assert 1790 <= await raw.ttl("antinuke:messages:77") <= 1800
    assert await cache.get_cached_messages(77) == snaps[-3:]

    assert await cache.set_guild_cache(5, {"name": "x"}, expire=60) is True
    assert await cache.get_guild_cache(5) == {"name": "x"}
    assert 50 <= await raw.ttl("antinuke:guild:5") <= 60

    assert await cache.set_malicious_user(5, 6, ["ban", "kick"]) is True
    record = pickle.loads(await raw.get("antinuke:malicious:5:6"))
    assert record["user_id"] == 6 and record["actions"] == ["ban", "kick"] and abs(record["timestamp"] - time.time()) < 5
    assert 86390 <= await raw.ttl("antinuke:malicious:5:6") <= 86400

    # Misses, wrong kinds and garbage answer empty; only failures are logged.
    logs.clear()
    assert await cache.get_cached_messages(404) == []
    await raw.set("antinuke:messages:1", b"")
    assert await cache.get_cached_messages(1) == []
    assert logs == []
    await raw.set("antinuke:messages:2", gzip.compress(pickle.dumps({"a": 1}, protocol=4)))
    assert await cache.get_cached_messages(2) == []
    await raw.set("antinuke:guild:3", gzip.compress(pickle.dumps([1], protocol=4)))
    assert await cache.get_guild_cache(3) is None
    await raw.set("antinuke:messages:4", b"not gzip")
    assert await cache.get_cached_messages(4) == []
    errors = logs.messages("ERROR")
    assert errors[0] == "Failed to get cached messages: expected a list of message snapshots, found dict"
    assert errors[1] == "Failed to get cached guild data: expected a dict of guild data, found list"
    assert errors[2].startswith("Failed to get cached messages: ")
    assert await cache.cache_channel_messages(9, [], expire=0) is False
    assert logs.messages("ERROR")[-1].startswith("Failed to cache channel messages: ")
    await raw.aclose()
    await cache.disconnect()
    assert cache.connected is False


class Boom:
    ran = False

    def __reduce__(self):
        return (Boom.mark, ())

    @staticmethod
    def mark():
        Boom.ran = True


def plain_value(rng, protocol, depth=0, made=None):
    """Random plain data of the types pickle.dumps writes without a global at `protocol`,
    now and then the same container twice."""
    made = [] if made is None else made
    scalars = [
        lambda: None,
        lambda: rng.random() < 0.5,
        lambda: rng.randint(-300, 300),
        lambda: rng.randint(-2**70, 2**70) >> rng.randint(0, 70),
        lambda: rng.choice([0.0, -0.0, 1.5, float("inf"), float("nan"), 1e-310, rng.uniform(-1e9, 1e9)]),
        lambda: "".join(chr(rng.choice([rng.randint(32, 126), rng.randint(0x80, 0x7ff), rng.randint(0xd800, 0xdfff),
                                         rng.randint(0x10000, 0x10ffff)])) for _ in range(rng.randint(0, 12))),
    ]
    if protocol >= 3:
        scalars.append(lambda: rng.randbytes(rng.randint(0, 300)))
    if protocol >= 5:
        scalars.append(lambda: bytearray(rng.randbytes(rng.randint(0, 5))))
    if depth >= 3 or rng.random() < 0.4:
        return rng.choice(scalars)()
    if made and rng.random() < 0.15:
        return rng.choice(made)
    size = rng.choice([0, 1, 2, 3, 5, rng.randint(0, 1200 if depth == 0 else 20)])
    kinds = ["list", "tuple", "dict"] + (["set", "frozenset"] if protocol >= 4 else [])
    kind = rng.choice(kinds)
    if kind in ("set", "frozenset"):
        value = {hashable_value(rng, protocol) for _ in range(size)}
        value = value if kind == "set" else frozenset(value)
    elif kind == "dict":
        value = {hashable_value(rng, protocol): plain_value(rng, protocol, depth + 1, made) for _ in range(size)}
    else:
        items = [plain_value(rng, protocol, depth + 1, made) for _ in range(size)]
        value = items if kind == "list" else tuple(items)
    made.append(value)
    return value


def hashable_value(rng, protocol, depth=0):
    choices = [lambda: None, lambda: rng.random() < 0.5, lambda: rng.randint(-2**70, 2**70),
               lambda: rng.uniform(-10, 10), lambda: "k%d\ud800" % rng.randint(0, 999)]
    if protocol >= 3:
        choices.append(lambda: rng.randbytes(rng.randint(0, 4)))
    if depth < 2:
        choices.append(lambda: tuple(hashable_value(rng, protocol, depth + 1) for _ in range(rng.randint(0, 3))))
        if protocol >= 4:
            choices.append(lambda: frozenset(hashable_value(rng, protocol, depth + 1) for _ in range(rng.randint(0, 3))))
    return rng.choice(choices)()


def assert_same(expected, got, seen):
    """Equal values of the same types, and a mutable container shared where it was shared."""
    assert type(got) is type(expected), (expected, got)
    if isinstance(expected, (list, dict, set, bytearray)):
        if id(expected) in seen:
            assert got is seen[id(expected)]
            return
        seen[id(expected)] = got
    if isinstance(expected, float):
        assert struct.pack(">d", got) == struct.pack(">d", expected)  # -0.0 and nan too
    elif isinstance(expected, (list, tuple)):
        assert len(got) == len(expected)
        for e, g in zip(expected, got):
            assert_same(e, g, seen)
    elif isinstance(expected, dict):
        assert len(got) == len(expected)
        for (ek, ev), (gk, gv) in zip(expected.items(), got.items()):
            assert_same(ek, gk, seen)
            assert_same(ev, gv, seen)
    else:
        assert got == expected


async def test_plain_values_read_back_at_every_protocol(cache_env, logs):
    import redis.asyncio as redis

    cache = an.RedisCache()
    await cache.connect()
    raw = redis.Redis.from_url(cache_env)
    for protocol in (2, 3, 4, 5):
        for seed in range(40):
            rng = random.Random(protocol * 1000 + seed)
            made = []
            value = {"v": plain_value(rng, protocol, made=made), "again": made[:2]}
            await raw.set("antinuke:guild:1", gzip.compress(pickle.dumps(value, protocol=protocol)))
            assert_same(value, await cache.get_guild_cache(1), {})
    # The snapshot family, with a lone surrogate and a list shared by two snapshots.
    urls = ["https://cdn.example/a.png"]
    snaps = [{"id": 2**62 + i, "content": "x\ud800y", "attachments": urls, "is_bot": False} for i in range(3)]
    for protocol in (2, 3, 4, 5):
        await raw.set("antinuke:messages:1", gzip.compress(pickle.dumps(snaps, protocol=protocol)))
        assert_same(snaps, await cache.get_cached_messages(1), {})
    assert logs.messages("ERROR") == []
    await raw.aclose()


def memo_bomb(opcode, index):
    return b"\x80\x04N" + opcode + index.to_bytes(4, "little") + b"."


cyclic = []
cyclic.append(cyclic)

# A value and the error line reading it logs; the reader answers a miss for each.
REFUSED = [
    # CPython's unpickler sizes its memo from a put's index: 1 GiB, then 16 GiB, for 29 bytes.
    pytest.param("guild", memo_bomb(b"r", 2**26), "memo index 67108864 skips past the 0 entries put so far",
                 id="memo-put-2**26"),
    pytest.param("messages", memo_bomb(b"r", 2**30), "memo index 1073741824 skips past the 0 entries put so far",
                 id="memo-put-2**30"),
    pytest.param("guild", memo_bomb(b"j", 2**30), "Memo value not found at index 1073741824", id="memo-get-2**30"),
    pytest.param("messages", pickle.dumps(cyclic, protocol=4), "the pickled value contains itself", id="cycle"),
    pytest.param("messages", pickle.dumps([Boom()], protocol=4),
                 f"global '{Boom.mark.__module__}.{Boom.mark.__qualname__}' is forbidden", id="global"),
    pytest.param("guild", pickle.dumps({"b": b"x"}, protocol=2), "global '_codecs.encode' is forbidden",
                 id="protocol-2-bytes"),
    pytest.param("guild", pickle.dumps({"s": {1}}, protocol=3), "global 'builtins.set' is forbidden",
                 id="protocol-3-set"),
    pytest.param("guild", b"\x80\x04}(]\x94Nu.", "unhashable type: 'list'", id="unhashable-key"),
]


@pytest.mark.parametrize("family, value, error", REFUSED)
async def test_refused_values_are_logged_misses(cache_env, logs, family, value, error):
    import redis.asyncio as redis

    cache = an.RedisCache()
    await cache.connect()
    raw = redis.Redis.from_url(cache_env)
    await raw.set(f"antinuke:{family}:8", gzip.compress(value))
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.monotonic()
    if family == "guild":
        assert await cache.get_guild_cache(8) is None
        line = "Failed to get cached guild data: "
    else:
        assert await cache.get_cached_messages(8) == []
        line = "Failed to get cached messages: "
    assert time.monotonic() - started < 1.0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before < 64 * 1024  # KiB
    assert logs.messages("ERROR") == [line + error]
    assert Boom.ran is False
    await raw.aclose()


class VirtualTimeLoop(asyncio.SelectorEventLoop):
    """An event loop whose clock jumps to the next timer whenever nothing else is ready, so
    timed waits take no real time and end at exactly their time, however busy the machine."""

    def __init__(self):
        super().__init__()
        self.now = 0.0

    def time(self):
        return self.now

    def _run_once(self):
        if not self._ready and self._scheduled:
            self.now = max(self.now, self._scheduled[0]._when)
        super()._run_once()


@pytest.fixture
def virtual_time():
    """Runs a coroutine in a VirtualTimeLoop whose clock the rate limiter reads too."""
    loop = VirtualTimeLoop()
    an._set_rate_limiter_clock(loop.time)
    try:
        yield loop
    finally:
        an._set_rate_limiter_clock(None)
        loop.close()


def test_rate_limiter_window(virtual_time):
    loop = virtual_time

    async def scenario():
        limiter = an.RateLimiter(max_requests=45, window=1)
        for _ in range(45):
            await limiter.acquire()
        assert loop.time() == 0.0  # a full window is admitted at once
        assert list(limiter.requests) == [0.0] * 45
        await limiter.acquire()  # the 46th waits for the oldest to leave the window
        assert loop.time() == 1.0
        assert list(limiter.requests) == [1.0]

    loop.run_until_complete(scenario())


def test_rate_limiter_window_slides(virtual_time):
    loop = virtual_time

    async def scenario():
        limiter = an.RateLimiter(max_requests=3, window=1)
        admitted = []
        for pause in (0.0, 0.5, 0.0, 0.0, 0.0, 0.25):
            await asyncio.sleep(pause)
            await limiter.acquire()
            admitted.append(loop.time())
        # A fourth call within the window waits until the oldest admission is exactly one
        # window old (it then no longer counts); after a pause the window has room again.
        assert admitted == [0.0, 0.5, 0.5, 1.0, 1.5, 1.75]
        assert list(limiter.requests) == [1.0, 1.5, 1.75]

    loop.run_until_complete(scenario())


async def test_rate_limiter_cancelled_while_waiting_records_nothing():
    limiter = an.RateLimiter(max_requests=1, window=5)
    await limiter.acquire()
    task = asyncio.create_task(limiter.acquire())
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(limiter.requests) == 1


@pytest.mark.parametrize("settings, message", [
    ({"max_requests": "45"}, r"^'>=' not supported between instances of 'int' and 'str'$"),
    ({"window": None}, r"^unsupported operand type\(s\) for -: 'float' and 'NoneType'$"),
    ({"window": "1"}, r"^unsupported operand type\(s\) for -: 'float' and 'str'$"),
])
async def test_rate_limiter_settings_that_are_no_numbers_raise_type_error(settings, message):
    # The settings are plain attributes: each acquire reads them as its arithmetic would.
    limiter = an.RateLimiter(**settings)
    with pytest.raises(TypeError, match=message):
        await limiter.acquire()
    assert list(limiter.requests) == []
    limiter.max_requests, limiter.window = 2.0, 1  # numbers of any kind serve
    await limiter.acquire()
    assert len(limiter.requests) == 1
