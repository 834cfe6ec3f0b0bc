"""Guild state and every change to it.

All changes, whether the bot asked for them over REST or a test acted as a user, go through
the methods of `World`: each one mutates the state, writes its audit-log entry and
dispatches its gateway events, so the bot sees the same thing whoever made the change.
Payloads are stored in Discord's own wire shape (ids as strings) and copied on the way out.
"""

from __future__ import annotations

import asyncio
import copy
import re
import secrets
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from .model import (
    ALL_PERMISSIONS, DEFAULT_EVERYONE, asset_hash, has_perm, iso, perm_value, snowflake, user_payload,
)

# Audit-log action types used by the emulator.
A = {
    'guild_update': 1, 'channel_create': 10, 'channel_update': 11, 'channel_delete': 12,
    'overwrite_create': 13, 'overwrite_update': 14, 'overwrite_delete': 15, 'kick': 20,
    'ban': 22, 'unban': 23, 'member_update': 24, 'member_role_update': 25, 'bot_add': 28,
    'role_create': 30, 'role_update': 31, 'role_delete': 32, 'invite_create': 40,
    'invite_delete': 42, 'webhook_create': 50, 'webhook_update': 51, 'webhook_delete': 52,
    'emoji_create': 60, 'emoji_update': 61, 'emoji_delete': 62, 'message_delete': 72,
    'message_bulk_delete': 73, 'integration_create': 80, 'integration_update': 81, 'integration_delete': 82,
    'sticker_create': 90, 'sticker_update': 91, 'sticker_delete': 92,
}

CHANNEL_TYPES = {'text': 0, 'voice': 2, 'category': 4, 'news': 5, 'forum': 15, 'thread': 11, 'stage': 13}


