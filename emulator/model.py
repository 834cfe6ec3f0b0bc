"""Small value helpers shared by the emulator: snowflakes, permission bits, PNG bytes, times."""

from __future__ import annotations

import base64
import datetime as _dt
import hashlib
import itertools
import struct
import time
import zlib
from typing import Any, Dict, Iterable, Optional, Union

DISCORD_EPOCH_MS = 1420070400000

_counter = itertools.count()


def snowflake(at: Optional[float] = None) -> int:
    """Mint an id from the current time, as Discord does; discord.py derives created_at from it."""
    ms = int((time.time() if at is None else at) * 1000)
    return ((ms - DISCORD_EPOCH_MS) << 22) | (next(_counter) & 0x3FFFFF)


def snowflake_time(sid: int) -> float:
    return ((int(sid) >> 22) + DISCORD_EPOCH_MS) / 1000


def iso(ts: Optional[float] = None) -> str:
    return _dt.datetime.fromtimestamp(time.time() if ts is None else ts, _dt.timezone.utc).isoformat()


# Discord's permission bits by the names the API documentation uses; discord.py's own names are
# accepted as aliases where they differ.
PERMISSION_BITS: Dict[str, int] = {
    'create_instant_invite': 0, 'kick_members': 1, 'ban_members': 2, 'administrator': 3,
    'manage_channels': 4, 'manage_guild': 5, 'add_reactions': 6, 'view_audit_log': 7,
    'priority_speaker': 8, 'stream': 9, 'view_channel': 10, 'send_messages': 11,
    'send_tts_messages': 12, 'manage_messages': 13, 'embed_links': 14, 'attach_files': 15,
    'read_message_history': 16, 'mention_everyone': 17, 'use_external_emojis': 18,
    'view_guild_insights': 19, 'connect': 20, 'speak': 21, 'mute_members': 22,
    'deafen_members': 23, 'move_members': 24, 'use_vad': 25, 'change_nickname': 26,
    'manage_nicknames': 27, 'manage_roles': 28, 'manage_webhooks': 29,
    'manage_guild_expressions': 30, 'use_application_commands': 31, 'request_to_speak': 32,
    'manage_events': 33, 'manage_threads': 34, 'create_public_threads': 35,
    'create_private_threads': 36, 'use_external_stickers': 37, 'send_messages_in_threads': 38,
    'use_embedded_activities': 39, 'moderate_members': 40,
    'view_creator_monetization_analytics': 41, 'use_soundboard': 42,
    'create_guild_expressions': 43, 'create_events': 44, 'use_external_sounds': 45,
    'send_voice_messages': 46, 'send_polls': 49, 'use_external_apps': 50, 'pin_messages': 51,
    'bypass_slowmode': 52,
}
PERMISSION_BITS.update({
    'manage_emojis': 30, 'manage_emojis_and_stickers': 30, 'manage_expressions': 30,
    'read_messages': 10, 'manage_permissions': 28, 'view_audit_logs': 7,
})

ALL_PERMISSIONS = 0
for _bit in set(PERMISSION_BITS.values()):
    ALL_PERMISSIONS |= 1 << _bit

DEFAULT_EVERYONE = sum(1 << PERMISSION_BITS[n] for n in (
    'create_instant_invite', 'add_reactions', 'stream', 'view_channel', 'send_messages',
    'embed_links', 'attach_files', 'read_message_history', 'use_external_emojis', 'connect',
    'speak', 'use_vad', 'change_nickname', 'use_application_commands', 'send_messages_in_threads',
    'create_public_threads', 'use_external_stickers'))

PermSpec = Union[int, str, Iterable[str], None]


def perm_value(desc: PermSpec) -> int:
    """Permissions from an int, a digit string, a single name, "all", or a list of names."""
    if desc is None:
        return 0
    if isinstance(desc, int):
        return desc
    if isinstance(desc, str):
        if desc.isdigit():
            return int(desc)
        if desc == 'all':
            return ALL_PERMISSIONS
        desc = [desc]
    value = 0
    for name in desc:
        value |= 1 << PERMISSION_BITS[name]
    return value


def has_perm(value: int, name: str) -> bool:
    if value & (1 << PERMISSION_BITS['administrator']):
        return True
    return bool(value & (1 << PERMISSION_BITS[name]))


# --- PNG ---------------------------------------------------------------------------------

def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bytes(seed: str = '', size: int = 16) -> bytes:
    """A real, valid RGB PNG whose colour is derived from `seed` (so distinct assets differ)."""
    digest = hashlib.sha256(seed.encode()).digest()
    pixel = digest[:3]
    raw = b''.join(b'\x00' + pixel * size for _ in range(size))
    ihdr = struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + _chunk(b'IHDR', ihdr) + _chunk(b'IDAT', zlib.compress(raw)) + _chunk(b'IEND', b'')


def asset_hash(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def decode_data_uri(uri: Optional[str]) -> Optional[bytes]:
    """Decode the "data:image/png;base64,..." strings discord.py sends for icons and emojis."""
    if not uri:
        return None
    if ',' in uri:
        uri = uri.split(',', 1)[1]
    return base64.b64decode(uri)


def user_payload(user: Dict[str, Any]) -> Dict[str, Any]:
    return {
        'id': str(user['id']),
        'username': user['username'],
        'discriminator': user.get('discriminator', '0'),
        'global_name': user.get('global_name'),
        'avatar': user.get('avatar'),
        'bot': bool(user.get('bot', False)),
        'system': False,
        'public_flags': 0,
        'flags': 0,
    }
