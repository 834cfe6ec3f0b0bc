"""Fixtures for the frame tests: a real discord.py bot that never connects, the extension
loaded into it, a temporary data directory, captured log lines, and a real redis-server on a
free loopback port. Coroutine tests run on the test's own event loop, as the integration
tests do, so that what a test opened is closed on that loop however the test ends."""

import shutil
import socket
import subprocess
import time

import pytest

from frame_support import EXT, make_bot
from tests.integration.harness import event_loop, logs, pytest_pyfunc_call, run  # noqa: F401


@pytest.fixture
def bot(event_loop):
    b = make_bot()
    yield b
    run(event_loop, b.close())


@pytest.fixture
def cog(event_loop, bot, data_dir):
    """The extension loaded into `bot`, with its files under `data_dir`."""
    run(event_loop, bot.load_extension(EXT))
    return bot.get_cog("AntiNuke")


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    d = tmp_path / "data"
    monkeypatch.setenv("QM_ANTINUKE_DIR", str(d))
    return d


@pytest.fixture
def redis_url():
    exe = shutil.which("redis-server")
    if exe is None:
        pytest.skip("redis-server is not installed (scripts/setup.sh installs it)")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(
        [exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    yield f"redis://127.0.0.1:{port}/0"
    proc.terminate()
    proc.wait(timeout=10)
