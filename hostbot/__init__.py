"""The host bot: a plain discord.py bot that loads the anti-nuke extension.

`python -m hostbot` runs it (see __main__). The integration tests build the same bot through
`HostBot`, so what they test is what runs.
"""

from __future__ import annotations

import logging
from typing import Any, Optional

import discord
from discord.ext import commands

EXTENSION = 'qm_antinuke.antinuke'
COG_NAME = 'AntiNuke'

log = logging.getLogger('hostbot')


class HostBot(commands.Bot):
    """A prefix-command bot loading the extension in setup_hook. It asks for the default intents
    plus the two privileged ones the extension needs (server members, message content): Discord
    refuses to connect a bot that asks for a privileged intent its application has not switched
    on, and presences are not needed.

    strict: re-raise when the extension cannot be loaded (tests want the failure); otherwise
    keep running without it and remember the error in `extension_error`.
    """

    def __init__(self, prefix: str = '.', *, load_antinuke: bool = True, strict: bool = True, **options: Any):
        intents = discord.Intents.default()
        intents.members = True
        intents.message_content = True
        options.setdefault('help_command', None)
        super().__init__(command_prefix=prefix, intents=intents, **options)
        self.load_antinuke = load_antinuke
        self.strict = strict
        self.extension_error: Optional[BaseException] = None
        self.ready_count = 0

    async def setup_hook(self) -> None:
        if not self.load_antinuke:
            return
        try:
            await self.load_extension(EXTENSION)
        except Exception as exc:
            self.extension_error = exc
            if self.strict:
                raise
            log.warning('could not load %s: %s', EXTENSION, exc)

    @property
    def antinuke(self) -> Any:
        return self.get_cog(COG_NAME)

    async def on_ready(self) -> None:
        # The extension's periodic tasks start once the bot is ready, on every (re)connect;
        # the cog itself ignores a start while they already run.
        self.ready_count += 1
        cog = self.antinuke
        if cog is not None:
            await cog.start_antinuke_tasks()
        log.info('ready as %s in %d guild(s)', self.user, len(self.guilds))


__all__ = ['COG_NAME', 'EXTENSION', 'HostBot']
