"""The REST side of the emulator: the v10 routes discord.py calls, acting as the bot.

Every route checks what real Discord checks for a bot: its permissions (from its roles and the
channel's overwrites) and the role hierarchy. A refused call is a 403 with Discord's body.
"""

from __future__ import annotations

import copy
import json
from typing import TYPE_CHECKING, Any, Dict, List, Optional

from aiohttp import web

from .model import has_perm, iso, perm_value, snowflake, user_payload
from .state import ApiError, Guild, bitrate_limit, invalid_form, missing_permissions, not_found

if TYPE_CHECKING:
    from .core import Emulator

ROUTES: List = []


def route(method: str, path: str):
    def deco(fn):
        ROUTES.append((method, path, fn))
        return fn
    return deco


class Ctx:
    """One request as a route handler sees it."""

    def __init__(self, emu: 'Emulator', request: web.Request, body: Any, files: List[Dict[str, Any]], form: Dict[str, str]):
        self.emu = emu
        self.world = emu.world
        self.request = request
        self.m = request.match_info
        self.json: Any = body if body is not None else {}
        self.files = files
        self.form = form
        self.query = request.query
        reason = request.headers.get('X-Audit-Log-Reason')
        from urllib.parse import unquote
        self.reason: Optional[str] = unquote(reason) if reason else None
        self.bot = emu.world.bot_id

    # --- lookups and checks --------------------------------------------------------------
    def guild(self) -> Guild:
        g = self.world.guild(self.m['guild_id'])
        if self.bot not in g.members:
            raise ApiError(403, 50001, 'Missing Access')
        return g

    def channel(self):
        g, ch = self.world.channel(self.m['channel_id'])
        if g is not None and self.bot not in g.members:
            raise ApiError(403, 50001, 'Missing Access')
        return g, ch

    def require(self, g: Guild, perm: str, ch: Optional[Dict[str, Any]] = None) -> None:
        value = channel_permissions(g, self.bot, ch) if ch is not None else g.permissions(self.bot)
        if not has_perm(value, perm):
            raise missing_permissions()

    def above_member(self, g: Guild, uid: Any) -> None:
        """The bot may act on a member only when its top role is strictly higher; the owner never."""
        uid = int(uid)
        if uid == g.owner_id:
            raise missing_permissions()
        if self.bot == g.owner_id or uid not in g.members:
            return
        if g.top_position(uid) >= g.top_position(self.bot):
            raise missing_permissions()

    def above_role(self, g: Guild, rid: Any) -> None:
        if self.bot == g.owner_id:
            return
        role = g.roles.get(int(rid))
        if role is None:
            raise not_found('role')
        if role['position'] >= g.top_position(self.bot):
            raise missing_permissions()


def channel_permissions(g: Guild, uid: int, ch: Dict[str, Any]) -> int:
    """Discord's overwrite resolution: @everyone, then roles together, then the member."""
    base = g.permissions(uid)
    if has_perm(base, 'administrator'):
        return base
    ows = {o['id']: o for o in ch.get('permission_overwrites', [])}
    if ch.get('type') == 11 and ch.get('parent_id'):
        parent = g.channels.get(int(ch['parent_id']))
        ows = {o['id']: o for o in (parent or {}).get('permission_overwrites', [])}
    ev = ows.get(str(g.id))
    if ev:
        base = (base & ~int(ev['deny'])) | int(ev['allow'])
    allow = deny = 0
    for r in g.members.get(uid, {}).get('roles', []):
        o = ows.get(str(r))
        if o:
            allow |= int(o['allow'])
            deny |= int(o['deny'])
    base = (base & ~deny) | allow
    mo = ows.get(str(uid))
    if mo:
        base = (base & ~int(mo['deny'])) | int(mo['allow'])
    return base


# An audit-log reason (X-Audit-Log-Reason, decoded) longer than this is refused.
MAX_AUDIT_REASON = 512

# Discord's size limits on a message, in characters.
MESSAGE_LIMITS = {'content': 2000, 'title': 256, 'description': 4096, 'field_name': 256, 'field_value': 1024,
                  'fields': 25, 'footer': 2048, 'author': 256, 'embeds_total': 6000}


