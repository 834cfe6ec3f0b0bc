"""Shared steps of the structural-monitor tests (bans, kicks, bots, webhooks, overwrites,
integrations): a protected guild, audit-log entries placed by hand, and what the bot did."""

from __future__ import annotations

import time
from collections.abc import Iterable
from typing import Any, Callable, Dict, List, Optional, Tuple

import pytest

from emulator import BuiltGuild, Emulator
from emulator.model import snowflake

THRESHOLDS: Dict[str, int] = {
    'channel_create': 3, 'channel_delete': 3, 'role_create': 3, 'role_delete': 3, 'ban': 4, 'kick': 4,
    'bot_add': 1, 'webhook_create': 3, 'permissions_update': 3, 'dangerous_permissions': 2,
    'mass_mentions': 8, 'everyone_ping': 3, 'multiple_actions': 5, 'server_name_change': 2,
    'nickname_change': 3, 'admin_grant': 2, 'mass_timeout': 3, 'invite_create': 5,
}

# Discord's numbers for audit-log actions the emulator does not produce itself.
INTEGRATION_UPDATE = 81


def protect(settings, guild: BuiltGuild, thresholds: Optional[Dict[str, int]] = None,
            whitelist: Tuple[str, ...] = (), **keys: Any) -> None:
    """Protection on, kick as punishment, notices to #mod-log."""
    keys.setdefault('enabled', True)
    keys.setdefault('punishment', 'kick')
    keys.setdefault('log_channel_id', guild.channels['mod-log'])
    settings(guild.id, thresholds=dict(THRESHOLDS, **(thresholds or {})),
             whitelist=[guild.users[n] for n in whitelist], **keys)


def protected_guild(**defaults: Any) -> Callable[..., BuiltGuild]:
    """The `guild` fixture of a monitor's test file (`guild = protected_guild(...)`): the guild
    of `guild_spec`, protected by `protect` with `defaults` before the bot starts; a test's
    indirect parameter updates them."""
    @pytest.fixture
    def guild(emu: Emulator, guild_spec: Dict[str, Any], settings, request) -> BuiltGuild:
        g = emu.build_guild(guild_spec)
        protect(settings, g, **dict(defaults, **getattr(request, 'param', {})))
        return g
    return guild


def add_entry(guild: BuiltGuild, actor: int, action_type: int, target: Any = None, age: float = 0.0) -> Dict[str, Any]:
    """An audit-log entry made `age` seconds ago, without the change or its event."""
    entry = {'id': str(snowflake(time.time() - age)), 'user_id': str(actor),
             'target_id': None if target is None else str(target), 'action_type': action_type,
             'changes': [], 'reason': None}
    guild.state.audit_log.append(entry)
    guild.state.audit_log.sort(key=lambda e: int(e['id']))
    return entry


def add_entries(guild: BuiltGuild, rows: Iterable[Tuple[int, int, Any, float]]) -> int:
    """Many audit-log entries at once, each row (actor, action, target, age in seconds) as for
    `add_entry`, the log sorted once after them: a history of thousands costs one sort. Answers
    how many were added."""
    now = time.time()
    log = guild.state.audit_log
    before = len(log)
    for actor, action_type, target, age in rows:
        log.append({'id': str(snowflake(now - age)), 'user_id': str(actor),
                    'target_id': None if target is None else str(target), 'action_type': action_type,
                    'changes': [], 'reason': None})
    log.sort(key=lambda e: int(e['id']))
    return len(log) - before


def age_audit_log(guild: BuiltGuild, seconds: float) -> None:
    """Moves every entry so far `seconds` into the past."""
    for e in guild.state.audit_log:
        e['id'] = str(int(e['id']) - (int(seconds * 1000) << 22))


def removed(emu: Emulator, guild: BuiltGuild, user_id: int) -> List[Any]:
    """The bot's kicks of a user (the punishment chosen in `protect`, or a monitor's own kick)."""
    return [r for r in emu.find_requests('DELETE', '/guilds/{guild_id}/members/{user_id}')
            if r.path == f'/guilds/{guild.id}/members/{user_id}' and r.status < 300]


def count(cog: Any, guild: BuiltGuild, user_id: int, key: str) -> int:
    return len(cog.recent_actions.get(guild.id, {}).get(user_id, {}).get(key, []))


def audit_reads(emu: Emulator, guild: BuiltGuild, action_type: Optional[int] = None) -> List[Any]:
    """The bot's audit-log reads in the guild; with `action_type`, the monitors' reads that can
    hold entries of that action: the reads of the newest entries (of every action) and the reads
    of that action (a recovery's reads of one user's entries are not among them)."""
    return [r for r in emu.find_requests('GET', '/guilds/{guild_id}/audit-logs')
            if r.path == f'/guilds/{guild.id}/audit-logs'
            and (action_type is None or ('user_id' not in r.params
                                         and r.params.get('action_type') in (None, str(action_type))))]


def notices(emu: Emulator, guild: BuiltGuild, title: Optional[str] = None) -> List[Dict[str, Any]]:
    """Embeds the bot posted to #mod-log, optionally only those with one title."""
    return [e for m in emu.messages_to(guild.channels['mod-log']) for e in m.embeds
            if title is None or e.get('title') == title]


def problems(logs: List[Tuple[str, str]]) -> List[Tuple[str, str]]:
    return [r for r in logs if r[0] in ('WARNING', 'ERROR', 'CRITICAL')]


def refuse_audit_log(emu: Emulator) -> None:
    emu.fail('GET', '/guilds/{guild_id}/audit-logs', status=403, times=100,
             body={'message': 'Missing Permissions', 'code': 50013})


def break_audit_log(emu: Emulator) -> None:
    emu.fail('GET', '/guilds/{guild_id}/audit-logs', status=400, times=100,
             body={'message': 'Audit log unavailable', 'code': 0})


BROKEN_TEXT = '400 Bad Request (error code: 0): Audit log unavailable'
