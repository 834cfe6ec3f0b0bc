"""The integration-test harness: the emulator, a redis-server, the host bot with the extension.

Tests are plain `async def` functions; a conftest hook runs each one on a fresh event loop
(no pytest plugin needed). The fixtures, all function-scoped unless said otherwise:

    event_loop   the test's own asyncio loop (autouse); fixtures and the test share it
    data_dir     a temporary QM_ANTINUKE_DIR (set in the environment), a pathlib.Path
    redis_url    "redis://127.0.0.1:<port>/0" of a redis-server started on a free loopback
                 port for the session, flushed before each test and set as QM_ANTINUKE_REDIS_URL
                 (skips if redis-server is missing); connect the cog's cache yourself:
                 `await cog.redis_cache.connect()`
    emu          a started `emulator.Emulator`, discord.py pointed at it
    guild_spec   the description of the test guild (DEFAULT_GUILD); override it in a module
                 with a fixture of the same name to get another guild
    guild        the built guild (`emulator.BuiltGuild`): .id, .users/.roles/.channels by name
    logs         records of the "qm_antinuke" logger: a list of (levelname, message), whose
                 messages(level=None) answers the texts alone
    bot          the host bot (`hostbot.HostBot`) with the extension loaded, connected and
                 ready (its on_ready has awaited start_antinuke_tasks())
    cog          bot.get_cog("AntiNuke")
    settings     helper to write a guild's settings file before the bot starts
    conf         a test's changes to its file's protection: {} unless the test parametrises it
    protected    the test guild's settings written before the bot starts, and answered: see
                 `protected` below for how a file and a test choose them
    dguild       discord.py's view of the test guild, `bot.get_guild(guild.id)`

Example (how later tests use it):

    async def test_mass_channel_delete_is_punished(emu, guild, bot, logs, settings):
        settings(guild.id, enabled=True, punishment='ban')
        ...                                   # or drive `.antinuke enable` as the owner
        mod = emu.as_user(guild.users['mod'])
        for name in ('general', 'memes', 'rules'):
            await mod.delete_channel(guild.channels[name])
        await emu.settle()
        bans = emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')
        assert [r.path.rsplit('/', 1)[1] for r in bans] == [str(guild.users['mod'])]

`settings` writes the file read by the extension when the cog is built; a test that needs it
must request `settings` before `bot` (write it in a fixture, or list `settings` first and call
`reload_extension`). Periodic work is driven by calling one pass, e.g. `await cog.save_configs()`.
"""

from __future__ import annotations

import asyncio
import contextlib
import inspect
import json
import logging
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional

import pytest

from emulator import BuiltGuild, Emulator
from hostbot import HostBot

TEST_TIMEOUT = 60.0