def check_message(body: Any) -> None:
    """Refuse a message body as Discord does (400, Invalid Form Body): content over 2,000
    characters; an embed title over 256, description over 4,096, more than 25 fields, a field
    whose name or value is missing, empty or over 256 / 1,024; all embeds together (title,
    description, field names and values, footer text, author name) over 6,000."""
    if not isinstance(body, dict):
        return
    L = MESSAGE_LIMITS
    problems = []

    def too_long(path: str, text: Any, limit: int) -> None:
        if isinstance(text, str) and len(text) > limit:
            problems.append((path, 'BASE_TYPE_MAX_LENGTH', f'Must be {limit} or fewer in length.'))

    too_long('content', body.get('content'), L['content'])
    total = 0
    for i, embed in enumerate(body.get('embeds') or []):
        at = f'embeds.{i}'
        too_long(f'{at}.title', embed.get('title'), L['title'])
        too_long(f'{at}.description', embed.get('description'), L['description'])
        footer = (embed.get('footer') or {}).get('text')
        author = (embed.get('author') or {}).get('name')
        too_long(f'{at}.footer.text', footer, L['footer'])
        too_long(f'{at}.author.name', author, L['author'])
        fields = embed.get('fields') or []
        if len(fields) > L['fields']:
            problems.append((f'{at}.fields', 'BASE_TYPE_MAX_LENGTH', f"Must be {L['fields']} or fewer in length."))
        total += sum(len(t) for t in (embed.get('title'), embed.get('description'), footer, author) if isinstance(t, str))
        for j, f in enumerate(fields):
            for key, limit in (('name', L['field_name']), ('value', L['field_value'])):
                text = f.get(key)
                if text is None:
                    problems.append((f'{at}.fields.{j}.{key}', 'BASE_TYPE_REQUIRED', 'This field is required'))
                elif text == '':
                    problems.append((f'{at}.fields.{j}.{key}', 'BASE_TYPE_MIN_LENGTH', 'Must be 1 or more in length.'))
                else:
                    too_long(f'{at}.fields.{j}.{key}', text, limit)
                    total += len(str(text))
    if total > L['embeds_total']:
        problems.append(('embeds', 'MAX_EMBED_SIZE_EXCEEDED', f"Embed size exceeds maximum size of {L['embeds_total']}"))
    if problems:
        raise invalid_form(problems)


