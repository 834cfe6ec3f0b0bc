"""Discord's REST rate limits, switched on with `Emulator.rate_limit(...)`.

A bucket is one route (method and template) for one value of its major parameter (the guild,
channel or webhook the path names), so a route is limited per guild or per channel, and the
audit log is one bucket per guild whatever its query. A bucket lets `limit` requests through
per window of `per` seconds; its window opens with the first request after the last one ended
and resets whole, as Discord's buckets do. Every answer of a limited route carries the bucket's
X-RateLimit-* headers; a request over the limit is answered 429 with Discord's body and the
proxy's `Via` header, with which discord.py waits `retry_after` and sends it again.

On top of the buckets, all requests together are limited per second (the global limit). Routes
authorised by a webhook's token or an interaction's (interaction answers and follow-ups) are not
limited: discord.py sends those through its webhook adapter, and Discord does not count them
against the bot.
"""

from __future__ import annotations

import hashlib
import math
import time
from typing import Any, Dict, Mapping, Optional, Tuple

Limit = Optional[Tuple[int, float]]   # (requests, per seconds), or None: unlimited

AUDIT_ROUTE = ('GET', '/guilds/{guild_id}/audit-logs')
MAJOR_PARAMETERS = ('guild_id', 'channel_id', 'webhook_id')


def _ms_up(seconds: float) -> float:
    # Rounded up to the millisecond Discord reports in: a client that waits what it is told
    # must never come back a hair before the window has reset.
    return math.ceil(max(seconds, 0.0) * 1000) / 1000


class Window:
    """`limit` requests per `per` seconds, in windows that open at the first request."""

    def __init__(self, limit: int, per: float) -> None:
        self.limit, self.per = int(limit), float(per)
        self.count = 0
        self.resets = 0.0    # time.monotonic() at which the open window ends

    def take(self, now: float) -> Optional[float]:
        """Count a request made at `now`; answers None when it may go through, or the seconds
        until the window resets when it is over the limit (and is not counted)."""
        if now >= self.resets:
            self.count = 0
            self.resets = now + self.per
        if self.count >= self.limit:
            return self.resets - now
        self.count += 1
        return None


def bucket_hash(method: str, route: str) -> str:
    return hashlib.sha1(f'{method} {route}'.encode()).hexdigest()[:16]


def exempt(route: str) -> bool:
    return route.startswith('/webhooks/{webhook_id}/{token}') or route.startswith('/interactions/')


class RateLimits:
    def __init__(self, audit: Limit, default: Limit, global_per_second: Optional[int],
                 routes: Optional[Mapping[Tuple[str, str], Limit]]) -> None:
        self.limits: Dict[Tuple[str, str], Limit] = {AUDIT_ROUTE: audit}
        for (method, route), limit in (routes or {}).items():
            self.limits[(method.upper(), route)] = limit
        self.default = default
        self.global_window = Window(global_per_second, 1.0) if global_per_second else None
        self.buckets: Dict[Tuple[str, str, str], Window] = {}

    def limit_of(self, method: str, route: str) -> Limit:
        return self.limits.get((method, route), self.default)

    def check(self, method: str, route: str, match: Mapping[str, str]) -> Tuple[Optional[Tuple[str, float]], Dict[str, str]]:
        """Count one request. Answers (refusal, headers): refusal is None when it goes through,
        else (scope, retry_after) with scope "global" or "user"; headers are those its answer
        carries (none for an unlimited route let through)."""
        if exempt(route):
            return None, {}
        now = time.monotonic()
        if self.global_window is not None:
            wait = self.global_window.take(now)
            if wait is not None:
                return ('global', _ms_up(wait)), {'X-RateLimit-Global': 'true'}
        limit = self.limit_of(method, route)
        if limit is None:
            return None, {}
        major = next((str(match[k]) for k in MAJOR_PARAMETERS if k in match), '')
        key = (method, route, major)
        window = self.buckets.get(key)
        if window is None or (window.limit, window.per) != (int(limit[0]), float(limit[1])):
            window = self.buckets[key] = Window(*limit)
        wait = window.take(now)
        after = _ms_up(window.resets - now)
        headers = {'X-RateLimit-Limit': str(window.limit), 'X-RateLimit-Remaining': str(window.limit - window.count),
                   'X-RateLimit-Reset': f'{time.time() + after:.3f}', 'X-RateLimit-Reset-After': f'{after:.3f}',
                   'X-RateLimit-Bucket': bucket_hash(method, route)}
        if wait is not None:
            headers['X-RateLimit-Remaining'] = '0'
            return ('user', _ms_up(wait)), headers
        return None, headers

    @staticmethod
    def refusal_headers(scope: str, retry_after: float) -> Dict[str, Any]:
        # Discord answers through its proxy; discord.py takes a 429 without `Via` for a ban by
        # the proxy in front and raises at once instead of waiting.
        return {'Retry-After': str(max(1, math.ceil(retry_after))), 'X-RateLimit-Scope': scope, 'Via': '1.1 google'}
