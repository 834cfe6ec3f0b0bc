"""The emulator's own tests use the harness's loop and emulator fixtures, but no extension."""

from tests.integration.harness import (  # noqa: F401
    data_dir, emu, event_loop, guild, guild_spec, pytest_pyfunc_call,
)