def _page(items: List[Dict[str, Any]], q, key=lambda x: int(x['id'])) -> List[Dict[str, Any]]:
    """Discord's before/after/limit paging over id-ordered items, answered newest first (an
    `after` page holds the oldest items after the id, still newest first)."""
    limit = int(q.get('limit', 50))
    items = sorted(items, key=key)
    if 'before' in q:
        items = [i for i in items if key(i) < int(q['before'])]
    if 'after' in q:
        return list(reversed([i for i in items if key(i) > int(q['after'])][:limit]))
    if 'around' in q:
        mid = int(q['around'])
        older = [i for i in items if key(i) <= mid][-((limit + 1) // 2):]
        newer = [i for i in items if key(i) > mid][:limit // 2]
        return list(reversed(older + newer))
    return list(reversed(items))[:limit]


# --- identity --------------------------------------------------------------------------

@route('GET', '/users/@me')
async def me(c: Ctx):
    return dict(user_payload(c.world.users[c.bot]), verified=True, mfa_enabled=False, locale='en-US')


@route('GET', '/oauth2/applications/@me')
async def application(c: Ctx):
    bot = c.world.users[c.bot]
    owner = c.world.users[c.emu.app_owner_id]
    return {'id': bot['id'], 'name': bot['username'], 'icon': None, 'description': '', 'summary': '',
            'bot_public': True, 'bot_require_code_grant': False, 'owner': user_payload(owner),
            'verify_key': '0' * 64, 'team': None, 'flags': 0, 'rpc_origins': [],
            'interactions_endpoint_url': None, 'tags': [], 'bot': user_payload(bot)}


@route('GET', '/gateway/bot')
async def gateway_bot(c: Ctx):
    return {'url': c.emu.gateway_url, 'shards': 1,
            'session_start_limit': {'total': 1000, 'remaining': 999, 'reset_after': 0, 'max_concurrency': 1}}


@route('GET', '/gateway')
async def gateway(c: Ctx):
    return {'url': c.emu.gateway_url}


@route('GET', '/users/{user_id}')
async def get_user(c: Ctx):
    return user_payload(c.world.user(c.m['user_id']))


@route('POST', '/users/@me/channels')
async def open_dm(c: Ctx):
    return copy.deepcopy(c.world.open_dm(int(c.json['recipient_id'])))


# --- guild -----------------------------------------------------------------------------

@route('GET', '/guilds/{guild_id}')
async def get_guild(c: Ctx):
    g = c.guild()
    out = g.guild_payload()
    if c.query.get('with_counts') in ('true', '1'):
        out['approximate_member_count'] = len(g.members)
        out['approximate_presence_count'] = len(g.members)
    return out


@route('PATCH', '/guilds/{guild_id}')
async def edit_guild(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_guild')
    if 'owner_id' in c.json and c.bot != g.owner_id:
        raise missing_permissions()
    c.world.edit_guild(g, c.bot, c.json, c.reason)
    return g.guild_payload()


@route('GET', '/guilds/{guild_id}/audit-logs')
async def audit_logs(c: Ctx):
    g = c.guild()
    c.require(g, 'view_audit_log')
    q = c.query
    entries = list(g.audit_log)
    if 'action_type' in q:
        entries = [e for e in entries if e['action_type'] == int(q['action_type'])]
    if 'user_id' in q:
        entries = [e for e in entries if e['user_id'] == str(q['user_id'])]
    limit = max(1, min(100, int(q.get('limit', 50))))
    if 'before' in q:
        entries = [e for e in entries if int(e['id']) < int(q['before'])]
    if 'after' in q and 'before' not in q:
        # Discord answers an "after" query oldest first.
        entries = [e for e in entries if int(e['id']) > int(q['after'])][:limit]
    else:
        entries = list(reversed(entries))[:limit]
    user_ids = set()
    webhook_ids = set()
    integration_ids = set()
    for e in entries:
        user_ids.add(int(e['user_id']))
        tid = e['target_id']
        if tid is None:
            continue
        if int(tid) in c.world.users:
            user_ids.add(int(tid))
        if e['action_type'] in (50, 51, 52):
            webhook_ids.add(int(tid))
        if e['action_type'] in (80, 81, 82):
            integration_ids.add(int(tid))
    return {
        'audit_log_entries': copy.deepcopy(entries),
        'users': [user_payload(c.world.users[u]) for u in user_ids if u in c.world.users],
        'webhooks': [copy.deepcopy(g.webhooks[w]) for w in webhook_ids if w in g.webhooks],
        'integrations': [copy.deepcopy(g.integrations[i]) for i in integration_ids if i in g.integrations],
        'threads': [], 'application_commands': [], 'auto_moderation_rules': [], 'guild_scheduled_events': [],
    }


# --- channels --------------------------------------------------------------------------

@route('GET', '/guilds/{guild_id}/channels')
async def guild_channels(c: Ctx):
    g = c.guild()
    return [copy.deepcopy(ch) for ch in g.channels.values() if ch['type'] != 11]


def _check_bitrate(g: Guild, fields: Dict[str, Any], ctype: int) -> None:
    """A voice channel's bitrate: an integer (a decimal such as 96000.0 is refused, as by
    Discord's integer fields) from 8000 up to the guild's limit for its premium tier."""
    value = fields.get('bitrate')
    if value is None or ctype != 2:
        return
    if not isinstance(value, int) or isinstance(value, bool):
        raise invalid_form([('bitrate', 'NUMBER_TYPE_COERCE', f'Value "{value}" is not int.')])
    if value < 8000:
        raise invalid_form([('bitrate', 'NUMBER_TYPE_MIN', 'int value should be greater than or equal to 8000.')])
    limit = bitrate_limit(g)
    if value > limit:
        raise invalid_form([('bitrate', 'NUMBER_TYPE_MAX', f'int value should be less than or equal to {limit}.')])


@route('POST', '/guilds/{guild_id}/channels')
async def create_channel(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_channels')
    _check_bitrate(g, c.json, int(c.json.get('type', 0)))
    if c.json.get('permission_overwrites'):
        c.require(g, 'manage_roles')
    if c.json.get('parent_id'):
        g.find_channel(c.json['parent_id'])
    return copy.deepcopy(c.world.create_channel(g, c.bot, c.json, c.reason))


@route('PATCH', '/guilds/{guild_id}/channels')
async def move_channels(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_channels')
    c.world.move_channels(g, c.bot, c.json, c.reason)
    return web.Response(status=204)


@route('GET', '/channels/{channel_id}')
async def get_channel(c: Ctx):
    _, ch = c.channel()
    return copy.deepcopy(ch)


@route('PATCH', '/channels/{channel_id}')
async def edit_channel(c: Ctx):
    g, ch = c.channel()
    if g is None:
        raise ApiError(403, 50003, 'Cannot execute action on a DM channel')
    c.require(g, 'manage_threads' if ch['type'] == 11 else 'manage_channels', ch)
    if 'permission_overwrites' in c.json:
        c.require(g, 'manage_roles', ch)
    _check_bitrate(g, c.json, int(c.json.get('type', ch['type'])))
    return copy.deepcopy(c.world.edit_channel(g, c.bot, ch['id'], c.json, c.reason))


@route('DELETE', '/channels/{channel_id}')
async def delete_channel(c: Ctx):
    g, ch = c.channel()
    if g is None:
        return copy.deepcopy(ch)
    c.require(g, 'manage_threads' if ch['type'] == 11 else 'manage_channels', ch)
    return copy.deepcopy(c.world.delete_channel(g, c.bot, ch['id'], c.reason))


@route('PUT', '/channels/{channel_id}/permissions/{target_id}')
async def put_overwrite(c: Ctx):
    g, ch = c.channel()
    c.require(g, 'manage_roles', ch)
    c.world.set_overwrite(g, c.bot, ch['id'], c.m['target_id'], int(c.json.get('type', 0)),
                          int(c.json.get('allow', 0)), int(c.json.get('deny', 0)), c.reason)
    return web.Response(status=204)


@route('DELETE', '/channels/{channel_id}/permissions/{target_id}')
async def delete_overwrite(c: Ctx):
    g, ch = c.channel()
    c.require(g, 'manage_roles', ch)
    c.world.delete_overwrite(g, c.bot, ch['id'], c.m['target_id'], c.reason)
    return web.Response(status=204)


# --- messages --------------------------------------------------------------------------

def _attachments(c: Ctx) -> List[Dict[str, Any]]:
    out = []
    for f in c.files:
        aid = snowflake()
        out.append({'id': str(aid), 'filename': f['filename'], 'size': len(f['data']),
                    'url': f"{c.emu.cdn_url}/attachments/{aid}/{f['filename']}",
                    'proxy_url': f"{c.emu.cdn_url}/attachments/{aid}/{f['filename']}",
                    'content_type': f.get('content_type')})
        c.emu.attachment_bytes[str(aid)] = f['data']
    return out


@route('POST', '/channels/{channel_id}/messages')
async def send_message(c: Ctx):
    g, ch = c.channel()
    if g is not None:
        c.require(g, 'send_messages_in_threads' if ch['type'] == 11 else 'send_messages', ch)
        if c.json.get('embeds'):
            c.require(g, 'embed_links', ch)
    elif int(ch['recipients'][0]['id']) in c.emu.dm_closed:
        raise ApiError(403, 50007, 'Cannot send messages to this user')
    check_message(c.json)
    body = dict(c.json, attachments_out=_attachments(c))
    msg = c.world.create_message(ch['id'], c.bot, body)
    c.emu._record_sent('dm' if g is None else 'channel', msg)
    return copy.deepcopy(msg)


@route('GET', '/channels/{channel_id}/messages')
async def history(c: Ctx):
    g, ch = c.channel()
    if g is not None:
        c.require(g, 'read_message_history', ch)
    return copy.deepcopy(_page(c.world.channel_messages(ch['id']), c.query))


@route('GET', '/channels/{channel_id}/messages/{message_id}')
async def get_message(c: Ctx):
    _, ch = c.channel()
    return copy.deepcopy(c.world.find_message(ch['id'], c.m['message_id']))


@route('PATCH', '/channels/{channel_id}/messages/{message_id}')
async def edit_message(c: Ctx):
    _, ch = c.channel()
    msg = c.world.find_message(ch['id'], c.m['message_id'])
    if msg['author']['id'] != str(c.bot):
        raise ApiError(403, 50005, 'Cannot edit a message authored by another user')
    check_message(c.json)
    return copy.deepcopy(c.world.edit_message(ch['id'], msg['id'], c.json))


@route('DELETE', '/channels/{channel_id}/messages/{message_id}')
async def delete_message(c: Ctx):
    g, ch = c.channel()
    msg = c.world.find_message(ch['id'], c.m['message_id'])
    if g is not None and msg['author']['id'] != str(c.bot):
        c.require(g, 'manage_messages', ch)
    c.world.delete_message(c.bot, ch['id'], msg['id'], c.reason)
    return web.Response(status=204)


@route('POST', '/channels/{channel_id}/messages/bulk-delete')
async def bulk_delete(c: Ctx):
    g, ch = c.channel()
    c.require(g, 'manage_messages', ch)
    ids = c.json.get('messages', [])
    if not 2 <= len(ids) <= 100:
        raise ApiError(400, 50016, 'You must provide at least 2 and fewer than 100 messages to delete.')
    c.world.bulk_delete(c.bot, ch['id'], ids, c.reason)
    return web.Response(status=204)


# --- roles -----------------------------------------------------------------------------

@route('GET', '/guilds/{guild_id}/roles')
async def roles(c: Ctx):
    g = c.guild()
    return [copy.deepcopy(r) for r in g.roles.values()]


@route('GET', '/guilds/{guild_id}/roles/{role_id}')
async def get_role(c: Ctx):
    g = c.guild()
    rid = int(c.m['role_id'])
    if rid not in g.roles:
        raise not_found('role')
    return copy.deepcopy(g.roles[rid])


@route('POST', '/guilds/{guild_id}/roles')
async def create_role(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_roles')
    wanted = int(c.json.get('permissions') or 0)
    if wanted & ~g.permissions(c.bot):
        raise missing_permissions()
    return copy.deepcopy(c.world.create_role(g, c.bot, c.json, c.reason))


@route('PATCH', '/guilds/{guild_id}/roles')
async def move_roles(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_roles')
    for item in c.json:
        c.above_role(g, item['id'])
        if item.get('position') is not None and int(item['position']) >= g.top_position(c.bot) and c.bot != g.owner_id:
            raise missing_permissions()
    c.world.move_roles(g, c.bot, c.json, c.reason)
    return [copy.deepcopy(r) for r in g.roles.values()]


@route('PATCH', '/guilds/{guild_id}/roles/{role_id}')
async def edit_role(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_roles')
    rid = int(c.m['role_id'])
    if rid not in g.roles:
        raise not_found('role')
    if rid != g.id:
        c.above_role(g, rid)
    if c.json.get('permissions') is not None:
        granted = int(c.json['permissions']) & ~int(g.roles[rid]['permissions'])
        if granted & ~g.permissions(c.bot):
            raise missing_permissions()
    return copy.deepcopy(c.world.edit_role(g, c.bot, rid, c.json, c.reason))


@route('DELETE', '/guilds/{guild_id}/roles/{role_id}')
async def delete_role(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_roles')
    rid = int(c.m['role_id'])
    if rid not in g.roles:
        raise not_found('role')
    if rid == g.id or g.roles[rid].get('managed'):
        raise ApiError(400, 50028, 'Invalid Role')
    c.above_role(g, rid)
    c.world.delete_role(g, c.bot, rid, c.reason)
    return web.Response(status=204)


# --- members ---------------------------------------------------------------------------

@route('GET', '/guilds/{guild_id}/members')
async def list_members(c: Ctx):
    g = c.guild()
    after = int(c.query.get('after', 0))
    limit = int(c.query.get('limit', 1))
    ids = sorted(u for u in g.members if u > after)[:limit]
    return [g.member_payload(u, c.world.users) for u in ids]


@route('GET', '/guilds/{guild_id}/members/search')
async def search_members(c: Ctx):
    g = c.guild()
    q = c.query.get('query', '').lower()
    limit = int(c.query.get('limit', 1))
    hits = [u for u in g.members if c.world.users[u]['username'].lower().startswith(q)]
    return [g.member_payload(u, c.world.users) for u in hits[:limit]]


@route('GET', '/guilds/{guild_id}/members/{user_id}')
async def get_member(c: Ctx):
    g = c.guild()
    uid = int(c.m['user_id']) if c.m['user_id'] != '@me' else c.bot
    if uid not in g.members:
        raise not_found('member')
    return g.member_payload(uid, c.world.users)


@route('PATCH', '/guilds/{guild_id}/members/@me')
async def edit_me(c: Ctx):
    g = c.guild()
    c.require(g, 'change_nickname')
    c.world.edit_member(g, c.bot, c.bot, {'nick': c.json.get('nick')}, c.reason)
    return g.member_payload(c.bot, c.world.users)


@route('PATCH', '/guilds/{guild_id}/members/{user_id}')
async def edit_member(c: Ctx):
    g = c.guild()
    uid = int(c.m['user_id'])
    if uid not in g.members:
        raise not_found('member')
    f = c.json
    if 'nick' in f:
        c.require(g, 'manage_nicknames')
        if uid != c.bot:
            c.above_member(g, uid)
    if 'communication_disabled_until' in f:
        c.require(g, 'moderate_members')
        c.above_member(g, uid)
        if f['communication_disabled_until'] and g.can(uid, 'administrator'):
            raise missing_permissions()
    if 'roles' in f and f['roles'] is not None:
        c.require(g, 'manage_roles')
        if uid != c.bot:
            c.above_member(g, uid)
        old = set(g.members[uid]['roles'])
        new = {str(r) for r in f['roles']}
        for rid in old ^ new:
            if int(rid) not in g.roles:
                raise not_found('role')
            if g.roles[int(rid)].get('managed'):
                raise missing_permissions()
            c.above_role(g, rid)
    if 'mute' in f or 'deaf' in f:
        c.require(g, 'mute_members' if 'mute' in f else 'deafen_members')
    c.world.edit_member(g, c.bot, uid, f, c.reason)
    return g.member_payload(uid, c.world.users)


async def _member_role(c: Ctx, add: bool):
    g = c.guild()
    c.require(g, 'manage_roles')
    uid = int(c.m['user_id'])
    if uid not in g.members:
        raise not_found('member')
    rid = int(c.m['role_id'])
    if rid not in g.roles:
        raise not_found('role')
    if uid != c.bot:
        c.above_member(g, uid)
    c.above_role(g, rid)
    c.world.member_role(g, c.bot, uid, rid, add, c.reason)
    return web.Response(status=204)


@route('PUT', '/guilds/{guild_id}/members/{user_id}/roles/{role_id}')
async def add_member_role(c: Ctx):
    return await _member_role(c, True)


@route('DELETE', '/guilds/{guild_id}/members/{user_id}/roles/{role_id}')
async def remove_member_role(c: Ctx):
    return await _member_role(c, False)


@route('DELETE', '/guilds/{guild_id}/members/{user_id}')
async def kick(c: Ctx):
    g = c.guild()
    c.require(g, 'kick_members')
    uid = int(c.m['user_id'])
    if uid not in g.members:
        raise not_found('member')
    c.above_member(g, uid)
    c.world.remove_member(g, c.bot, uid, c.reason)
    return web.Response(status=204)


# --- bans ------------------------------------------------------------------------------

@route('GET', '/guilds/{guild_id}/bans')
async def bans(c: Ctx):
    g = c.guild()
    c.require(g, 'ban_members')
    items = [c.world.ban_payload(g, u) for u in g.bans]
    limit = int(c.query.get('limit', 1000))
    key = lambda b: int(b['user']['id'])  # noqa: E731
    items.sort(key=key)
    if 'before' in c.query:
        items = [b for b in items if key(b) < int(c.query['before'])][-limit:]
    else:
        items = [b for b in items if key(b) > int(c.query.get('after', 0))][:limit]
    return items


@route('GET', '/guilds/{guild_id}/bans/{user_id}')
async def get_ban(c: Ctx):
    g = c.guild()
    c.require(g, 'ban_members')
    uid = int(c.m['user_id'])
    if uid not in g.bans:
        raise not_found('ban')
    return c.world.ban_payload(g, uid)


@route('PUT', '/guilds/{guild_id}/bans/{user_id}')
async def ban(c: Ctx):
    g = c.guild()
    c.require(g, 'ban_members')
    uid = int(c.m['user_id'])
    c.world.user(uid)
    c.above_member(g, uid)
    seconds = int(c.query.get('delete_message_seconds', 0) or 0)
    c.world.ban(g, c.bot, uid, c.reason, seconds)
    return web.Response(status=204)


@route('DELETE', '/guilds/{guild_id}/bans/{user_id}')
async def unban(c: Ctx):
    g = c.guild()
    c.require(g, 'ban_members')
    c.world.unban(g, c.bot, c.m['user_id'], c.reason)
    return web.Response(status=204)


@route('POST', '/guilds/{guild_id}/bulk-ban')
async def bulk_ban(c: Ctx):
    g = c.guild()
    c.require(g, 'ban_members')
    c.require(g, 'manage_guild')
    banned, failed = [], []
    for uid in c.json.get('user_ids', []):
        try:
            c.above_member(g, uid)
            c.world.ban(g, c.bot, uid, c.reason, int(c.json.get('delete_message_seconds', 0)))
            banned.append(str(uid))
        except ApiError:
            failed.append(str(uid))
    return {'banned_users': banned, 'failed_users': failed}


# --- emojis and stickers ---------------------------------------------------------------

@route('GET', '/guilds/{guild_id}/emojis')
async def emojis(c: Ctx):
    return [copy.deepcopy(e) for e in c.guild().emojis.values()]


@route('GET', '/guilds/{guild_id}/emojis/{emoji_id}')
async def get_emoji(c: Ctx):
    g = c.guild()
    e = g.emojis.get(int(c.m['emoji_id']))
    if e is None:
        raise not_found('emoji')
    return copy.deepcopy(e)


@route('POST', '/guilds/{guild_id}/emojis')
async def create_emoji(c: Ctx):
    from .model import decode_data_uri
    g = c.guild()
    if not (g.can(c.bot, 'manage_guild_expressions') or g.can(c.bot, 'create_guild_expressions')):
        raise missing_permissions()
    image = decode_data_uri(c.json.get('image'))
    if not image:
        raise ApiError(400, 50035, 'Invalid Form Body')
    return copy.deepcopy(c.world.create_emoji(g, c.bot, c.json.get('name', 'emoji'), image, c.json.get('roles') or (), c.reason))


@route('PATCH', '/guilds/{guild_id}/emojis/{emoji_id}')
async def edit_emoji(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_guild_expressions')
    return copy.deepcopy(c.world.edit_emoji(g, c.bot, c.m['emoji_id'], c.json, c.reason))


@route('DELETE', '/guilds/{guild_id}/emojis/{emoji_id}')
async def delete_emoji(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_guild_expressions')
    c.world.delete_emoji(g, c.bot, c.m['emoji_id'], c.reason)
    return web.Response(status=204)


@route('GET', '/guilds/{guild_id}/stickers')
async def stickers(c: Ctx):
    return [copy.deepcopy(s) for s in c.guild().stickers.values()]


@route('POST', '/guilds/{guild_id}/stickers')
async def create_sticker(c: Ctx):
    g = c.guild()
    if not (g.can(c.bot, 'manage_guild_expressions') or g.can(c.bot, 'create_guild_expressions')):
        raise missing_permissions()
    image = c.files[0]['data'] if c.files else None
    return copy.deepcopy(c.world.create_sticker(g, c.bot, c.form.get('name', 'sticker'), c.form.get('tags', ''),
                                                c.form.get('description', ''), image, c.reason))


@route('PATCH', '/guilds/{guild_id}/stickers/{sticker_id}')
async def edit_sticker(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_guild_expressions')
    return copy.deepcopy(c.world.edit_sticker(g, c.bot, c.m['sticker_id'], c.json, c.reason))


@route('DELETE', '/guilds/{guild_id}/stickers/{sticker_id}')
async def delete_sticker(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_guild_expressions')
    c.world.delete_sticker(g, c.bot, c.m['sticker_id'], c.reason)
    return web.Response(status=204)


# --- webhooks --------------------------------------------------------------------------

@route('GET', '/guilds/{guild_id}/webhooks')
async def guild_webhooks(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_webhooks')
    return [copy.deepcopy(w) for w in g.webhooks.values()]


@route('GET', '/channels/{channel_id}/webhooks')
async def channel_webhooks(c: Ctx):
    g, ch = c.channel()
    c.require(g, 'manage_webhooks', ch)
    return [copy.deepcopy(w) for w in g.webhooks.values() if w['channel_id'] == ch['id']]


@route('POST', '/channels/{channel_id}/webhooks')
async def create_webhook(c: Ctx):
    g, ch = c.channel()
    c.require(g, 'manage_webhooks', ch)
    return copy.deepcopy(c.world.create_webhook(g, c.bot, ch['id'], c.json.get('name') or 'Captain Hook', c.reason))


@route('GET', '/webhooks/{webhook_id}')
async def get_webhook(c: Ctx):
    g, wh = c.world.find_webhook(c.m['webhook_id'])
    c.require(g, 'manage_webhooks')
    return copy.deepcopy(wh)


@route('PATCH', '/webhooks/{webhook_id}')
async def edit_webhook(c: Ctx):
    g, wh = c.world.find_webhook(c.m['webhook_id'])
    c.require(g, 'manage_webhooks')
    return copy.deepcopy(c.world.edit_webhook(g, c.bot, wh['id'], c.json, c.reason))


@route('DELETE', '/webhooks/{webhook_id}')
async def delete_webhook(c: Ctx):
    g, wh = c.world.find_webhook(c.m['webhook_id'])
    c.require(g, 'manage_webhooks')
    c.world.delete_webhook(g, c.bot, wh['id'], c.reason)
    return web.Response(status=204)


def _token_webhook(c: Ctx):
    g, wh = c.world.find_webhook(c.m['webhook_id'])
    if wh['token'] != c.m['token']:
        raise ApiError(401, 50027, 'Invalid Webhook Token')
    return g, wh


# Interaction follow-ups share the /webhooks/{id}/{token} routes with the application id as id.
def _is_interaction(c: Ctx) -> bool:
    return c.m['webhook_id'] == str(c.bot)


@route('GET', '/webhooks/{webhook_id}/{token}')
async def get_token_webhook(c: Ctx):
    g, wh = _token_webhook(c)
    return {k: v for k, v in wh.items() if k != 'user'}


@route('POST', '/webhooks/{webhook_id}/{token}')
async def execute_webhook(c: Ctx):
    if _is_interaction(c):
        return await c.emu.interactions.followup(c)
    g, wh = _token_webhook(c)
    check_message(c.json)
    body = dict(c.json, attachments_out=_attachments(c))
    msg = c.world.create_message(wh['channel_id'], c.bot, body, webhook=wh)
    c.emu._record_sent('webhook', msg, username=body.get('username') or wh['name'])
    if c.query.get('wait') in ('true', '1', 'True'):
        return copy.deepcopy(msg)
    return web.Response(status=204)


@route('DELETE', '/webhooks/{webhook_id}/{token}')
async def delete_token_webhook(c: Ctx):
    g, wh = _token_webhook(c)
    c.world.delete_webhook(g, c.bot, wh['id'], c.reason)
    return web.Response(status=204)


@route('PATCH', '/webhooks/{webhook_id}/{token}')
async def edit_token_webhook(c: Ctx):
    g, wh = _token_webhook(c)
    return copy.deepcopy(c.world.edit_webhook(g, c.bot, wh['id'], c.json, c.reason))


@route('GET', '/webhooks/{webhook_id}/{token}/messages/{message_id}')
async def get_webhook_message(c: Ctx):
    return await c.emu.interactions.message_route(c, 'GET')


@route('PATCH', '/webhooks/{webhook_id}/{token}/messages/{message_id}')
async def edit_webhook_message(c: Ctx):
    return await c.emu.interactions.message_route(c, 'PATCH')


@route('DELETE', '/webhooks/{webhook_id}/{token}/messages/{message_id}')
async def delete_webhook_message(c: Ctx):
    return await c.emu.interactions.message_route(c, 'DELETE')


@route('POST', '/interactions/{interaction_id}/{token}/callback')
async def interaction_callback(c: Ctx):
    return await c.emu.interactions.callback(c)


# --- invites and integrations ----------------------------------------------------------

@route('GET', '/guilds/{guild_id}/invites')
async def guild_invites(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_guild')
    return [c.world.invite_payload(g, i) for i in g.invites.values()]


@route('GET', '/channels/{channel_id}/invites')
async def channel_invites(c: Ctx):
    g, ch = c.channel()
    c.require(g, 'manage_channels', ch)
    return [c.world.invite_payload(g, i) for i in g.invites.values() if i['channel_id'] == ch['id']]


@route('POST', '/channels/{channel_id}/invites')
async def create_invite(c: Ctx):
    g, ch = c.channel()
    c.require(g, 'create_instant_invite', ch)
    inv = c.world.create_invite(g, c.bot, ch['id'], c.json.get('max_age', 86400), c.json.get('max_uses', 0),
                                c.json.get('temporary', False), c.reason)
    return c.world.invite_payload(g, inv)


def _find_invite(c: Ctx):
    for g in c.world.guilds.values():
        if c.m['code'] in g.invites:
            return g, g.invites[c.m['code']]
    raise not_found('invite')


@route('GET', '/invites/{code}')
async def get_invite(c: Ctx):
    g, inv = _find_invite(c)
    return c.world.invite_payload(g, inv)


@route('DELETE', '/invites/{code}')
async def delete_invite(c: Ctx):
    g, inv = _find_invite(c)
    ch = g.channels.get(int(inv['channel_id']))
    if not (g.can(c.bot, 'manage_guild') or (ch and has_perm(channel_permissions(g, c.bot, ch), 'manage_channels'))):
        raise missing_permissions()
    payload = c.world.invite_payload(g, inv)
    c.world.delete_invite(g, c.bot, inv['code'], c.reason)
    return payload


@route('GET', '/guilds/{guild_id}/integrations')
async def integrations(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_guild')
    return [copy.deepcopy(i) for i in g.integrations.values()]


@route('DELETE', '/guilds/{guild_id}/integrations/{integration_id}')
async def delete_integration(c: Ctx):
    g = c.guild()
    c.require(g, 'manage_guild')
    c.world.delete_integration(g, c.bot, c.m['integration_id'], c.reason)
    return web.Response(status=204)


# --- threads (only what forum posts and thread listings need) ---------------------------

@route('POST', '/channels/{channel_id}/threads')
async def create_thread(c: Ctx):
    g, ch = c.channel()
    c.require(g, 'send_messages' if ch['type'] == 15 else 'create_public_threads', ch)
    if ch['type'] == 15:
        check_message(c.json.get('message'))
    th = c.world.create_thread(g, c.bot, {'name': c.json.get('name', 'thread'), 'parent_id': ch['id']})
    out = copy.deepcopy(th)
    if ch['type'] == 15 and c.json.get('message'):
        msg = c.world.create_message(th['id'], c.bot, dict(c.json['message'], attachments_out=_attachments(c)))
        c.emu._record_sent('channel', msg)
        out['message'] = copy.deepcopy(msg)
    return out


@route('GET', '/guilds/{guild_id}/threads/active')
async def active_threads(c: Ctx):
    g = c.guild()
    return {'threads': [copy.deepcopy(t) for t in g.channels.values() if t['type'] == 11], 'members': []}
