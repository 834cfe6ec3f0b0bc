"""Fixtures of the integration tests; see harness.py for what each one gives."""

from tests.integration.harness import (  # noqa: F401  (pytest finds fixtures and hooks by name)
    bot, cog, data_dir, emu, event_loop, guild, guild_spec, logs, pytest_pyfunc_call, redis_server, redis_url,
    settings,
)
