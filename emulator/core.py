"""The emulator server and its test API."""

from __future__ import annotations

import asyncio
import copy
import fnmatch
import json
import logging
import os
import secrets
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, Tuple
from urllib.parse import unquote

from aiohttp import WSMsgType, web

from . import rest
from .interactions import EPHEMERAL, Interactions
from .model import perm_value, png_bytes, snowflake, user_payload
from .ratelimit import Limit, RateLimits
from .state import CHANNEL_TYPES, ApiError, Guild, World, invalid_form

log = logging.getLogger('emulator')
_CTX = web.RequestKey('ctx', object) if hasattr(web, 'RequestKey') else 'ctx'


@dataclass
class RequestRecord:
    """One REST call the bot made."""
    method: str
    path: str                 # e.g. "/guilds/1/bans/2" (after /api/v10, no query)
    route: str                # e.g. "/guilds/{guild_id}/bans/{user_id}"
    params: Dict[str, str]
    json: Any
    reason: Optional[str]
    files: List[str] = field(default_factory=list)
    status: int = 0
    at: float = 0.0
    limited: Optional[str] = None     # answered 429 by the rate limits: "user" (its bucket) or "global"

    def __repr__(self) -> str:
        return f'<{self.method} {self.path} {self.status}{" reason=" + repr(self.reason) if self.reason else ""}>'


@dataclass
class SentMessage:
    """One message the bot produced: in a channel, a DM, through a webhook or an interaction."""
    kind: str                 # channel | dm | webhook | interaction | followup | edit | update
    channel_id: int
    guild_id: Optional[int]
    message_id: int
    content: str
    embeds: List[Dict[str, Any]]
    components: List[Dict[str, Any]]
    ephemeral: bool
    interaction_id: Optional[int] = None
    username: Optional[str] = None
    raw: Dict[str, Any] = field(default_factory=dict)

    @property
    def text(self) -> str:
        """Content and every embed's title, description and fields, for loose assertions."""
        parts = [self.content]
        for e in self.embeds:
            parts += [e.get('title') or '', e.get('description') or '']
            for f in e.get('fields') or []:
                parts += [f.get('name') or '', f.get('value') or '']
            parts.append((e.get('footer') or {}).get('text') or '')
        return '\n'.join(p for p in parts if p)


@dataclass
class Failure:
    method: str
    pattern: str
    status: int
    times: int
    retry_after: float
    is_global: bool
    via: bool
    body: Optional[Dict[str, Any]]
    # Query parameters a matching call carries (a value of None: any value); None: any call.
    query: Optional[Dict[str, Optional[str]]] = None

    def matches(self, method: str, path: str, route: str, query: Optional[Dict[str, str]] = None) -> bool:
        query = query or {}
        if any(k not in query or v not in (None, query[k]) for k, v in (self.query or {}).items()):
            return False
        return self.method in ('*', method) and (self.pattern == route or fnmatch.fnmatchcase(path, self.pattern))


@dataclass
class Stall:
    """Calls answered late: see `Emulator.stall`. `held` counts the calls waiting now."""
    method: str
    pattern: str
    seconds: Optional[float]
    times: int
    held: int = 0
    query: Optional[Dict[str, Optional[str]]] = None
    _released: asyncio.Event = field(default_factory=asyncio.Event, repr=False)

    matches = Failure.matches

    def release(self) -> None:
        """Answer the calls held now at once, and hold no more."""
        self.times = 0
        self._released.set()

    async def hold(self) -> None:
        self.held += 1
        try:
            await asyncio.wait_for(self._released.wait(), self.seconds)
        except asyncio.TimeoutError:
            pass
        finally:
            self.held -= 1


def _json(data: Any, status: int = 200, headers: Optional[Dict[str, str]] = None) -> web.Response:
    # Exactly "application/json", no charset: discord.py compares the header verbatim.
    h = dict(headers or {})
    h['Content-Type'] = 'application/json'
    return web.Response(body=json.dumps(data).encode(), status=status, headers=h)


