"""Fixtures of the integration tests; see harness.py for what each one gives."""

from tests.integration.harness import (  # noqa: F401  (pytest finds fixtures and hooks by name)
    bot, cog, conf, data_dir, dguild, emu, event_loop, guild, guild_spec, logs, protected, pytest_configure,
    pytest_pyfunc_call, redis_server, redis_url, settings,
)
