"""The shared Redis client of the host process.

``get_redis_client()`` hands out one ``redis.asyncio`` client built from the
``QM_ANTINUKE_REDIS_URL`` setting (for example ``redis://127.0.0.1:6379/0``), or None when
the setting is absent or empty. Values come back as raw bytes.
"""

import os

_client = None
_client_url = None


def get_redis_client():
    global _client, _client_url
    url = os.environ.get("QM_ANTINUKE_REDIS_URL", "")
    if not url:
        return None
    if _client is None or _client_url != url:
        import redis.asyncio as redis_asyncio

        _client = redis_asyncio.Redis.from_url(url, decode_responses=False)
        _client_url = url
    return _client