class GatewaySession:
    def __init__(self, ws: web.WebSocketResponse, on_sent: Callable[[], None] = lambda: None):
        self.ws = ws
        self.seq = 0
        self.identified = False
        self.queue: asyncio.Queue = asyncio.Queue()
        self.sending = False
        self.sent_events: List[str] = []
        # The session as the bot knows it (its READY's session_id), and the sequence number of
        # the last dispatch written to its socket.
        self.session_id: Optional[str] = None
        self.delivered = 0
        self.on_sent = on_sent
        self._lock = asyncio.Lock()
        self._control: Set[asyncio.Task] = set()

    def push(self, op: int, d: Any, t: Optional[str] = None, due: Optional[float] = None) -> None:
        """Queue a frame; one with a `due` time (time.monotonic()) is sent no earlier. A heartbeat
        ACK answers the connection, not the stream of events: it goes out at once, never behind a
        late dispatch, as a resumed session's replay keeps its heartbeat."""
        if op == 11:
            task = asyncio.get_running_loop().create_task(self._send_now(op, d, t))
            self._control.add(task)
            task.add_done_callback(self._control.discard)
            return
        self.queue.put_nowait((op, d, t, due))

    async def _send_now(self, op: int, d: Any, t: Optional[str]) -> None:
        try:
            await self._send(op, d, t)
        except (ConnectionError, RuntimeError):
            pass

    async def _send(self, op: int, d: Any, t: Optional[str]) -> None:
        async with self._lock:
            frame = {'op': op, 'd': d, 's': None, 't': t}
            if op == 0:
                self.seq += 1
                frame['s'] = self.seq
                self.sent_events.append(t)
            if self.ws.closed:
                return
            await self.ws.send_str(json.dumps(frame))
            if op == 0:
                self.delivered = frame['s']

    async def writer(self) -> None:
        while True:
            op, d, t, due = await self.queue.get()
            self.sending = True
            try:
                # A lagging gateway still delivers in order: what was queued behind a late
                # frame waits for it, however early it was due itself.
                if due is not None and due > time.monotonic():
                    await asyncio.sleep(due - time.monotonic())
                await self._send(op, d, t)
            except (ConnectionError, RuntimeError):
                pass
            finally:
                self.sending = False
                self.on_sent()


# The privileged gateway intents, by discord.py's names for them, and their IDENTIFY bits.
PRIVILEGED_INTENTS = {'members': 1 << 1, 'presences': 1 << 8, 'message_content': 1 << 15}


# Tasks that belong to discord.py's event handling or to extension code: settle() waits for them.
_EVENT_TASK_PREFIXES = ('discord.py: ', 'discord-ui-view-dispatch', 'discord-ui-modal-dispatch', 'discord-ui-dynamic-item')
_LIBRARY_DIRS = tuple({os.path.dirname(os.__file__), os.path.dirname(asyncio.__file__),
                       os.path.dirname(os.path.dirname(web.__file__)), os.path.dirname(__file__)})