class ApiError(Exception):
    """A Discord error answer: HTTP status, JSON error code and message, and for a refused
    form the nested `errors` tree that names each offending field."""

    def __init__(self, status: int, code: int, message: str, errors: Optional[Dict[str, Any]] = None):
        super().__init__(f'{status} {code} {message}')
        self.status, self.code, self.message, self.errors = status, code, message, errors

    def body(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {'message': self.message, 'code': self.code}
        if self.errors is not None:
            out['errors'] = self.errors
        return out


def invalid_form(problems: List[Tuple[str, str, str]]) -> ApiError:
    """A 400 as Discord answers a body it refuses: each problem is (dotted path, error code,
    message), e.g. ("embeds.0.fields.2.value", "BASE_TYPE_MAX_LENGTH", "Must be 1024 or fewer
    in length.")."""
    errors: Dict[str, Any] = {}
    for path, code, message in problems:
        node = errors
        for part in path.split('.'):
            node = node.setdefault(part, {})
        node.setdefault('_errors', []).append({'code': code, 'message': message})
    return ApiError(400, 50035, 'Invalid Form Body', errors)


# Voice bitrate limit by premium tier; a guild with VIP voice has at least tier 1's.
BITRATE_LIMITS = {0: 96000, 1: 128000, 2: 256000, 3: 384000}


def bitrate_limit(g: 'Guild') -> int:
    limit = BITRATE_LIMITS.get(int(g.data.get('premium_tier') or 0), 96000)
    if 'VIP_REGIONS' in g.data.get('features', []):
        limit = max(limit, BITRATE_LIMITS[1])
    return limit


def missing_permissions() -> ApiError:
    return ApiError(403, 50013, 'Missing Permissions')


UNKNOWN = {
    'guild': (10004, 'Unknown Guild'), 'channel': (10003, 'Unknown Channel'),
    'role': (10011, 'Unknown Role'), 'user': (10013, 'Unknown User'),
    'member': (10007, 'Unknown Member'), 'webhook': (10015, 'Unknown Webhook'),
    'message': (10008, 'Unknown Message'), 'ban': (10026, 'Unknown Ban'),
    'emoji': (10014, 'Unknown Emoji'), 'sticker': (10060, 'Unknown Sticker'),
    'invite': (10006, 'Unknown Invite'), 'integration': (10005, 'Unknown Integration'),
    'interaction': (10062, 'Unknown interaction'),
}


def not_found(kind: str) -> ApiError:
    code, msg = UNKNOWN[kind]
    return ApiError(404, code, msg)


def _get(mapping: Dict[int, Any], key: Any, kind: str) -> Any:
    try:
        return mapping[int(key)]
    except (KeyError, ValueError, TypeError):
        raise not_found(kind) from None


def _diff(old: Dict[str, Any], new: Dict[str, Any], keys) -> List[Dict[str, Any]]:
    out = []
    for k in keys:
        if old.get(k) != new.get(k):
            out.append({'key': k, 'old_value': old.get(k), 'new_value': new.get(k)})
    return out


class Guild:
    def __init__(self, gid: int, name: str, owner_id: int):
        self.id = gid
        self.data: Dict[str, Any] = {
            'id': str(gid), 'name': name, 'icon': None, 'splash': None, 'discovery_splash': None,
            'banner': None, 'owner_id': str(owner_id), 'afk_channel_id': None, 'afk_timeout': 300,
            'verification_level': 0, 'default_message_notifications': 0,
            'explicit_content_filter': 0, 'features': [], 'mfa_level': 0,
            'system_channel_id': None, 'system_channel_flags': 0, 'rules_channel_id': None,
            'public_updates_channel_id': None, 'safety_alerts_channel_id': None,
            'max_members': 500000, 'vanity_url_code': None, 'description': None,
            'premium_tier': 0, 'premium_subscription_count': 0, 'preferred_locale': 'en-US',
            'nsfw_level': 0, 'premium_progress_bar_enabled': False, 'max_video_channel_users': 25,
            'max_stage_video_channel_users': 50, 'application_id': None,
        }
        self.channels: Dict[int, Dict[str, Any]] = {}
        self.roles: Dict[int, Dict[str, Any]] = {}
        self.members: Dict[int, Dict[str, Any]] = {}
        self.bans: Dict[int, Dict[str, Any]] = {}
        self.emojis: Dict[int, Dict[str, Any]] = {}
        self.stickers: Dict[int, Dict[str, Any]] = {}
        self.webhooks: Dict[int, Dict[str, Any]] = {}
        self.invites: Dict[str, Dict[str, Any]] = {}
        self.integrations: Dict[int, Dict[str, Any]] = {}
        self.messages: Dict[int, List[Dict[str, Any]]] = {}
        self.audit_log: List[Dict[str, Any]] = []
        # Members left out of GUILD_CREATE, as Discord does for large guilds; the bot must
        # request them (op 8) or fetch them.
        self.uncached: set = set()
        # Channels left out of GUILD_CREATE: the bot's cache never learns of them, so events
        # that name them (an invite made there) reach it with a bare id.
        self.uncached_channels: set = set()

    @property
    def owner_id(self) -> int:
        return int(self.data['owner_id'])

    # --- roles and permissions -----------------------------------------------------------
    @property
    def everyone(self) -> Dict[str, Any]:
        return self.roles[self.id]

    def member_roles(self, uid: int) -> List[Dict[str, Any]]:
        m = self.members.get(uid)
        if m is None:
            return []
        return [self.roles[int(r)] for r in m['roles'] if int(r) in self.roles]

    def top_position(self, uid: int) -> int:
        return max([r['position'] for r in self.member_roles(uid)], default=0)

    def permissions(self, uid: int) -> int:
        if uid == self.owner_id:
            return ALL_PERMISSIONS
        value = int(self.everyone['permissions'])
        for r in self.member_roles(uid):
            value |= int(r['permissions'])
        if has_perm(value, 'administrator'):
            return ALL_PERMISSIONS
        return value

    def can(self, uid: int, perm: str) -> bool:
        return has_perm(self.permissions(uid), perm)

    # --- payloads ------------------------------------------------------------------------
    def member_payload(self, uid: int, users: Dict[int, Dict[str, Any]]) -> Dict[str, Any]:
        m = self.members[uid]
        out = {k: copy.deepcopy(v) for k, v in m.items() if k != 'user_id'}
        out['user'] = user_payload(users[uid])
        return out

    def guild_payload(self) -> Dict[str, Any]:
        out = copy.deepcopy(self.data)
        out['roles'] = [copy.deepcopy(r) for r in sorted(self.roles.values(), key=lambda r: r['position'])]
        out['emojis'] = [copy.deepcopy(e) for e in self.emojis.values()]
        out['stickers'] = [copy.deepcopy(s) for s in self.stickers.values()]
        return out

    def find_channel(self, cid: Any) -> Dict[str, Any]:
        return _get(self.channels, cid, 'channel')


class World:
    """Everything the emulated Discord knows, and the one place where it changes."""

    def __init__(self, bot_user: Dict[str, Any], token: str):
        self.users: Dict[int, Dict[str, Any]] = {}
        self.guilds: Dict[int, Guild] = {}
        self.dm_channels: Dict[int, Dict[str, Any]] = {}
        self.dm_messages: Dict[int, List[Dict[str, Any]]] = {}
        self.assets: Dict[str, bytes] = {}  # asset hash -> PNG bytes served by the CDN
        self.token = token
        self.bot_id = int(bot_user['id'])
        self.users[self.bot_id] = bot_user
        # Set by the gateway: called with (event name, payload).
        self.dispatch: Callable[[str, Dict[str, Any]], None] = lambda t, d: None
        # Called with every message created by the bot (payload, extra info).
        self.on_bot_message: Callable[[Dict[str, Any], Dict[str, Any]], None] = lambda m, i: None
        # Audit-log entries written late: (action or "*", seconds, times left or None); see
        # Emulator.delay_audit. `audit_pending` counts entries not yet written.
        self.audit_delays: List[Tuple[str, float, Optional[int]]] = []
        self.audit_pending = 0

    # --- lookup --------------------------------------------------------------------------
    def guild(self, gid: Any) -> Guild:
        return _get(self.guilds, gid, 'guild')

    def user(self, uid: Any) -> Dict[str, Any]:
        return _get(self.users, uid, 'user')

    def channel(self, cid: Any) -> Tuple[Optional[Guild], Dict[str, Any]]:
        cid = int(cid)
        for g in self.guilds.values():
            if cid in g.channels:
                return g, g.channels[cid]
        if cid in self.dm_channels:
            return None, self.dm_channels[cid]
        raise not_found('channel')

    def create_user(self, username: str, bot: bool = False, uid: Optional[int] = None, avatar: bool = False) -> Dict[str, Any]:
        uid = uid or snowflake()
        user = {'id': str(uid), 'username': username, 'discriminator': '0', 'global_name': None,
                'avatar': None, 'bot': bot}
        if avatar:
            user['avatar'] = self.store_asset(f'avatar-{uid}')
        self.users[uid] = user
        return user

    def store_asset(self, seed: str, data: Optional[bytes] = None) -> str:
        from .model import png_bytes
        data = data if data is not None else png_bytes(seed)
        h = asset_hash(data)
        self.assets[h] = data
        return h

    # --- audit log -----------------------------------------------------------------------
    def audit(self, g: Guild, actor: int, action: str, target: Any = None, changes=None,
              options=None, reason: Optional[str] = None) -> Dict[str, Any]:
        entry = {
            'id': str(snowflake()), 'user_id': str(actor), 'target_id': None if target is None else str(target),
            'action_type': A[action], 'changes': changes or [], 'reason': reason,
        }
        if options:
            entry['options'] = options
        delay = self._audit_delay(action)
        if delay:
            # Discord may enter a change in the log a moment after it dispatched the change.
            self.audit_pending += 1
            asyncio.get_running_loop().call_later(delay, self._write_audit, g, entry, True)
        else:
            self._write_audit(g, entry)
        return entry

    def _audit_delay(self, action: str) -> float:
        for i, (wanted, seconds, times) in enumerate(self.audit_delays):
            if wanted in (action, '*'):
                if times is not None:
                    self.audit_delays[i] = (wanted, seconds, times - 1)
                    if times <= 1:
                        del self.audit_delays[i]
                return seconds
        return 0.0

    def _write_audit(self, g: Guild, entry: Dict[str, Any], late: bool = False) -> None:
        if late:
            self.audit_pending -= 1
            # Minted when it is written, as Discord's ids are: the late entry is the newest.
            entry['id'] = str(snowflake())
        g.audit_log.append(entry)
        self.dispatch('GUILD_AUDIT_LOG_ENTRY_CREATE', dict(copy.deepcopy(entry), guild_id=str(g.id)))

    # --- channels ------------------------------------------------------------------------
    def _channel_defaults(self, g: Guild, ctype: int) -> Dict[str, Any]:
        base = {'guild_id': str(g.id), 'type': ctype, 'position': 0, 'permission_overwrites': [],
                'parent_id': None, 'nsfw': False, 'flags': 0}
        if ctype in (0, 5, 15):
            base.update({'topic': None, 'rate_limit_per_user': 0, 'last_message_id': None,
                         'default_auto_archive_duration': 1440, 'default_thread_rate_limit_per_user': 0})
        if ctype in (2, 13):
            base.update({'bitrate': 64000, 'user_limit': 0, 'rtc_region': None, 'video_quality_mode': 1,
                         'rate_limit_per_user': 0, 'last_message_id': None})
        if ctype == 15:
            base.update({'available_tags': [], 'default_reaction_emoji': None, 'default_sort_order': None,
                         'default_forum_layout': 0})
        return base

    CHANNEL_KEYS = ('name', 'type', 'topic', 'nsfw', 'rate_limit_per_user', 'bitrate', 'user_limit',
                    'position', 'parent_id', 'default_thread_rate_limit_per_user', 'rtc_region',
                    'video_quality_mode', 'default_auto_archive_duration', 'flags')

    def create_channel(self, g: Guild, actor: int, fields: Dict[str, Any], reason: Optional[str] = None) -> Dict[str, Any]:
        ctype = int(fields.get('type', 0))
        if ctype == 11:
            return self.create_thread(g, actor, fields)
        ch = self._channel_defaults(g, ctype)
        cid = snowflake()
        ch['id'] = str(cid)
        ch['name'] = str(fields.get('name', 'channel'))
        if 'position' not in fields:
            ch['position'] = max([c['position'] for c in g.channels.values() if c['type'] == ctype] or [-1]) + 1
        for k in self.CHANNEL_KEYS + ('available_tags', 'default_reaction_emoji', 'default_sort_order', 'default_forum_layout'):
            if k != 'type' and k in fields and (fields[k] is not None or k in ('parent_id', 'topic')):
                ch[k] = fields[k]
        if ch.get('parent_id') is not None:
            ch['parent_id'] = str(ch['parent_id'])
        ch['permission_overwrites'] = [self._norm_overwrite(o) for o in fields.get('permission_overwrites') or []]
        g.channels[cid] = ch
        changes = [{'key': k, 'new_value': ch[k]} for k in ('name', 'type', 'nsfw', 'rate_limit_per_user', 'topic', 'bitrate', 'user_limit') if ch.get(k) is not None]
        changes.append({'key': 'permission_overwrites', 'new_value': copy.deepcopy(ch['permission_overwrites'])})
        self.audit(g, actor, 'channel_create', cid, changes, reason=reason)
        self.dispatch('CHANNEL_CREATE', copy.deepcopy(ch))
        return ch

    def create_thread(self, g: Guild, actor: int, fields: Dict[str, Any]) -> Dict[str, Any]:
        tid = snowflake()
        th = {'id': str(tid), 'guild_id': str(g.id), 'type': 11, 'name': fields.get('name', 'thread'),
              'parent_id': str(fields['parent_id']), 'owner_id': str(actor), 'last_message_id': None,
              'rate_limit_per_user': 0, 'message_count': 0, 'member_count': 1, 'flags': 0,
              'thread_metadata': {'archived': False, 'auto_archive_duration': 1440,
                                  'archive_timestamp': iso(), 'locked': False}}
        g.channels[tid] = th
        self.dispatch('THREAD_CREATE', dict(copy.deepcopy(th), newly_created=True))
        return th

    @staticmethod
    def _norm_overwrite(o: Dict[str, Any]) -> Dict[str, Any]:
        return {'id': str(o['id']), 'type': int(o.get('type', 0)),
                'allow': str(int(o.get('allow', 0))), 'deny': str(int(o.get('deny', 0)))}

    def edit_channel(self, g: Guild, actor: int, cid: Any, fields: Dict[str, Any], reason: Optional[str] = None) -> Dict[str, Any]:
        ch = g.find_channel(cid)
        old = copy.deepcopy(ch)
        for k, v in fields.items():
            if k == 'permission_overwrites':
                continue
            if k in self.CHANNEL_KEYS or k in ('available_tags', 'default_reaction_emoji', 'default_sort_order', 'default_forum_layout', 'archived', 'locked'):
                ch[k] = str(v) if k == 'parent_id' and v is not None else v
        changes = _diff(old, ch, self.CHANNEL_KEYS)
        if changes:
            self.audit(g, actor, 'channel_update', cid, changes, reason=reason)
        if 'permission_overwrites' in fields and fields['permission_overwrites'] is not None:
            wanted = {str(o['id']): self._norm_overwrite(o) for o in fields['permission_overwrites']}
            have = {o['id']: o for o in ch['permission_overwrites']}
            for oid, o in wanted.items():
                if have.get(oid) != o:
                    self._overwrite_audit(g, actor, ch, have.get(oid), o, reason)
            for oid, o in have.items():
                if oid not in wanted:
                    self._overwrite_audit(g, actor, ch, o, None, reason)
            ch['permission_overwrites'] = list(wanted.values())
        self.dispatch('CHANNEL_UPDATE', copy.deepcopy(ch))
        return ch

    def _overwrite_audit(self, g: Guild, actor: int, ch, old, new, reason) -> None:
        o = new or old
        options = {'id': o['id'], 'type': str(o['type'])}
        if o['type'] == 0 and int(o['id']) in g.roles:
            options['role_name'] = g.roles[int(o['id'])]['name']
        if old is None:
            action, changes = 'overwrite_create', [{'key': k, 'new_value': new[k]} for k in ('id', 'type', 'allow', 'deny')]
        elif new is None:
            action, changes = 'overwrite_delete', [{'key': k, 'old_value': old[k]} for k in ('id', 'type', 'allow', 'deny')]
        else:
            action, changes = 'overwrite_update', _diff(old, new, ('allow', 'deny'))
        self.audit(g, actor, action, ch['id'], changes, options, reason)

    def set_overwrite(self, g: Guild, actor: int, cid: Any, target: Any, otype: int, allow: int, deny: int, reason=None) -> None:
        ch = g.find_channel(cid)
        new = {'id': str(target), 'type': int(otype), 'allow': str(int(allow)), 'deny': str(int(deny))}
        rest = [o for o in ch['permission_overwrites'] if o['id'] != str(target)]
        old = next((o for o in ch['permission_overwrites'] if o['id'] == str(target)), None)
        ch['permission_overwrites'] = rest + [new]
        self._overwrite_audit(g, actor, ch, old, new, reason)
        self.dispatch('CHANNEL_UPDATE', copy.deepcopy(ch))

    def delete_overwrite(self, g: Guild, actor: int, cid: Any, target: Any, reason=None) -> None:
        ch = g.find_channel(cid)
        old = next((o for o in ch['permission_overwrites'] if o['id'] == str(target)), None)
        if old is None:
            return
        ch['permission_overwrites'] = [o for o in ch['permission_overwrites'] if o['id'] != str(target)]
        self._overwrite_audit(g, actor, ch, old, None, reason)
        self.dispatch('CHANNEL_UPDATE', copy.deepcopy(ch))

    def delete_channel(self, g: Guild, actor: int, cid: Any, reason: Optional[str] = None) -> Dict[str, Any]:
        ch = g.find_channel(cid)
        del g.channels[int(cid)]
        g.messages.pop(int(cid), None)
        if ch['type'] == 11:
            self.dispatch('THREAD_DELETE', {'id': ch['id'], 'guild_id': str(g.id), 'parent_id': ch['parent_id'], 'type': 11})
            return ch
        for child in g.channels.values():  # Discord leaves the children of a deleted category without parent
            if child.get('parent_id') == ch['id']:
                child['parent_id'] = None
        for wid in [w for w, wh in g.webhooks.items() if wh['channel_id'] == ch['id']]:
            del g.webhooks[wid]
        changes = [{'key': k, 'old_value': ch[k]} for k in ('name', 'type', 'nsfw', 'rate_limit_per_user', 'topic', 'bitrate', 'user_limit') if ch.get(k) is not None]
        changes.append({'key': 'permission_overwrites', 'old_value': copy.deepcopy(ch['permission_overwrites'])})
        self.audit(g, actor, 'channel_delete', cid, changes, reason=reason)
        self.dispatch('CHANNEL_DELETE', copy.deepcopy(ch))
        return ch

    def move_channels(self, g: Guild, actor: int, items: List[Dict[str, Any]], reason=None) -> None:
        for item in items:
            ch = g.find_channel(item['id'])
            old = copy.deepcopy(ch)
            if item.get('position') is not None:
                ch['position'] = int(item['position'])
            if 'parent_id' in item:
                ch['parent_id'] = None if item['parent_id'] is None else str(item['parent_id'])
            changes = _diff(old, ch, ('position', 'parent_id'))
            if changes:
                self.audit(g, actor, 'channel_update', ch['id'], changes, reason=reason)
                self.dispatch('CHANNEL_UPDATE', copy.deepcopy(ch))

    # --- roles ---------------------------------------------------------------------------
    ROLE_KEYS = ('name', 'permissions', 'color', 'hoist', 'mentionable', 'icon', 'unicode_emoji', 'position')

    def new_role(self, g: Guild, name: str, permissions: Any = 0, position: Optional[int] = None, **extra) -> Dict[str, Any]:
        rid = extra.pop('id', None) or snowflake()
        color = int(extra.pop('color', 0) or 0)
        role = {'id': str(rid), 'name': name, 'permissions': str(perm_value(permissions)),
                'position': position if position is not None else len(g.roles),
                'color': color, 'colors': {'primary_color': color, 'secondary_color': None, 'tertiary_color': None},
                'hoist': False, 'icon': None, 'unicode_emoji': None, 'managed': False,
                'mentionable': False, 'flags': 0}
        role.update(extra)
        g.roles[int(rid)] = role
        return role

    def _apply_role_fields(self, role: Dict[str, Any], fields: Dict[str, Any]) -> None:
        for k, v in fields.items():
            if k == 'permissions' and v is not None:
                role['permissions'] = str(int(v))
            elif k == 'colors' and v:
                role['color'] = int(v.get('primary_color') or 0)
                role['colors'] = {'primary_color': role['color'], 'secondary_color': v.get('secondary_color'),
                                  'tertiary_color': v.get('tertiary_color')}
            elif k == 'color' and v is not None:
                role['color'] = int(v)
                role['colors'] = dict(role['colors'], primary_color=int(v))
            elif k in ('name', 'hoist', 'mentionable', 'unicode_emoji'):
                role[k] = v
            elif k == 'icon':
                data = v
                if isinstance(v, str) and v.startswith('data:'):
                    from .model import decode_data_uri
                    data = decode_data_uri(v)
                role['icon'] = None if not v else self.store_asset('', data) if isinstance(data, bytes) else v

    def _role_changes(self, role: Dict[str, Any], which: str) -> List[Dict[str, Any]]:
        return [{'key': k, which: role[k]} for k in ('name', 'permissions', 'color', 'hoist', 'mentionable')]

    def create_role(self, g: Guild, actor: int, fields: Dict[str, Any], reason=None) -> Dict[str, Any]:
        # A new role lands just above @everyone; the others move up by one.
        for r in g.roles.values():
            if r['position'] >= 1:
                r['position'] += 1
        role = self.new_role(g, fields.get('name') or 'new role', position=1)
        self._apply_role_fields(role, {k: v for k, v in fields.items() if k != 'name'})
        self.audit(g, actor, 'role_create', role['id'], self._role_changes(role, 'new_value'), reason=reason)
        self.dispatch('GUILD_ROLE_CREATE', {'guild_id': str(g.id), 'role': copy.deepcopy(role)})
        return role

    def edit_role(self, g: Guild, actor: int, rid: Any, fields: Dict[str, Any], reason=None) -> Dict[str, Any]:
        role = _get(g.roles, rid, 'role')
        old = copy.deepcopy(role)
        self._apply_role_fields(role, fields)
        changes = _diff(old, role, ('name', 'permissions', 'color', 'hoist', 'mentionable', 'icon', 'unicode_emoji'))
        if changes:
            if any(c['key'] == 'icon' for c in changes):
                for c in changes:
                    if c['key'] == 'icon':
                        c['key'] = 'icon_hash'
            self.audit(g, actor, 'role_update', rid, changes, reason=reason)
        self.dispatch('GUILD_ROLE_UPDATE', {'guild_id': str(g.id), 'role': copy.deepcopy(role)})
        return role

    def delete_role(self, g: Guild, actor: int, rid: Any, reason=None) -> None:
        role = _get(g.roles, rid, 'role')
        del g.roles[int(rid)]
        for r in g.roles.values():
            if r['position'] > role['position']:
                r['position'] -= 1
        for m in g.members.values():
            if role['id'] in m['roles']:
                m['roles'].remove(role['id'])
        self.audit(g, actor, 'role_delete', rid, self._role_changes(role, 'old_value'), reason=reason)
        self.dispatch('GUILD_ROLE_DELETE', {'guild_id': str(g.id), 'role_id': role['id']})

    def move_roles(self, g: Guild, actor: int, items: List[Dict[str, Any]], reason=None) -> None:
        for item in items:
            role = _get(g.roles, item['id'], 'role')
            if item.get('position') is not None and role['position'] != int(item['position']):
                old = role['position']
                role['position'] = int(item['position'])
                self.audit(g, actor, 'role_update', role['id'],
                           [{'key': 'position', 'old_value': old, 'new_value': role['position']}], reason=reason)
                self.dispatch('GUILD_ROLE_UPDATE', {'guild_id': str(g.id), 'role': copy.deepcopy(role)})

    # --- members -------------------------------------------------------------------------
    def add_member(self, g: Guild, uid: int, roles=(), actor: Optional[int] = None, nick=None, dispatch=True) -> Dict[str, Any]:
        m = {'user_id': uid, 'roles': [str(r) for r in roles], 'nick': nick, 'avatar': None,
             'joined_at': iso(), 'premium_since': None, 'deaf': False, 'mute': False, 'flags': 0,
             'pending': False, 'communication_disabled_until': None}
        g.members[uid] = m
        if not dispatch:
            return m
        if self.users[uid].get('bot') and actor is not None:
            self.audit(g, actor, 'bot_add', uid)
        self.dispatch('GUILD_MEMBER_ADD', dict(g.member_payload(uid, self.users), guild_id=str(g.id)))
        return m

    def _member_update_event(self, g: Guild, uid: int) -> None:
        self.dispatch('GUILD_MEMBER_UPDATE', dict(g.member_payload(uid, self.users), guild_id=str(g.id)))

    def edit_member(self, g: Guild, actor: int, uid: Any, fields: Dict[str, Any], reason=None) -> Dict[str, Any]:
        uid = int(uid)
        m = _get(g.members, uid, 'member')
        old = copy.deepcopy(m)
        changes = []
        for key in ('nick', 'communication_disabled_until', 'deaf', 'mute'):
            if key in fields and fields[key] != m.get(key):
                m[key] = fields[key]
                changes.append({'key': key, 'old_value': old.get(key), 'new_value': m[key]})
        if changes:
            self.audit(g, actor, 'member_update', uid, changes, reason=reason)
        if 'roles' in fields and fields['roles'] is not None:
            new_roles = [str(r) for r in fields['roles']]
            for r in new_roles:
                _get(g.roles, r, 'role')
            self._role_update_audit(g, actor, uid, old['roles'], new_roles, reason)
            m['roles'] = new_roles
        self._member_update_event(g, uid)
        return m

    def _role_update_audit(self, g: Guild, actor: int, uid: int, old: List[str], new: List[str], reason) -> None:
        added = [r for r in new if r not in old]
        removed = [r for r in old if r not in new]
        changes = []
        if added:
            changes.append({'key': '$add', 'new_value': [{'id': r, 'name': g.roles[int(r)]['name']} for r in added]})
        if removed:
            changes.append({'key': '$remove', 'new_value': [{'id': r, 'name': g.roles[int(r)]['name']} for r in removed if int(r) in g.roles]})
        if changes:
            self.audit(g, actor, 'member_role_update', uid, changes, reason=reason)

    def member_role(self, g: Guild, actor: int, uid: Any, rid: Any, add: bool, reason=None) -> None:
        m = _get(g.members, uid, 'member')
        _get(g.roles, rid, 'role')
        rid = str(int(rid))
        new = list(m['roles'])
        if add and rid not in new:
            new.append(rid)
        elif not add and rid in new:
            new.remove(rid)
        if new != m['roles']:
            self._role_update_audit(g, actor, int(uid), m['roles'], new, reason)
            m['roles'] = new
            self._member_update_event(g, int(uid))

    def remove_member(self, g: Guild, actor: Optional[int], uid: Any, reason=None, kick=True) -> None:
        uid = int(uid)
        _get(g.members, uid, 'member')
        del g.members[uid]
        if kick and actor is not None:
            self.audit(g, actor, 'kick', uid, reason=reason)
        self.dispatch('GUILD_MEMBER_REMOVE', {'guild_id': str(g.id), 'user': user_payload(self.users[uid])})

    def ban(self, g: Guild, actor: int, uid: Any, reason=None, delete_message_seconds: int = 0) -> None:
        uid = int(uid)
        user = self.user(uid)
        g.bans[uid] = {'user_id': uid, 'reason': reason}
        self.audit(g, actor, 'ban', uid, reason=reason)
        self.dispatch('GUILD_BAN_ADD', {'guild_id': str(g.id), 'user': user_payload(user)})
        if delete_message_seconds:
            cutoff = time.time() - delete_message_seconds
            from .model import snowflake_time
            for cid, msgs in g.messages.items():
                gone = [m for m in msgs if m['author']['id'] == str(uid) and snowflake_time(m['id']) >= cutoff]
                if gone:
                    g.messages[cid] = [m for m in msgs if m not in gone]
                    self.dispatch('MESSAGE_DELETE_BULK', {'ids': [m['id'] for m in gone], 'channel_id': str(cid), 'guild_id': str(g.id)})
        if uid in g.members:
            self.remove_member(g, None, uid, kick=False)

    def unban(self, g: Guild, actor: int, uid: Any, reason=None) -> None:
        uid = int(uid)
        _get(g.bans, uid, 'ban')
        del g.bans[uid]
        self.audit(g, actor, 'unban', uid, reason=reason)
        self.dispatch('GUILD_BAN_REMOVE', {'guild_id': str(g.id), 'user': user_payload(self.users[uid])})

    def ban_payload(self, g: Guild, uid: int) -> Dict[str, Any]:
        return {'reason': g.bans[uid]['reason'], 'user': user_payload(self.users[uid])}

    # --- guild ---------------------------------------------------------------------------
    GUILD_KEYS = ('name', 'icon', 'description', 'verification_level', 'default_message_notifications',
                  'explicit_content_filter', 'afk_channel_id', 'afk_timeout', 'system_channel_id',
                  'rules_channel_id', 'public_updates_channel_id', 'preferred_locale', 'owner_id',
                  'premium_progress_bar_enabled', 'banner', 'splash')

    def edit_guild(self, g: Guild, actor: int, fields: Dict[str, Any], reason=None) -> Dict[str, Any]:
        old = copy.deepcopy(g.data)
        from .model import decode_data_uri
        for k, v in fields.items():
            if k not in self.GUILD_KEYS:
                continue
            if k in ('icon', 'banner', 'splash'):
                data = decode_data_uri(v) if isinstance(v, str) and v.startswith('data:') else None
                g.data[k] = None if v is None else self.store_asset('', data) if data else v
            else:
                g.data[k] = v
        changes = []
        for c in _diff(old, g.data, self.GUILD_KEYS):
            if c['key'] in ('icon', 'banner', 'splash'):
                c['key'] += '_hash'
            changes.append(c)
        if changes:
            self.audit(g, actor, 'guild_update', g.id, changes, reason=reason)
        self.dispatch('GUILD_UPDATE', g.guild_payload())
        return g.data

    # --- emojis and stickers -------------------------------------------------------------
    def create_emoji(self, g: Guild, actor: int, name: str, image: Optional[bytes], roles=(), reason=None) -> Dict[str, Any]:
        eid = snowflake()
        key = self.store_asset(f'emoji-{eid}', image)
        self.assets[str(eid)] = self.assets[key]
        emoji = {'id': str(eid), 'name': name, 'roles': [str(r) for r in roles], 'require_colons': True,
                 'managed': False, 'animated': False, 'available': True, 'user': user_payload(self.users[actor])}
        g.emojis[eid] = emoji
        self.audit(g, actor, 'emoji_create', eid, [{'key': 'name', 'new_value': name}], reason=reason)
        self._emojis_event(g)
        return emoji

    def _emojis_event(self, g: Guild) -> None:
        self.dispatch('GUILD_EMOJIS_UPDATE', {'guild_id': str(g.id), 'emojis': [copy.deepcopy(e) for e in g.emojis.values()]})

    def edit_emoji(self, g: Guild, actor: int, eid: Any, fields: Dict[str, Any], reason=None) -> Dict[str, Any]:
        emoji = _get(g.emojis, eid, 'emoji')
        old = copy.deepcopy(emoji)
        if 'name' in fields:
            emoji['name'] = fields['name']
        if fields.get('roles') is not None:
            emoji['roles'] = [str(r) for r in fields['roles']]
        changes = _diff(old, emoji, ('name',))
        if changes:
            self.audit(g, actor, 'emoji_update', eid, changes, reason=reason)
        self._emojis_event(g)
        return emoji

    def delete_emoji(self, g: Guild, actor: int, eid: Any, reason=None) -> None:
        emoji = _get(g.emojis, eid, 'emoji')
        del g.emojis[int(eid)]
        self.audit(g, actor, 'emoji_delete', eid, [{'key': 'name', 'old_value': emoji['name']}], reason=reason)
        self._emojis_event(g)

    def create_sticker(self, g: Guild, actor: int, name: str, tags: str, description: str, image: Optional[bytes], reason=None) -> Dict[str, Any]:
        sid = snowflake()
        key = self.store_asset(f'sticker-{sid}', image)
        self.assets[str(sid)] = self.assets[key]
        st = {'id': str(sid), 'name': name, 'tags': tags, 'type': 2, 'format_type': 1, 'description': description,
              'available': True, 'guild_id': str(g.id), 'user': user_payload(self.users[actor])}
        g.stickers[sid] = st
        self.audit(g, actor, 'sticker_create', sid, [{'key': 'name', 'new_value': name}, {'key': 'tags', 'new_value': tags}], reason=reason)
        self._stickers_event(g)
        return st

    def _stickers_event(self, g: Guild) -> None:
        self.dispatch('GUILD_STICKERS_UPDATE', {'guild_id': str(g.id), 'stickers': [copy.deepcopy(s) for s in g.stickers.values()]})

    def edit_sticker(self, g: Guild, actor: int, sid: Any, fields: Dict[str, Any], reason=None) -> Dict[str, Any]:
        st = _get(g.stickers, sid, 'sticker')
        old = copy.deepcopy(st)
        for k in ('name', 'tags', 'description'):
            if k in fields:
                st[k] = fields[k]
        changes = _diff(old, st, ('name', 'tags', 'description'))
        if changes:
            self.audit(g, actor, 'sticker_update', sid, changes, reason=reason)
        self._stickers_event(g)
        return st

    def delete_sticker(self, g: Guild, actor: int, sid: Any, reason=None) -> None:
        st = _get(g.stickers, sid, 'sticker')
        del g.stickers[int(sid)]
        self.audit(g, actor, 'sticker_delete', sid, [{'key': 'name', 'old_value': st['name']}], reason=reason)
        self._stickers_event(g)

    # --- webhooks ------------------------------------------------------------------------
    def create_webhook(self, g: Guild, actor: int, cid: Any, name: str, reason=None) -> Dict[str, Any]:
        ch = g.find_channel(cid)
        wid = snowflake()
        wh = {'id': str(wid), 'type': 1, 'guild_id': str(g.id), 'channel_id': ch['id'], 'name': name,
              'avatar': None, 'token': secrets.token_urlsafe(48), 'application_id': None,
              'user': user_payload(self.users[actor])}
        g.webhooks[wid] = wh
        self.audit(g, actor, 'webhook_create', wid, [{'key': 'name', 'new_value': name}, {'key': 'type', 'new_value': 1},
                                                       {'key': 'channel_id', 'new_value': ch['id']}], reason=reason)
        self.dispatch('WEBHOOKS_UPDATE', {'guild_id': str(g.id), 'channel_id': ch['id']})
        return wh

    def find_webhook(self, wid: Any) -> Tuple[Guild, Dict[str, Any]]:
        for g in self.guilds.values():
            try:
                if int(wid) in g.webhooks:
                    return g, g.webhooks[int(wid)]
            except ValueError:
                break
        raise not_found('webhook')

    def edit_webhook(self, g: Guild, actor: int, wid: Any, fields: Dict[str, Any], reason=None) -> Dict[str, Any]:
        wh = _get(g.webhooks, wid, 'webhook')
        old = copy.deepcopy(wh)
        if 'name' in fields:
            wh['name'] = fields['name']
        if fields.get('channel_id'):
            wh['channel_id'] = str(g.find_channel(fields['channel_id'])['id'])
        changes = _diff(old, wh, ('name', 'channel_id'))
        if changes:
            self.audit(g, actor, 'webhook_update', wid, changes, reason=reason)
        self.dispatch('WEBHOOKS_UPDATE', {'guild_id': str(g.id), 'channel_id': wh['channel_id']})
        return wh

    def delete_webhook(self, g: Guild, actor: int, wid: Any, reason=None) -> None:
        wh = _get(g.webhooks, wid, 'webhook')
        del g.webhooks[int(wid)]
        self.audit(g, actor, 'webhook_delete', wid, [{'key': 'name', 'old_value': wh['name']}, {'key': 'type', 'old_value': 1},
                                                       {'key': 'channel_id', 'old_value': wh['channel_id']}], reason=reason)
        self.dispatch('WEBHOOKS_UPDATE', {'guild_id': str(g.id), 'channel_id': wh['channel_id']})

    # --- invites -------------------------------------------------------------------------
    def create_invite(self, g: Guild, actor: int, cid: Any, max_age=86400, max_uses=0, temporary=False, reason=None) -> Dict[str, Any]:
        ch = g.find_channel(cid)
        code = secrets.token_hex(4)
        inv = {'code': code, 'channel_id': ch['id'], 'inviter_id': actor, 'max_age': int(max_age),
               'max_uses': int(max_uses), 'temporary': bool(temporary), 'uses': 0, 'created_at': iso()}
        g.invites[code] = inv
        self.audit(g, actor, 'invite_create', None, [{'key': k, 'new_value': v} for k, v in (
            ('code', code), ('channel_id', ch['id']), ('inviter_id', str(actor)), ('max_age', inv['max_age']),
            ('max_uses', inv['max_uses']), ('temporary', inv['temporary']), ('uses', 0))], reason=reason)
        self.dispatch('INVITE_CREATE', {'channel_id': ch['id'], 'guild_id': str(g.id), 'code': code,
                                        'created_at': inv['created_at'], 'inviter': user_payload(self.users[actor]),
                                        'max_age': inv['max_age'], 'max_uses': inv['max_uses'],
                                        'temporary': inv['temporary'], 'uses': 0})
        return inv

    def invite_payload(self, g: Guild, inv: Dict[str, Any]) -> Dict[str, Any]:
        ch = g.channels.get(int(inv['channel_id']))
        return {'code': inv['code'], 'type': 0,
                'guild': {'id': str(g.id), 'name': g.data['name'], 'icon': g.data['icon'], 'splash': None,
                          'banner': None, 'description': None, 'features': g.data['features'],
                          'verification_level': 0, 'vanity_url_code': None, 'nsfw_level': 0,
                          'premium_subscription_count': 0},
                'channel': {'id': inv['channel_id'], 'name': ch['name'] if ch else 'deleted', 'type': ch['type'] if ch else 0},
                'inviter': user_payload(self.users[inv['inviter_id']]), 'max_age': inv['max_age'],
                'max_uses': inv['max_uses'], 'temporary': inv['temporary'], 'uses': inv['uses'],
                'created_at': inv['created_at'], 'expires_at': None}

    def delete_invite(self, g: Guild, actor: int, code: str, reason=None) -> Dict[str, Any]:
        inv = g.invites.pop(code, None)
        if inv is None:
            raise not_found('invite')
        self.audit(g, actor, 'invite_delete', None, [{'key': 'code', 'old_value': code},
                                                      {'key': 'channel_id', 'old_value': inv['channel_id']}], reason=reason)
        self.dispatch('INVITE_DELETE', {'channel_id': inv['channel_id'], 'guild_id': str(g.id), 'code': code})
        return inv

    # --- integrations --------------------------------------------------------------------
    def create_integration(self, g: Guild, actor: int, name: str, itype: str = 'discord', bot_id: Optional[int] = None) -> Dict[str, Any]:
        iid = snowflake()
        integ = {'id': str(iid), 'name': name, 'type': itype, 'enabled': True,
                 'account': {'id': str(bot_id or iid), 'name': name}, 'user': user_payload(self.users[actor])}
        if itype == 'discord':
            integ['application'] = {'id': str(bot_id or iid), 'name': name, 'icon': None, 'description': '', 'summary': '',
                                    'bot': user_payload(self.users[bot_id]) if bot_id in self.users else None}
            integ['scopes'] = ['bot']
        else:
            integ.update({'syncing': False, 'role_id': None, 'enable_emoticons': False, 'expire_behavior': 0,
                          'expire_grace_period': 1, 'synced_at': iso(), 'subscriber_count': 0, 'revoked': False})
        g.integrations[iid] = integ
        self.audit(g, actor, 'integration_create', iid, [{'key': 'name', 'new_value': name}, {'key': 'type', 'new_value': itype}])
        self.dispatch('INTEGRATION_CREATE', dict(copy.deepcopy(integ), guild_id=str(g.id)))
        self.dispatch('GUILD_INTEGRATIONS_UPDATE', {'guild_id': str(g.id)})
        return integ

    def update_integration(self, g: Guild, actor: int, iid: Any, reason=None, **changes: Any) -> Dict[str, Any]:
        integ = _get(g.integrations, iid, 'integration')
        diff = [{'key': k, 'old_value': integ.get(k), 'new_value': v} for k, v in changes.items()]
        integ.update(changes)
        self.audit(g, actor, 'integration_update', iid, diff, reason=reason)
        self.dispatch('INTEGRATION_UPDATE', dict(copy.deepcopy(integ), guild_id=str(g.id)))
        self.dispatch('GUILD_INTEGRATIONS_UPDATE', {'guild_id': str(g.id)})
        return integ

    def delete_integration(self, g: Guild, actor: int, iid: Any, reason=None) -> None:
        integ = _get(g.integrations, iid, 'integration')
        del g.integrations[int(iid)]
        self.audit(g, actor, 'integration_delete', iid, [{'key': 'name', 'old_value': integ['name']},
                                                           {'key': 'type', 'old_value': integ['type']}], reason=reason)
        self.dispatch('INTEGRATION_DELETE', {'id': integ['id'], 'guild_id': str(g.id)})
        self.dispatch('GUILD_INTEGRATIONS_UPDATE', {'guild_id': str(g.id)})

    # --- messages ------------------------------------------------------------------------
    MENTION = re.compile(r'<@!?(\d+)>')
    ROLE_MENTION = re.compile(r'<@&(\d+)>')

    def create_message(self, channel_id: Any, author_id: int, body: Dict[str, Any], *, webhook: Optional[Dict[str, Any]] = None,
                       extra: Optional[Dict[str, Any]] = None, store: bool = True) -> Dict[str, Any]:
        g, ch = self.channel(channel_id)
        mid = snowflake()
        content = body.get('content') or ''
        author = user_payload(self.users[author_id]) if webhook is None else {
            'id': webhook['id'], 'username': body.get('username') or webhook['name'], 'discriminator': '0000',
            'avatar': None, 'bot': True, 'global_name': None}
        pings = self._pings(ch, author_id if webhook is None else None, content, body)
        mentions = []
        for uid in pings['users']:
            if uid in self.users:
                mp = user_payload(self.users[uid])
                if g is not None and uid in g.members:
                    mp['member'] = {k: v for k, v in g.member_payload(uid, self.users).items() if k != 'user'}
                mentions.append(mp)
        msg = {
            'id': str(mid), 'channel_id': ch['id'], 'author': author, 'content': content,
            'timestamp': iso(), 'edited_timestamp': None, 'tts': bool(body.get('tts', False)),
            'mention_everyone': bool(body.get('mention_everyone', pings['everyone'])),
            'mentions': mentions, 'mention_roles': pings['roles'],
            'attachments': body.get('attachments_out', []), 'embeds': body.get('embeds') or [],
            'pinned': False, 'type': 0, 'flags': int(body.get('flags') or 0),
            'components': body.get('components') or [],
        }
        if body.get('sticker_ids'):
            msg['sticker_items'] = [{'id': str(s), 'name': 'sticker', 'format_type': 1} for s in body['sticker_ids']]
        if webhook is not None:
            msg['webhook_id'] = webhook['id']
        ref = body.get('message_reference')
        if ref:
            msg['type'] = 19
            msg['message_reference'] = {'message_id': str(ref['message_id']), 'channel_id': str(ref.get('channel_id') or ch['id']),
                                        'guild_id': str(g.id) if g else None, 'type': 0}
        if g is not None:
            msg['guild_id'] = str(g.id)
        if extra:
            msg.update(extra)
        if store:
            if g is not None:
                g.messages.setdefault(int(ch['id']), []).append(msg)
            else:
                self.dm_messages.setdefault(int(ch['id']), []).append(msg)
            ch['last_message_id'] = msg['id']
        event = copy.deepcopy(msg)
        if g is not None and webhook is None and author_id in g.members:
            event['member'] = {k: v for k, v in g.member_payload(author_id, self.users).items() if k != 'user'}
        if store:
            self.dispatch('MESSAGE_CREATE', event)
        return msg

    def _pings(self, ch: Dict[str, Any], author_id: Optional[int], content: str, body: Dict[str, Any]) -> Dict[str, Any]:
        """Who a new message mentions. A mention that `allowed_mentions` suppresses does not
        ping, and Discord leaves it out of `mentions`, `mention_roles` and `mention_everyone`.
        Without `allowed_mentions` everything in the content pings, and a reply pings the author
        of the message it answers; with it, only the kinds named in `parse` and the ids listed in
        `users` and `roles` do, and a reply pings only with `replied_user`."""
        allowed = body.get('allowed_mentions')
        if not isinstance(allowed, dict):
            allowed = {'parse': ['users', 'roles', 'everyone'], 'replied_user': True}
        parse = allowed.get('parse') or []
        listed_users = {int(x) for x in allowed.get('users') or []}
        listed_roles = {int(x) for x in allowed.get('roles') or []}
        users = [uid for uid in dict.fromkeys(int(x) for x in self.MENTION.findall(content))
                 if 'users' in parse or uid in listed_users]
        roles = [rid for rid in dict.fromkeys(self.ROLE_MENTION.findall(content))
                 if 'roles' in parse or int(rid) in listed_roles]
        ref = body.get('message_reference')
        if ref and allowed.get('replied_user') and str(ref.get('channel_id') or ch['id']) == ch['id']:
            answered = next((m for m in self.channel_messages(ch['id']) if m['id'] == str(ref.get('message_id'))), None)
            if answered is not None and 'webhook_id' not in answered:
                uid = int(answered['author']['id'])
                if uid != author_id and uid not in users:
                    users.append(uid)
        everyone = 'everyone' in parse and ('@everyone' in content or '@here' in content)
        return {'users': users, 'roles': roles, 'everyone': everyone}

    def channel_messages(self, channel_id: Any) -> List[Dict[str, Any]]:
        g, ch = self.channel(channel_id)
        store = g.messages if g is not None else self.dm_messages
        return store.setdefault(int(ch['id']), [])

    def find_message(self, channel_id: Any, mid: Any) -> Dict[str, Any]:
        for m in self.channel_messages(channel_id):
            if m['id'] == str(mid):
                return m
        raise not_found('message')

    def edit_message(self, channel_id: Any, mid: Any, fields: Dict[str, Any]) -> Dict[str, Any]:
        msg = self.find_message(channel_id, mid)
        for k in ('content', 'embeds', 'components', 'flags', 'attachments'):
            if k in fields and fields[k] is not None:
                msg[k] = fields[k]
        msg['edited_timestamp'] = iso()
        self.dispatch('MESSAGE_UPDATE', copy.deepcopy(msg))
        return msg

    def delete_message(self, actor: int, channel_id: Any, mid: Any, reason=None) -> None:
        msgs = self.channel_messages(channel_id)
        msg = self.find_message(channel_id, mid)
        msgs.remove(msg)
        g, _ = self.channel(channel_id)
        if g is not None and msg['author']['id'] != str(actor) and 'webhook_id' not in msg:
            self.audit(g, actor, 'message_delete', msg['author']['id'], options={'channel_id': str(channel_id), 'count': '1'}, reason=reason)
        payload = {'id': msg['id'], 'channel_id': str(channel_id)}
        if g is not None:
            payload['guild_id'] = str(g.id)
        self.dispatch('MESSAGE_DELETE', payload)

    def bulk_delete(self, actor: int, channel_id: Any, ids: List[Any], reason=None) -> None:
        msgs = self.channel_messages(channel_id)
        wanted = {str(i) for i in ids}
        gone = [m for m in msgs if m['id'] in wanted]
        msgs[:] = [m for m in msgs if m['id'] not in wanted]
        g, _ = self.channel(channel_id)
        self.audit(g, actor, 'message_bulk_delete', channel_id, options={'count': str(len(gone))}, reason=reason)
        self.dispatch('MESSAGE_DELETE_BULK', {'ids': [m['id'] for m in gone], 'channel_id': str(channel_id), 'guild_id': str(g.id)})

    def open_dm(self, uid: int) -> Dict[str, Any]:
        for ch in self.dm_channels.values():
            if ch['recipients'][0]['id'] == str(uid):
                return ch
        cid = snowflake()
        ch = {'id': str(cid), 'type': 1, 'last_message_id': None, 'recipients': [user_payload(self.user(uid))]}
        self.dm_channels[cid] = ch
        return ch
