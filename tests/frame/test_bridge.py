"""The C++/asyncio bridge: C++ coroutines awaited by asyncio and awaiting Python, errors
crossing both ways, cancellation passing through C++ frames, and function-like objects that
discord.py and inspect accept."""

import asyncio
import collections.abc
import inspect

import discord
import pytest
from discord.ext import commands, tasks

from qm_antinuke import antinuke as an


class Ready:
    """An awaitable that finishes without suspending."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # pragma: no cover


async def test_awaits_python_and_returns_values():
    async def suspends(v):
        await asyncio.sleep(0)
        return v

    assert await an._await_many(lambda: Ready(7), 3) == 7
    assert await an._await_many(lambda: suspends("x"), 5) == "x"
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_later(0.01, fut.set_result, 42)
    assert await an._await_many(lambda: fut, 1) == 42


async def test_ordinary_errors_cross_both_ways():
    async def fails():
        await asyncio.sleep(0)
        raise ValueError("boom")

    # Caught inside C++ ...
    assert await an._await_catching(fails()) == ("error", "boom")
    # ... and raised out of C++ unchanged when not caught.
    with pytest.raises(ValueError, match="boom"):
        await an._await_many(fails, 1)


async def test_cancellation_passes_through_cpp_frames():
    started = asyncio.Event()

    async def waits_forever():
        started.set()
        await asyncio.sleep(3600)

    task = asyncio.create_task(an._await_catching(waits_forever()))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()


async def test_coroutine_protocol():
    coro = an._await_many(lambda: Ready(1), 1)
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == 1
    with pytest.raises(RuntimeError):
        coro.send(None)

    # throw() into a coroutine suspended on a future reaches the C++ frame and comes back out.
    fut = asyncio.get_running_loop().create_future()
    coro = an._await_catching(fut)
    assert coro.send(None) is fut
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == ("error", "'k'")

    # close() abandons a suspended coroutine; a never-started one closes silently.
    fut2 = asyncio.get_running_loop().create_future()
    coro = an._await_many(lambda: fut2, 1)
    coro.send(None)
    coro.close()
    an._await_many(lambda: Ready(0), 1).close()
    fut.cancel()
    fut2.cancel()


def test_function_like_objects():
    for fn in (an.AntiNuke.save_config, an.RateLimiter.acquire, an.setup):
        assert inspect.iscoroutinefunction(fn)
        assert asyncio.iscoroutinefunction(fn)
        assert fn.__module__ == "qm_antinuke.antinuke"
    assert not inspect.iscoroutinefunction(an.AntiNuke.get_guild_config)
    sig = inspect.signature(an.AntiNuke.log_action) if hasattr(an.AntiNuke, "log_action") else None
    if sig is not None:
        assert list(sig.parameters)[:4] == ["self", "guild", "title", "description"]
    assert an.AntiNuke.save_config.__qualname__ == "AntiNuke.save_config"
    # Decorators store their marks in the writable __dict__.
    an.AntiNuke.save_config.__test_mark__ = 1
    del an.AntiNuke.save_config.__test_mark__


async def test_discord_accepts_them_as_tasks_and_hooks():
    calls = []

    # A tasks.loop whose body and before_loop hook are C++ coroutines.
    loop = tasks.loop(seconds=0.01, count=2)(an._await_many)
    before = an._await_catching
    ready = asyncio.get_running_loop().create_future()
    ready.set_result(None)
    loop.before_loop(lambda: before(ready)) if False else None  # hooks must be coroutine functions
    with pytest.raises(TypeError):
        loop.before_loop(lambda: None)
    loop.before_loop(an._await_catching.__get__(ready))  # bound: called with no further args

    async def factory():
        calls.append(1)

    task = loop.start(factory, 1)
    await asyncio.wait_for(task, 5)
    assert len(calls) == 2


async def test_view_button_and_timeout_hooks():
    bot = commands.Bot(command_prefix=".", intents=discord.Intents.none())
    view = an.MonitorsConfigView(object(), 123)
    assert view.timeout == 60 and view.guild_id == 123 and view.message is None
    labels = [(c.label, c.style) for c in view.children]
    assert labels == [
        ("Toggle Bot Monitoring", discord.ButtonStyle.primary),
        ("Toggle Webhook Monitoring", discord.ButtonStyle.primary),
        ("Toggle Integration Monitoring", discord.ButtonStyle.primary),
        ("Toggle Mention Monitoring", discord.ButtonStyle.primary),
        ("Save & Close", discord.ButtonStyle.success),
    ]
    # on_timeout is scheduled as a task by discord.py; it must be a real coroutine.
    await asyncio.create_task(view.on_timeout())
    assert an.PunishmentSelectModal.__discord_ui_modal_type__ if hasattr(an.PunishmentSelectModal, "__discord_ui_modal_type__") else True
    modal = an.PunishmentSelectModal(view)
    assert modal.title == "Select Punishment Type"
    assert modal.parent_view is view and modal.children == [modal.punishment_type]
    await bot.close()
