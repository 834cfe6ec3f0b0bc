"""The C++/asyncio bridge: C++ coroutines awaited by asyncio and awaiting Python, errors
crossing both ways, cancellation passing through C++ frames, and function-like objects that
discord.py and inspect accept."""

import asyncio
import collections.abc
import gc
import inspect
import sys
import warnings
import weakref

import discord
import pytest
from discord.ext import tasks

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
    fut.cancel()


@pytest.mark.parametrize(
    "kind, message",
    [
        ("error of a success", "Attempt: the error of a success was read"),
        ("value of an error", "Attempt: the value of an error was read"),
        ("empty task", "an empty Task was awaited"),
    ],
)
async def test_misusing_the_bridge_types_raises(kind, message):
    # Reading the wrong side of an Attempt or awaiting an empty Task is a C++ error that
    # reaches Python, never a read or a resumption through nothing.
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        await an._misuse(kind)


def test_function_like_objects():
    for fn in (an.AntiNuke.save_config, an.RateLimiter.acquire, an.setup):
        assert inspect.iscoroutinefunction(fn)
        assert asyncio.iscoroutinefunction(fn)
        assert fn.__module__ == "qm_antinuke.antinuke"
    assert not inspect.iscoroutinefunction(an.AntiNuke.get_guild_config)
    sig = inspect.signature(an.AntiNuke.log_action)
    assert list(sig.parameters) == ["self", "guild", "title", "description", "color", "fields", "user"]
    assert an.AntiNuke.save_config.__qualname__ == "AntiNuke.save_config"
    # Decorators store their marks in the writable __dict__.
    an.AntiNuke.save_config.__test_mark__ = 1
    del an.AntiNuke.save_config.__test_mark__


class Recorded:
    """An awaitable that notes in `calls` that it was awaited."""

    def __init__(self, calls, mark):
        self.calls, self.mark = calls, mark

    def __await__(self):
        self.calls.append(self.mark)
        return None
        yield  # pragma: no cover


async def test_discord_accepts_them_as_tasks_and_hooks():
    calls = []

    # A tasks.loop whose body and before_loop hook are C++ coroutines.
    loop = tasks.loop(seconds=0.01, count=2)(an._await_many)
    with pytest.raises(TypeError):
        loop.before_loop(lambda: None)  # hooks must be coroutine functions
    loop.before_loop(an._await_catching.__get__(Recorded(calls, "before")))  # bound: called with no further args

    task = loop.start(lambda: Recorded(calls, "body"), 1)
    await asyncio.wait_for(task, 5)
    assert calls == ["before", "body", "body"]


async def test_view_button_and_timeout_hooks():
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
    assert issubclass(an.PunishmentSelectModal, discord.ui.Modal)
    modal = an.PunishmentSelectModal(view)
    assert modal.title == "Select Punishment Type"
    assert modal.parent_view is view and modal.children == [modal.punishment_type]


# ---- the coroutine protocol where asyncio does not go ------------------------------------


async def python_await_many(factory, count):
    """The Python twin of the _await_many probe: what a native coroutine does."""
    last = None
    for _ in range(count):
        last = await factory()
    return last


DRIVERS = [pytest.param(an._await_many, id="cpp"), pytest.param(python_await_many, id="python")]


class Reenters:
    """An awaitable whose first step yields and whose second step calls `action` on the
    coroutine that awaits it, from inside that coroutine's send."""

    def __init__(self, action):
        self.action = action
        self.coro = None
        self.outcome = None

    def __await__(self):
        yield "first"
        try:
            self.action(self.coro)
        except ValueError as e:
            self.outcome = str(e)
        return "done"


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize(
    "action",
    [
        pytest.param(lambda coro: coro.close(), id="close"),
        pytest.param(lambda coro: coro.send(None), id="send"),
        pytest.param(lambda coro: coro.throw(KeyError("k")), id="throw"),
    ],
)
def test_reentrant_calls_from_the_awaited_step_are_refused(driver, action):
    awaited = Reenters(action)
    coro = driver(lambda: awaited, 1)
    awaited.coro = coro
    assert coro.send(None) == "first"
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    # Refused inside the step, and the step and the coroutine then finish normally.
    assert awaited.outcome == "coroutine already executing"
    assert stop.value.value == "done"
    assert not coro.cr_running
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_coroutine_reports_running_while_its_awaited_step_runs():
    seen = []

    class Looks:
        def __await__(self):
            yield
            seen.append((coro.cr_running, coro.cr_await is not None))

    coro = an._await_many(Looks, 1)
    assert not coro.cr_running
    coro.send(None)
    assert not coro.cr_running and coro.cr_await is not None
    with pytest.raises(StopIteration):
        coro.send(None)
    assert seen == [(True, True)]


