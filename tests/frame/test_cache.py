"""RedisCache against a real redis-server, and the RateLimiter's sliding window."""

import asyncio
import gzip
import pickle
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


async def test_a_value_naming_a_global_is_refused(cache_env, logs):
    import redis.asyncio as redis

    cache = an.RedisCache()
    await cache.connect()
    raw = redis.Redis.from_url(cache_env)
    await raw.set("antinuke:messages:8", gzip.compress(pickle.dumps([Boom()], protocol=4)))
    assert await cache.get_cached_messages(8) == []
    assert Boom.ran is False
    assert "is forbidden" in logs.messages("ERROR")[-1]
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