class Emulator:
    """A local Discord: REST v10, gateway, CDN, and a Python API for tests.

    >>> emu = Emulator()
    >>> await emu.start()            # {'api': ..., 'gateway': ..., 'cdn': ...}
    >>> emu.patch_discord()          # point discord.py at it
    >>> g = emu.build_guild({...})
    >>> await emu.as_user(g.users['mod']).delete_channel(g.channels['general'])
    >>> await emu.settle()
    >>> emu.find_requests('PUT', '/guilds/{guild_id}/bans/{user_id}')
    """

    def __init__(self, bot_name: str = 'Guardian', token: Optional[str] = None, owner_name: str = 'app-owner'):
        self.token = token or ('MTA.' + secrets.token_urlsafe(24))
        bot_id = snowflake()
        bot = {'id': str(bot_id), 'username': bot_name, 'discriminator': '0', 'global_name': None,
               'avatar': None, 'bot': True}
        self.world = World(bot, self.token)
        self.app_owner_id = int(self.world.create_user(owner_name)['id'])
        self.world.dispatch = self._dispatch
        self.interactions = Interactions(self)
        self.requests: List[RequestRecord] = []
        self.sent_messages: List[SentMessage] = []
        self.attachment_bytes: Dict[str, bytes] = {}
        self.dm_closed: set = set()
        self.failures: List[Failure] = []
        self.stalls: List[Stall] = []
        # Gateway dispatches sent late: [event or "*", seconds, times left or None]; see delay_events.
        self.event_delays: List[list] = []
        self.limits: Optional[RateLimits] = None
        self.sessions: List[GatewaySession] = []
        self.dispatched: List[Dict[str, Any]] = []
        self._inflight = 0
        self._last_activity = 0.0
        self._clients: List[Any] = []
        self._runner: Optional[web.AppRunner] = None
        self._writers: List[asyncio.Task] = []
        self._saved_urls: Optional[tuple] = None
        self.base_url = self.api_url = self.gateway_url = self.cdn_url = ''
        # Privileged intents switched on for the application (names of PRIVILEGED_INTENTS): an
        # IDENTIFY asking for any other is refused with close code 4014, as Discord does. Members
        # and message content are on, as the README asks an owner to switch them on.
        self.privileged_intents: set = {'members', 'message_content'}

    # --- lifecycle -----------------------------------------------------------------------
    @property
    def bot_id(self) -> int:
        return self.world.bot_id

    async def start(self, host: str = '127.0.0.1', port: int = 0) -> Dict[str, str]:
        app = web.Application(middlewares=[self._middleware], client_max_size=64 * 1024 * 1024)
        for method, path, handler in rest.ROUTES:
            app.router.add_route(method, '/api/v10' + path, self._wrap(handler))
        app.router.add_get('/gateway', self._gateway)
        app.router.add_get('/', self._gateway)
        app.router.add_get('/cdn/{path:.*}', self._cdn)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        site = web.TCPSite(self._runner, host, port)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        self.base_url = f'http://{host}:{port}'
        self.api_url = f'{self.base_url}/api/v10'
        self.gateway_url = f'ws://{host}:{port}/'
        self.cdn_url = f'{self.base_url}/cdn'
        return {'api': self.api_url, 'gateway': self.gateway_url, 'cdn': self.cdn_url}

    async def stop(self) -> None:
        for s in list(self.sessions):
            await s.ws.close()
        for t in self._writers:
            t.cancel()
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        self.unpatch_discord()

    def patch_discord(self) -> None:
        """Point discord.py's REST base, gateway and CDN base at this emulator."""
        import discord
        import yarl
        if self._saved_urls is None:
            self._saved_urls = (discord.http.Route.BASE, discord.gateway.DiscordWebSocket.DEFAULT_GATEWAY, discord.asset.Asset.BASE)
        discord.http.Route.BASE = self.api_url
        discord.gateway.DiscordWebSocket.DEFAULT_GATEWAY = yarl.URL(self.gateway_url)
        discord.asset.Asset.BASE = self.cdn_url

    def unpatch_discord(self) -> None:
        if self._saved_urls is None:
            return
        import discord
        discord.http.Route.BASE, discord.gateway.DiscordWebSocket.DEFAULT_GATEWAY, discord.asset.Asset.BASE = self._saved_urls
        self._saved_urls = None

    def attach_client(self, client: Any) -> None:
        """Let settle() recognise the client's wait_for() waits as idle, and wait until the client
        has read every dispatch written to its gateway session."""
        self._clients.append(client)

    def _unread(self) -> List[GatewaySession]:
        """The sessions of attached clients with dispatches written to the socket that the client
        has not read yet. A loaded machine may leave a written frame unread for a while; without
        this, settle() could see nothing running and return before the bot even got the event."""
        unread = []
        for s in self.sessions:
            if s.session_id is None or s.ws.closed:
                continue
            for client in self._clients:
                ws = getattr(client, 'ws', None)
                if ws is not None and getattr(ws, 'session_id', None) == s.session_id:
                    if (getattr(ws, 'sequence', None) or 0) < s.delivered:
                        unread.append(s)
                    break
        return unread

    # --- REST plumbing -------------------------------------------------------------------
    def _wrap(self, handler):
        async def run(request: web.Request) -> web.StreamResponse:
            return await handler(request[_CTX])
        return run

    @web.middleware
    async def _middleware(self, request: web.Request, handler):
        if not request.path.startswith('/api/v10/'):
            return await handler(request)
        self._inflight += 1
        self._last_activity = time.monotonic()
        try:
            return await self._handle_api(request, handler)
        finally:
            self._inflight -= 1
            self._last_activity = time.monotonic()

    async def _handle_api(self, request: web.Request, handler) -> web.StreamResponse:
        path = request.path[len('/api/v10'):]
        info = request.match_info.route.resource
        route = info.canonical[len('/api/v10'):] if info is not None else path
        body, files, form = await self._read_body(request)
        reason = request.headers.get('X-Audit-Log-Reason')
        rec = RequestRecord(request.method, path, route, dict(request.query), body,
                            unquote(reason) if reason else None, [f['filename'] for f in files], at=time.time())
        self.requests.append(rec)
        stall = next((s for s in self.stalls if s.times > 0 and s.matches(request.method, path, route, rec.params)), None)
        if stall is not None:
            stall.times -= 1
            await stall.hold()
        resp = await self._answer(request, handler, path, route, body, files, form, rec)
        rec.status = resp.status
        return resp

    async def _answer(self, request, handler, path, route, body, files, form, rec) -> web.StreamResponse:
        for f in self.failures:
            if f.times > 0 and f.matches(request.method, path, route, rec.params):
                f.times -= 1
                return self._failure_response(f)
        if isinstance(request.match_info, web.UrlMappingMatchInfo) and request.match_info.http_exception is not None:
            exc = request.match_info.http_exception
            if exc.status == 405:
                return _json({'message': '405: Method Not Allowed', 'code': 0}, status=405)
            return _json({'message': '404: Not Found', 'code': 0}, status=404)
        if not (route.startswith('/webhooks/{webhook_id}/{token}') or route.startswith('/interactions/')):
            if request.headers.get('Authorization') != f'Bot {self.token}':
                return _json({'message': '401: Unauthorized', 'code': 0}, status=401)
        limit_headers: Dict[str, str] = {}
        if self.limits is not None:
            refused, limit_headers = self.limits.check(request.method, route, request.match_info)
            if refused is not None:
                scope, retry_after = refused
                rec.limited = scope
                headers = dict(limit_headers, **RateLimits.refusal_headers(scope, retry_after))
                return _json({'message': 'You are being rate limited.', 'retry_after': retry_after,
                              'global': scope == 'global'}, status=429, headers=headers)
        resp = await self._handle(request, handler, path, body, files, form)
        if limit_headers and not resp.prepared:
            resp.headers.update(limit_headers)
        return resp

    async def _handle(self, request, handler, path, body, files, form) -> web.StreamResponse:
        request[_CTX] = ctx = rest.Ctx(self, request, body, files, form)
        if ctx.reason is not None and len(ctx.reason) > rest.MAX_AUDIT_REASON:
            # Discord refuses the whole request, not only its audit-log entry.
            return _json(invalid_form([('reason', 'BASE_TYPE_MAX_LENGTH',
                                        f'Must be {rest.MAX_AUDIT_REASON} or fewer in length.')]).body(), status=400)
        try:
            result = await handler(request)
        except ApiError as e:
            return _json(e.body(), status=e.status)
        except (KeyError, ValueError, TypeError) as e:
            log.exception('emulator: bad request %s %s', request.method, path)
            return _json({'message': 'Invalid Form Body', 'code': 50035, 'errors': {'_': str(e)}}, status=400)
        if isinstance(result, web.StreamResponse):
            return result
        return _json(result)

    def _failure_response(self, f: Failure) -> web.Response:
        if f.status == 429:
            headers = {'X-RateLimit-Limit': '5', 'X-RateLimit-Remaining': '0', 'X-RateLimit-Reset-After': str(f.retry_after),
                       'X-RateLimit-Reset': str(time.time() + f.retry_after), 'X-RateLimit-Bucket': 'emulated',
                       'Retry-After': str(max(1, int(f.retry_after))), 'X-RateLimit-Scope': 'global' if f.is_global else 'user'}
            if f.is_global:
                headers['X-RateLimit-Global'] = 'true'
            if f.via:  # real Discord answers through its proxy; a 429 without it looks like a Cloudflare ban
                headers['Via'] = '1.1 google'
            body = f.body or {'message': 'You are being rate limited.', 'retry_after': f.retry_after, 'global': f.is_global, 'code': 0}
            return _json(body, status=429, headers=headers)
        body = f.body or {'message': f'{f.status}: Emulated failure', 'code': 0}
        return _json(body, status=f.status)

    async def _read_body(self, request: web.Request):
        files: List[Dict[str, Any]] = []
        form: Dict[str, str] = {}
        ctype = request.content_type
        if ctype.startswith('multipart/'):
            reader = await request.multipart()
            body: Any = None
            async for part in reader:
                if part.filename:
                    files.append({'filename': part.filename, 'data': bytes(await part.read()),
                                  'content_type': part.headers.get('Content-Type')})
                elif part.name == 'payload_json':
                    body = json.loads(await part.text())
                else:
                    form[part.name] = await part.text()
            return (body if body is not None else dict(form)), files, form
        raw = await request.read()
        if not raw:
            return None, files, form
        try:
            return json.loads(raw), files, form
        except ValueError:
            return raw.decode(errors='replace'), files, form

    # --- failure injection ---------------------------------------------------------------
    def fail(self, method: str, pattern: str, status: int = 429, times: int = 1, retry_after: float = 0.5,
             is_global: bool = False, via: bool = False, body: Optional[Dict[str, Any]] = None,
             query: Optional[Dict[str, Optional[str]]] = None) -> Failure:
        """Answer the next `times` matching calls with `status`.

        `pattern` is a route template ("/guilds/{guild_id}/bans/{user_id}") or a glob over the
        path ("/guilds/*/bans/*"); method "*" matches any; `query`, where given, the query
        parameters a matching call carries ({"before": None}: any value of `before`). A 429
        carries Discord's rate-limit headers; with `via=True` it also carries the proxy header, so
        discord.py waits and retries.
        """
        f = Failure(method.upper(), pattern, status, times, retry_after, is_global, via, body, query)
        self.failures.append(f)
        return f

    def stall(self, method: str, pattern: str, seconds: Optional[float], times: int = 1,
              query: Optional[Dict[str, Optional[str]]] = None) -> Stall:
        """Answer the next `times` matching calls (`pattern`, `method` and `query` as for `fail`) only
        `seconds` after they arrive (None: never, until released): each waits, then is handled as
        usual, so its answer shows the state at that moment. A held call is in flight for settle(),
        even once its client gave up on it. The answer's `release()` lets the calls held now go on
        at once and holds no more."""
        s = Stall(method.upper(), pattern, seconds, times, query=query)
        self.stalls.append(s)
        return s

    def rate_limit(self, audit: Limit = (5, 5.0), default: Limit = (5, 1.0), global_per_second: Optional[int] = 50,
                   routes: Optional[Dict[Tuple[str, str], Limit]] = None) -> Optional[RateLimits]:
        """Limit the bot's requests as Discord does, from now on (`emu.rate_limit(None)`: no
        longer). A limit is (requests, per seconds), or None for none. Each route (method and
        template) is limited per value of its major parameter (guild, channel or webhook):
        `GET /guilds/{guild_id}/audit-logs` by `audit`, a route that `routes` names
        ({("PUT", "/guilds/{guild_id}/bans/{user_id}"): (5, 1.0)}) by its own, every other by
        `default`; and all requests together by `global_per_second`. Routes authorised by a
        webhook's or an interaction's token are not limited. A request over a limit is
        answered 429, with the headers and body with which discord.py waits and retries; those
        are in `rate_limited()`. Answers the limits, whose `buckets` show their counts."""
        self.limits = None if audit is None else RateLimits(audit, default, global_per_second, routes)
        return self.limits

    def rate_limited(self, scope: Optional[str] = None) -> List[RequestRecord]:
        """The requests the rate limits answered 429, of one scope ("user": a route's bucket,
        "global") or both."""
        return [r for r in self.requests if r.limited is not None and (scope is None or r.limited == scope)]

    def delay_events(self, seconds: float, event: str = '*', times: Optional[int] = None) -> None:
        """Send the gateway dispatches of `event` (a dispatch name such as "GUILD_BAN_ADD", or
        "*" for every one) `seconds` after their change, as a lagging gateway or a resumed
        session replaying what it missed does; the change and its audit-log entry happen at
        once, and heartbeat ACKs are not held. `times`: how many such dispatches (None: every one). The newest rule that names
        a dispatch decides its delay. The gateway delivers in order, so a dispatch sent after
        a late one reaches the bot only after it. `seconds` of 0 removes the rules of `event`
        ("*": every rule); dispatches already waiting keep their time."""
        if seconds <= 0:
            self.event_delays = [r for r in self.event_delays if event not in ('*', r[0])]
        else:
            self.event_delays.append([event, float(seconds), times])

    def _event_delay(self, event: str) -> float:
        for i in range(len(self.event_delays) - 1, -1, -1):
            wanted, seconds, times = self.event_delays[i]
            if wanted in (event, '*'):
                if times is not None:
                    if times <= 1:
                        del self.event_delays[i]
                    else:
                        self.event_delays[i][2] = times - 1
                return seconds
        return 0.0

    def delay_audit(self, seconds: float, action: str = '*', times: Optional[int] = None) -> None:
        """Write the audit-log entries of the next `times` changes of `action` (every action for
        "*", every such change for None) `seconds` after the change and its event, so that a
        read made at once does not find them yet."""
        self.world.audit_delays.append((action, seconds, times))

    # --- gateway -------------------------------------------------------------------------
    async def _gateway(self, request: web.Request) -> web.StreamResponse:
        ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
        await ws.prepare(request)
        s = GatewaySession(ws, self._touch)
        self.sessions.append(s)
        writer = asyncio.create_task(s.writer(), name='emulator-gateway-writer')
        self._writers.append(writer)
        s.push(10, {'heartbeat_interval': 41250})
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                self._last_activity = time.monotonic()
                self._on_gateway_frame(s, json.loads(msg.data))
        finally:
            self.sessions.remove(s)
            writer.cancel()
            self._writers.remove(writer)
        return ws

    def _on_gateway_frame(self, s: GatewaySession, frame: Dict[str, Any]) -> None:
        op, d = frame.get('op'), frame.get('d')
        if op == 1:
            s.push(11, None)
        elif op == 2:
            if d.get('token') not in (self.token, f'Bot {self.token}'):
                asyncio.create_task(s.ws.close(code=4004, message=b'Authentication failed.'))
                return
            refused = [name for name, bit in PRIVILEGED_INTENTS.items()
                       if int(d.get('intents') or 0) & bit and name not in self.privileged_intents]
            if refused:
                asyncio.create_task(s.ws.close(code=4014, message=b'Disallowed intent(s).'))
                return
            s.identified = True
            s.session_id = secrets.token_hex(16)
            guilds = [g for g in self.world.guilds.values() if self.bot_id in g.members]
            s.push(0, {'v': 10, 'user': dict(user_payload(self.world.users[self.bot_id]), verified=True, mfa_enabled=False),
                       'guilds': [{'id': str(g.id), 'unavailable': True} for g in guilds],
                       'session_id': s.session_id, 'resume_gateway_url': self.gateway_url,
                       'shard': [0, 1], 'application': {'id': str(self.bot_id), 'flags': 0},
                       'private_channels': [], 'relationships': []}, 'READY')
            for g in guilds:
                s.push(0, self.guild_create_payload(g), 'GUILD_CREATE')
        elif op == 6:
            # Sessions are not resumable here; discord.py then identifies afresh.
            s.push(9, False)
        elif op == 8:
            self._members_chunk(s, d)

    def _members_chunk(self, s: GatewaySession, d: Dict[str, Any]) -> None:
        # Answered through the queue, so it reaches the bot after request_chunks() has returned.
        g = self.world.guilds.get(int(d['guild_id']))
        if g is None:
            return
        members, not_found = [], []
        if d.get('user_ids'):
            for uid in d['user_ids']:
                (members.append(int(uid)) if int(uid) in g.members else not_found.append(str(uid)))
        else:
            q = (d.get('query') or '').lower()
            limit = d.get('limit') or len(g.members)
            members = [u for u in g.members if self.world.users[u]['username'].lower().startswith(q)
                       or (g.members[u]['nick'] or '').lower().startswith(q)][:limit]
        payload = {'guild_id': str(g.id), 'members': [g.member_payload(u, self.world.users) for u in members],
                   'chunk_index': 0, 'chunk_count': 1, 'not_found': not_found}
        if d.get('nonce'):
            payload['nonce'] = d['nonce']
        if d.get('presences'):
            payload['presences'] = []
        s.push(0, payload, 'GUILD_MEMBERS_CHUNK')

    def guild_create_payload(self, g: Guild) -> Dict[str, Any]:
        out = g.guild_payload()
        member_ids = [u for u in g.members if u not in g.uncached or u == self.bot_id]
        out.update({
            'joined_at': g.members[self.bot_id]['joined_at'], 'large': len(g.members) > 250,
            'unavailable': False, 'member_count': len(g.members),
            'members': [g.member_payload(u, self.world.users) for u in member_ids],
            'channels': [copy.deepcopy(c) for c in g.channels.values()
                         if c['type'] != 11 and int(c['id']) not in g.uncached_channels],
            'threads': [copy.deepcopy(c) for c in g.channels.values() if c['type'] == 11],
            'presences': [], 'voice_states': [], 'stage_instances': [], 'guild_scheduled_events': [],
            'soundboard_sounds': [],
        })
        for c in out['channels']:
            c.pop('guild_id', None)
        return out

    def _touch(self) -> None:
        self._last_activity = time.monotonic()

    def _dispatch(self, event: str, payload: Dict[str, Any]) -> None:
        self.dispatched.append({'t': event, 'd': payload})
        self._last_activity = time.monotonic()
        delay = self._event_delay(event) if self.event_delays else 0.0
        due = time.monotonic() + delay if delay else None
        for s in self.sessions:
            if s.identified:
                s.push(0, payload, event, due)

    # --- CDN -----------------------------------------------------------------------------
    async def _cdn(self, request: web.Request) -> web.StreamResponse:
        path = request.match_info['path']
        parts = path.split('/')
        if parts[0] == 'attachments' and len(parts) >= 2 and parts[1] in self.attachment_bytes:
            return web.Response(body=self.attachment_bytes[parts[1]], content_type='application/octet-stream')
        stem = os.path.splitext(parts[-1])[0]
        for key in (stem, parts[-2] if len(parts) > 1 else ''):
            if key in self.world.assets:
                return web.Response(body=self.world.assets[key], content_type='image/png')
        if parts[0] == 'embed':
            return web.Response(body=png_bytes(path), content_type='image/png')
        return web.Response(status=404, text='Not Found')

    # --- recording -----------------------------------------------------------------------
    def _record_sent(self, kind: str, msg: Dict[str, Any], interaction_id: Optional[int] = None, username: Optional[str] = None) -> None:
        self.sent_messages.append(SentMessage(
            kind=kind, channel_id=int(msg['channel_id']), guild_id=int(msg['guild_id']) if msg.get('guild_id') else None,
            message_id=int(msg['id']), content=msg.get('content') or '', embeds=copy.deepcopy(msg.get('embeds') or []),
            components=copy.deepcopy(msg.get('components') or []), ephemeral=bool(int(msg.get('flags') or 0) & EPHEMERAL),
            interaction_id=interaction_id, username=username, raw=copy.deepcopy(msg)))
        self._last_activity = time.monotonic()

    def find_requests(self, method: Optional[str] = None, route: Optional[str] = None, path: Optional[str] = None) -> List[RequestRecord]:
        """Requests filtered by method, exact route template, and/or a glob over the path."""
        return [r for r in self.requests
                if (method is None or r.method == method.upper())
                and (route is None or r.route == route)
                and (path is None or fnmatch.fnmatchcase(r.path, path))]

    def messages_to(self, channel_id: Any = None, kind: Optional[str] = None) -> List[SentMessage]:
        return [m for m in self.sent_messages
                if (channel_id is None or m.channel_id == int(channel_id)) and (kind is None or m.kind == kind)]

    def dms_to(self, user_id: Any) -> List[SentMessage]:
        chans = {int(c['id']) for c in self.world.dm_channels.values() if c['recipients'][0]['id'] == str(user_id)}
        return [m for m in self.sent_messages if m.kind == 'dm' and m.channel_id in chans]

    # --- settling ------------------------------------------------------------------------
    def _parked(self) -> set:
        """Futures that tasks wait on in client.wait_for(): such a task is idle, not busy."""
        parked = set()
        for client in self._clients:
            for entries in getattr(client, '_listeners', {}).values():
                for fut, _ in entries:
                    parked.add(fut)
                    for cb in getattr(fut, '_callbacks', None) or []:
                        fn = cb[0] if isinstance(cb, tuple) else cb
                        args = getattr(fn, 'args', ())
                        if args and isinstance(args[0], asyncio.Future):
                            parked.add(args[0])
        return parked

    def busy_tasks(self) -> List[asyncio.Task]:
        current = asyncio.current_task()
        parked = self._parked()
        busy = []
        for t in asyncio.all_tasks():
            if t is current or t.done():
                continue
            name = t.get_name()
            if name.startswith(_EVENT_TASK_PREFIXES):
                pass
            else:
                coro = t.get_coro()
                code = getattr(coro, 'cr_code', None) or getattr(coro, 'gi_code', None)
                if code is not None:
                    fn = code.co_filename
                    # Library and test code is not the bot's work; only code outside them
                    # (the extension's own coroutines) counts.
                    if 'site-packages' in fn or fn.startswith(_LIBRARY_DIRS) or '/tests/' in fn or fn.startswith('<'):
                        continue
                    if os.path.basename(os.path.dirname(fn)) in ('hostbot', 'emulator'):
                        continue
                elif type(coro).__module__ in ('builtins',) and type(coro).__name__ in ('coroutine', 'async_generator_asend'):
                    continue
            waiter = getattr(t, '_fut_waiter', None)
            if waiter in parked:
                continue
            # A wait_for() run as a task of its own and awaited: idle while that task is.
            if isinstance(waiter, asyncio.Task) and getattr(waiter, '_fut_waiter', None) in parked:
                continue
            busy.append(t)
        return busy

    async def settle(self, timeout: float = 10.0, quiet: float = 0.05) -> None:
        """Wait until the bot has handled everything dispatched so far.

        Done when every gateway queue is sent (late dispatches included) and read by its attached
        client, no REST call is in flight (stalled ones included), no late audit-log entry is still
        to be written, no discord.py event handler, view callback or extension task is running
        (waits inside wait_for() count as idle), and nothing happened for `quiet` seconds. Raises
        TimeoutError naming what is still busy after `timeout`.
        """
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            await asyncio.sleep(0.01)
            pending = [s for s in self.sessions if not s.queue.empty() or s.sending]
            pending += [s for s in self._unread() if s not in pending]
            busy = self.busy_tasks()
            idle_for = time.monotonic() - self._last_activity
            late = self.world.audit_pending
            if not pending and not busy and self._inflight == 0 and not late and idle_for >= quiet:
                return
            if loop.time() > deadline:
                raise TimeoutError(f'emulator did not settle: {len(pending)} gateway queue(s) unsent or unread, '
                                   f'{self._inflight} request(s) in flight, {late} late audit entries, '
                                   f'tasks: {[t.get_name() for t in busy]}')

    # --- building state ------------------------------------------------------------------
    def build_guild(self, desc: Dict[str, Any]) -> 'BuiltGuild':
        from .builder import build_guild
        return build_guild(self, desc)

    def guild(self, gid: Any) -> Guild:
        return self.world.guild(gid)

    def as_user(self, user_id: Any) -> 'Actor':
        from .actors import Actor
        return Actor(self, int(user_id))

    def add_user(self, name: str, bot: bool = False) -> int:
        return int(self.world.create_user(name, bot=bot)['id'])

    async def run_task(self, coro) -> Any:
        """Run a coroutine and settle afterwards (for actor calls that spawn work)."""
        result = await coro
        await self.settle()
        return result


from .builder import BuiltGuild  # noqa: E402  (re-exported for type hints)
from .actors import Actor  # noqa: E402