class Release:
    """The on_release callback of _await_holding: records each call, and checks from inside
    the destructor that the ending coroutine refuses re-entry and that another C++
    coroutine can still be driven there, suspending and closing."""

    def __init__(self):
        self.calls = []
        self.coro = None

    def __call__(self):
        refused = None
        if self.coro is not None:
            try:
                self.coro.send(None)
            except ValueError as e:
                refused = str(e)
        loop = asyncio.new_event_loop()
        try:
            fut = loop.create_future()
            inner = an._await_many(lambda: fut, 1)
            assert inner.send(None) is fut
            inner.close()
        finally:
            loop.close()
        self.calls.append(refused)


def suspended_holding(release, fut):
    coro = an._await_holding(lambda: fut, release)
    assert coro.send(None) is fut
    return coro


@pytest.mark.parametrize("end", ["close", "drop"])
async def test_ending_a_suspended_frame_destroys_its_locals(end):
    fut = asyncio.get_running_loop().create_future()
    release = Release()
    coro = suspended_holding(release, fut)
    release.coro = coro
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing unraisable, no stray warning
        if end == "close":
            assert coro.close() is None
            assert release.calls == ["coroutine already executing"]
            assert coro.close() is None  # closing again is a no-op
            with pytest.raises(RuntimeError, match="cannot reuse"):
                coro.send(None)
        else:
            release.coro = None  # the callback must not keep it alive
            del coro
            assert release.calls == [None]
    assert len(release.calls) == 1
    fut.cancel()


