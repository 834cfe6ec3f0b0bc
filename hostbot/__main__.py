"""python -m hostbot

With DISCORD_TOKEN set: connect to Discord with the extension loaded (prefix from BOT_PREFIX,
default "."). Without it: play a scripted incident against the local Discord emulator and
print what happened.
"""

from __future__ import annotations

import asyncio
import logging
import os
import sys


def main() -> int:
    token = os.environ.get('DISCORD_TOKEN', '').strip()
    prefix = os.environ.get('BOT_PREFIX', '.') or '.'
    if token:
        from . import HostBot
        logging.basicConfig(level=logging.INFO, format='%(asctime)s %(levelname)s %(name)s: %(message)s')
        bot = HostBot(prefix, strict=True)
        bot.run(token, log_handler=None)
        return 0
    from .demo import run_demo
    return asyncio.run(run_demo(prefix))


if __name__ == '__main__':
    sys.exit(main())