DEFAULT_GUILD: Dict[str, Any] = {
    'name': 'Test Community',
    'owner': 'owner',
    'members': ['admin', 'mod', 'alice', 'bob', 'carol'],
    'roles': [
        {'name': 'Member', 'members': ['alice', 'bob', 'carol']},
        {'name': 'Moderator', 'members': ['mod'],
         'permissions': ['kick_members', 'ban_members', 'manage_channels', 'manage_roles', 'manage_webhooks',
                         'manage_messages', 'view_audit_log', 'moderate_members', 'manage_nicknames']},
        {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
        {'name': 'Admin', 'members': ['admin'], 'permissions': 'administrator'},
    ],
    'channels': [
        'general', 'memes', {'name': 'announcements', 'type': 'news'},
        {'name': 'Voice', 'type': 'category', 'channels': [{'name': 'lounge', 'type': 'voice'}]},
        {'name': 'help', 'type': 'forum'},
        {'name': 'Staff', 'type': 'category', 'channels': ['mod-log']},
    ],
    'emojis': ['pog'],
    'stickers': ['wave'],
    'icon': True,
}


# --- running coroutines ----------------------------------------------------------------

def run(loop: asyncio.AbstractEventLoop, coro, timeout: float = TEST_TIMEOUT) -> Any:
    """Run a coroutine to completion on the test's loop (for fixtures)."""
    return loop.run_until_complete(asyncio.wait_for(coro, timeout))


def pytest_pyfunc_call(pyfuncitem):
    """Run `async def` tests on the test's event loop."""
    if not inspect.iscoroutinefunction(pyfuncitem.obj):
        return None
    loop = pyfuncitem._request.getfixturevalue('event_loop')
    names = pyfuncitem._fixtureinfo.argnames
    kwargs = {n: pyfuncitem.funcargs[n] for n in names}
    # A test that waits out a long delay of its own says how long it may take.
    marker = pyfuncitem.get_closest_marker('timeout')
    run(loop, pyfuncitem.obj(**kwargs), marker.args[0] if marker else TEST_TIMEOUT)
    return True


class Pause:
    """A call held at one point: `reached` is set when the call gets there, and it goes on once
    `release` is set (or ends with the CancelledError of the task that made it)."""

    def __init__(self) -> None:
        self.reached = asyncio.Event()
        self.release = asyncio.Event()


def pause_call(monkeypatch, owner: Any, name: str, nth: int = 1, after: bool = False,
               when: Callable[..., bool] = lambda *a, **k: True) -> Pause:
    """Hold the `nth` call of the coroutine method `owner.name` that `when` accepts: before it is
    made, or `after` it has been answered."""
    original = getattr(owner, name)
    pause, seen = Pause(), [0]

    async def held(*args: Any, **kwargs: Any) -> Any:
        mine = False
        if when(*args, **kwargs):
            seen[0] += 1
            mine = seen[0] == nth
        if mine and not after:
            pause.reached.set()
            await pause.release.wait()
        result = await original(*args, **kwargs)
        if mine and after:
            pause.reached.set()
            await pause.release.wait()
        return result

    monkeypatch.setattr(owner, name, held)
    return pause


async def stop_while_remaking(monkeypatch, bot: Any, made: str, stop: str, run: Any) -> Any:
    """Start `run` (a recovery or a restore that makes the deleted #mod-log channel, or the
    deleted Member role, again), hold it once that creation has been answered, stop the
    extension then (`stop`: 'unload' or 'close'), and let it go on; answers what `run` answers."""
    name = 'mod-log' if made == 'channel' else 'Member'
    held = pause_call(monkeypatch, bot.http, 'create_channel' if made == 'channel' else 'create_role', after=True,
                      when=lambda *a, **k: k.get('name') == name)
    task = asyncio.create_task(run)
    await asyncio.wait_for(held.reached.wait(), 10)
    await asyncio.wait_for(bot.close() if stop == 'close' else bot.unload_extension('qm_antinuke.antinuke'), 10)
    held.release.set()
    return await asyncio.wait_for(task, 10)


async def until(check: Callable[[], bool], timeout: float = 10.0) -> None:
    """Wait until `check()` holds, where settling would wait for a call held meanwhile."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not check():
        assert loop.time() < deadline, 'timed out'
        await asyncio.sleep(0.01)


def hold_loop_after(bot: Any, event: str, after: float, seconds: float) -> List[float]:
    """Hold the event loop for `seconds`, `after` seconds past the bot's first `event` (a listener
    name such as 'on_member_ban'), as a host's blocking call holds it: nothing on the loop runs
    meanwhile, the emulator and the gateway's heartbeats included (discord.py's heartbeat thread
    warns that it "can't keep up"). Answers a list that gets the wall-clock time the hold ended."""
    loop = asyncio.get_running_loop()
    ended: List[float] = []
    begun = [False]

    def block() -> None:
        time.sleep(seconds)
        ended.append(time.time())

    async def listener(*args: Any) -> None:
        if not begun[0]:
            begun[0] = True
            loop.call_later(after, block)

    bot.add_listener(listener, event)
    return ended


async def unload_around(unloading: Any, pause: Optional[Pause], write_held: bool = False) -> None:
    """Await `unloading` (an unload or reload of the extension) while `pause` holds a call, then
    release it. A held write of one of the cog's files is one the unload waits for: it is
    released while the unload still waits, which it must."""
    task = asyncio.ensure_future(unloading)
    if pause is None:
        await task
        return
    if write_held:
        await asyncio.sleep(0.05)
        assert not task.done(), 'the unload ended before the write in flight had landed'
        pause.release.set()
    await task
    pause.release.set()


@pytest.fixture(autouse=True)
def event_loop() -> Iterator[asyncio.AbstractEventLoop]:
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    # Whatever the test left running is cancelled before the loop closes.
    pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
    for t in pending:
        t.cancel()
    if pending:
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
    loop.run_until_complete(loop.shutdown_asyncgens())
    asyncio.set_event_loop(None)
    loop.close()


# --- files and logs ----------------------------------------------------------------------

@pytest.fixture
def data_dir(tmp_path: Path, monkeypatch) -> Path:
    d = tmp_path / 'antinuke_data'
    d.mkdir()
    monkeypatch.setenv('QM_ANTINUKE_DIR', str(d))
    return d


@pytest.fixture
def settings(data_dir: Path) -> Callable[..., Path]:
    """settings(guild_id, **keys): write <data_dir>/config/<guild_id>_config.json.

    A new file starts with automatic backups off: the hourly sweep makes its first run as soon
    as the bot is ready, and its backup would otherwise interleave with what a test watches.
    Pass backups_enabled=True to have it."""
    def write(guild_id: int, **keys: Any) -> Path:
        path = data_dir / 'config' / f'{guild_id}_config.json'
        path.parent.mkdir(parents=True, exist_ok=True)
        current = json.loads(path.read_text()) if path.exists() else {'backups_enabled': False}
        current.update(keys)
        path.write_text(json.dumps(current, indent=4))
        return path
    return write


def pytest_configure(config) -> None:
    config.addinivalue_line('markers', 'protection(**settings): the protection settings of a test file, '
                                       'written by the `protected` fixture')
    config.addinivalue_line('markers', f'timeout(seconds): how long the test may run (default {TEST_TIMEOUT:g} s)')


@pytest.fixture
def conf() -> Dict[str, Any]:
    """A test's changes to its file's protection settings (parametrise it)."""
    return {}


@pytest.fixture
def protected(request, settings, emu: Emulator, guild: BuiltGuild, conf: Dict[str, Any]) -> Dict[str, Any]:
    """Protection on with notices to #mod-log, then the file's `protection` mark, then the
    test's `conf`: written before the bot starts (list `protected` ahead of `bot`, or mark the
    file `usefixtures('protected')`) and answered as written. A callable value is given the
    emulator and the guild; `thresholds` add to the file's thresholds, and a threshold of None
    is left out of the file."""
    mark = request.node.get_closest_marker('protection')
    values: Dict[str, Any] = {'enabled': True, 'log_channel_id': guild.channels['mod-log']}
    thresholds: Optional[Dict[str, Any]] = None
    for layer in (mark.kwargs if mark else {}, conf):
        for key, value in layer.items():
            value = value(emu, guild) if callable(value) else value
            if key == 'thresholds':
                thresholds = dict(thresholds or {}, **value)
            else:
                values[key] = value
    if thresholds is not None:
        values['thresholds'] = {k: v for k, v in thresholds.items() if v is not None}
    settings(guild.id, **values)
    return values


class LogRecords(list):
    """(levelname, message) of each record, in order."""

    def messages(self, level: Optional[str] = None) -> List[str]:
        return [m for lv, m in self if level is None or lv == level]


class LogCollector(logging.Handler):
    def __init__(self, records: LogRecords):
        super().__init__(logging.DEBUG)
        self.records = records

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append((record.levelname, record.getMessage()))


@pytest.fixture
def logs() -> Iterator[LogRecords]:
    records = LogRecords()
    logger = logging.getLogger('qm_antinuke')
    handler = LogCollector(records)
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield records
    logger.removeHandler(handler)
    logger.setLevel(old_level)


# --- redis -------------------------------------------------------------------------------

def free_port() -> int:
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


@pytest.fixture(scope='session')
def redis_server() -> Iterator[int]:
    exe = shutil.which('redis-server')
    if exe is None:
        pytest.skip('redis-server is not installed (apt-get install redis-server)')
    port = free_port()
    proc = subprocess.Popen([exe, '--port', str(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            with contextlib.suppress(OSError), socket.create_connection(('127.0.0.1', port), timeout=0.2):
                break
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f'redis-server did not start on port {port}')
            time.sleep(0.02)
        yield port
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture
def redis_url(redis_server: int, monkeypatch) -> str:
    """A flushed Redis, also set as QM_ANTINUKE_REDIS_URL: the setting from which the host's
    shared client (qm_antinuke.redis_support.get_redis_client) is built."""
    import redis
    client = redis.Redis(host='127.0.0.1', port=redis_server)
    client.flushall()
    client.close()
    url = f'redis://127.0.0.1:{redis_server}/0'
    monkeypatch.setenv('QM_ANTINUKE_REDIS_URL', url)
    # A host has one event loop; every test has its own. The shared client keeps connections
    # of the loop it was first used on, so each test starts without one.
    from qm_antinuke import redis_support
    monkeypatch.setattr(redis_support, '_client', None)
    return url


# --- emulator and bot --------------------------------------------------------------------

@pytest.fixture
def emu(event_loop) -> Iterator[Emulator]:
    e = Emulator()
    run(event_loop, e.start())
    e.patch_discord()
    yield e
    run(event_loop, e.stop())


@pytest.fixture
def guild_spec() -> Dict[str, Any]:
    return json.loads(json.dumps(DEFAULT_GUILD))


@pytest.fixture
def guild(emu: Emulator, guild_spec: Dict[str, Any]) -> BuiltGuild:
    return emu.build_guild(guild_spec)


async def start_bot(emu: Emulator, bot: HostBot, timeout: float = 10.0) -> asyncio.Task:
    """Connect `bot` to the emulator and return once its ready handlers have run."""
    emu.attach_client(bot)
    ready = asyncio.Event()

    async def on_ready() -> None:
        ready.set()

    bot.add_listener(on_ready, 'on_ready')
    runner = asyncio.create_task(bot.start(emu.token), name='hostbot-runner')
    waiter = asyncio.create_task(ready.wait())
    await asyncio.wait([runner, waiter], timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
    waiter.cancel()
    if runner.done():
        runner.result()  # raises what stopped the bot (e.g. the extension failing to load)
        raise RuntimeError('the bot stopped before it was ready')
    if not ready.is_set():
        runner.cancel()
        raise TimeoutError('the bot did not become ready')
    await emu.settle()
    # The periodic tasks make their first run as soon as the bot is ready; let those runs end
    # so that their writes and log lines do not interleave with what a test watches. A loop
    # has made its first run once it sleeps towards the next one (discord.py then holds a
    # sleep handle; `current_loop` only counts up after that sleep).
    cog = bot.get_cog('AntiNuke')
    deadline = time.monotonic() + timeout
    for name in ('save_configs', 'clear_old_actions', 'backup_servers'):
        loop = getattr(cog, name, None) if cog is not None else None
        while (loop is not None and loop.is_running() and getattr(loop, '_handle', True) is None
               and time.monotonic() < deadline):
            await asyncio.sleep(0.005)
    await emu.settle()
    return runner


async def stop_bot(bot: HostBot, runner: asyncio.Task) -> None:
    with contextlib.suppress(Exception):
        await asyncio.wait_for(bot.close(), 5)
    if not runner.done():
        runner.cancel()
    with contextlib.suppress(BaseException):
        await runner


def make_bot(**options: Any) -> HostBot:
    """The host bot as tests run it: fast start, no member chunking."""
    options.setdefault('chunk_guilds_at_startup', False)
    options.setdefault('guild_ready_timeout', 0.05)
    return HostBot(options.pop('prefix', '.'), **options)


@pytest.fixture
def bot(event_loop, emu: Emulator, guild: BuiltGuild, data_dir: Path, logs) -> Iterator[HostBot]:
    b = make_bot(strict=True)
    runner = run(event_loop, start_bot(emu, b))
    yield b
    run(event_loop, stop_bot(b, runner))


@pytest.fixture
def cog(bot: HostBot) -> Any:
    c = bot.get_cog('AntiNuke')
    assert c is not None, 'the AntiNuke cog is not loaded'
    return c


@pytest.fixture
def dguild(bot: HostBot, guild: BuiltGuild) -> Any:
    return bot.get_guild(guild.id)