class Steps:
    """An awaitable that is its own iterator, yielding "step" for ever, with no throw()."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "step"


def test_an_error_closing_the_awaited_iterator_is_closes_outcome():
    class ClosesBadly(Steps):
        def close(self):
            raise KeyError("close")

    release = Release()
    coro = an._await_holding(ClosesBadly, release)
    assert coro.send(None) == "step"
    with pytest.raises(KeyError, match="close"):
        coro.close()
    assert release.calls == [None]  # the frame is gone all the same


@pytest.mark.parametrize("driver", DRIVERS)
def test_cycle_through_a_suspended_coroutine_is_collected(driver):
    # Task -> coroutine -> awaited future -> the future's callbacks -> Task's wake-up.
    # The future is made inside the coroutine, so only that cycle holds it.
    loop = asyncio.new_event_loop()
    errors = []
    loop.set_exception_handler(lambda _loop, context: errors.append(context["message"]))
    try:
        task = loop.create_task(driver(loop.create_future, 1))
        loop.run_until_complete(asyncio.sleep(0))
        assert isinstance(task.get_coro().cr_await, collections.abc.Iterator)
        ref = weakref.ref(task)
        del task
        gc.collect()
        assert ref() is None
        assert errors == ["Task was destroyed but it is pending!"]
    finally:
        loop.close()


def test_collecting_a_suspended_coroutine_destroys_its_frames():
    loop = asyncio.new_event_loop()
    release = Release()
    try:
        task = loop.create_task(an._await_holding(loop.create_future, release))
        loop.set_exception_handler(lambda *_: None)
        loop.run_until_complete(asyncio.sleep(0))
        assert release.calls == []
        del task
        gc.collect()
        assert release.calls == [None]
    finally:
        loop.close()


class Holder:
    pass


def test_unstarted_coroutine_in_a_cycle_through_its_arguments_is_collected():
    holder = Holder()
    holder.coro = an._await_many(holder, 1)
    ref = weakref.ref(holder)
    del holder
    with pytest.warns(RuntimeWarning, match="coroutine '_await_many' was never awaited"):
        gc.collect()
    assert ref() is None


@pytest.mark.parametrize("driver", DRIVERS)
def test_dropping_an_unstarted_coroutine_warns_as_python_does(driver):
    with pytest.warns(RuntimeWarning) as record:
        driver(lambda: Ready(0), 1)
        gc.collect()
    assert [str(w.message) for w in record] == [f"coroutine '{driver.__qualname__}' was never awaited"]


@pytest.mark.parametrize(
    "use",
    [
        pytest.param(lambda coro: coro.close(), id="closed"),
        pytest.param(lambda coro: pytest.raises(StopIteration, coro.send, None), id="run"),
        pytest.param(lambda coro: pytest.raises(KeyError, coro.throw, KeyError("k")), id="thrown-into"),
    ],
)
def test_a_coroutine_that_was_used_does_not_warn(use):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        use(an._await_many(lambda: Ready(0), 1))
        gc.collect()
    assert [str(w.message) for w in record] == []


# ---- throw() as CPython's coroutines take it ----------------------------------------------


class Pause:
    """An awaitable whose generator yields once, then finishes with "resumed"."""

    def __await__(self):
        yield "paused"
        return "resumed"


class IgnoresExit:
    """Pause, but the first GeneratorExit it gets is ignored with one more yield: closing it
    fails once."""

    def __await__(self):
        try:
            yield "paused"
        except GeneratorExit:
            yield "ignored"
        return "resumed"


class FailingInit(Exception):
    def __init__(self, *args):
        raise OSError("init failed")


def traceback_of(error):
    try:
        raise error
    except BaseException as e:
        return e.__traceback__


GIVEN_TB = traceback_of(ValueError("given"))

THROWS = [
    (ValueError, ValueError("x"), "not a traceback"),
    (ValueError(), ValueError()),
    (ValueError("x"), None, 5),
    (1,),
    (1, 2),
    ((GeneratorExit,),),
    (int,),
    (KeyError, ("a",)),
    (KeyError, ("a", "b")),
    (KeyError, ()),
    (KeyError, None),
    (KeyError, "a"),
    (LookupError, KeyError("k")),
    (KeyError, ValueError("v")),
    (ValueError, "x", GIVEN_TB),
    (ValueError("x"), None, GIVEN_TB),
    (ValueError("x"), None, None),
    (FailingInit, 1),
    (GeneratorExit,),
    (KeyError("k"),),
    (),
    (ValueError, None, None, None),
]
# Where the coroutine is when thrown into: what it awaits, and how many sends came first.
STATES = {
    "unstarted": (Pause, 0),
    "on a generator": (Pause, 1),
    "on a future": ("future", 1),
    "on an iterator without throw": (Steps, 1),  # the coroutine makes the exception itself
    "finished": (Pause, 2),
    "on a generator that ignores GeneratorExit": (IgnoresExit, 1),
}
# Every form in every state, but the generator that ignores GeneratorExit only for that.
THROW_CASES = [(args, state) for args in THROWS for state in list(STATES)[:-1]] + [
    ((GeneratorExit,), list(STATES)[-1]),
    ((GeneratorExit, None, 5), list(STATES)[-1]),
]


def throw_id(args):
    def name(a):
        return "tb" if a is GIVEN_TB else a.__name__ if isinstance(a, type) else repr(a)

    return "throw(" + ", ".join(map(name, args)) + ")"


def outcome(call, *args):
    """What a call did, comparably across both drivers: its value (a future by its kind), its
    StopIteration's value, or the error's type, text, the handled exception it was raised
    during, and whether its traceback runs through GIVEN_TB."""
    try:
        value = call(*args)
        return ("answered", "future" if isinstance(value, asyncio.Future) else value)
    except StopIteration as stop:
        return ("returned", stop.value)
    except BaseException as e:
        trace, through = e.__traceback__, False
        while trace is not None:
            through = through or trace is GIVEN_TB
            trace = trace.tb_next
        return (type(e).__name__, str(e), type(e.__context__).__name__, through)


def run_throw(driver, args, state):
    awaits, sends = STATES[state]
    loop = asyncio.new_event_loop()
    try:
        coro = driver(loop.create_future if awaits == "future" else awaits, 1)
        for _ in range(sends):
            outcome(coro.send, None)
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            try:
                raise LookupError("being handled")
            except LookupError:
                thrown = outcome(coro.throw, *args)
        # Whether the frame waits on as it was, and what the next step finds.
        state = (coro.cr_running, coro.cr_await is not None, outcome(coro.send, None), outcome(coro.close))
        return thrown, state, [(w.category.__name__, str(w.message)) for w in warned]
    finally:
        loop.close()


@pytest.mark.parametrize("args, state", THROW_CASES, ids=[f"{throw_id(a)}-{s}" for a, s in THROW_CASES])
def test_throw_takes_its_arguments_as_a_python_coroutine_does(args, state):
    # What throw() raised or answered, whether the frame ran (a refused form leaves the
    # coroutine where it was), what the next send finds, and the warnings: the same for the
    # C++ coroutine as for a native one awaiting the same kind of object.
    cpp = run_throw(an._await_many, args, state)
    python = run_throw(python_await_many, args, state)
    assert cpp == python
    deprecated = [w for w in cpp[2] if "signature of throw() is deprecated" in w[1]]
    assert bool(deprecated) == (sys.version_info >= (3, 12) and 1 < len(args) <= 3)
