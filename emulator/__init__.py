"""A local stand-in for Discord that the real discord.py talks to over loopback.

The integration tests and the bot runner's no-token mode use it. See `Emulator`.
"""

from .actors import Actor
from .builder import BuiltGuild
from .core import Emulator, RequestRecord, SentMessage, Stall
from .interactions import Interaction
from .model import PERMISSION_BITS, perm_value, png_bytes, snowflake
from .state import ApiError

__all__ = ['Actor', 'ApiError', 'BuiltGuild', 'Emulator', 'Interaction', 'PERMISSION_BITS', 'RequestRecord',
           'SentMessage', 'Stall', 'perm_value', 'png_bytes', 'snowflake']
