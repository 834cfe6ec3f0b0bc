"""A plain-Python rendering of the extension's hot paths, for the benchmarks only.

It is written from the extension's behaviour as it stood when the benchmarks were first
written, and is kept as it is so that every later figure is measured against the same
baseline. Nothing imports it but the benchmarks; it is not part of the package.

What it covers, over its own state:
  on_message                   the message listener with the detached snapshot task
  _cache_message_background    the snapshot of one message into the channel's list
  _check_message_similarity    the similarity of an author's recent texts
  record_action                stamping an action and the threshold tests
  on_guild_channel_delete      the channel-deletion monitor up to and including the
                               punishment request (the executor's steps before the ban call)
  clear_old_actions            one pruning pass over both histories

Mention-spam punishment stops at the hand-over (`ping_punishments` records it), and the
punishment executor stops after the ban or kick request: what follows either is not
measured by the benchmarks.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections import Counter
from typing import Any, Dict, List, Optional

import discord

log = logging.getLogger('qm_antinuke')

DEFAULT_THRESHOLDS = {
    'channel_create': 3, 'channel_delete': 3, 'role_create': 3, 'role_delete': 3, 'ban': 4, 'kick': 4,
    'bot_add': 1, 'webhook_create': 3, 'permissions_update': 3, 'dangerous_permissions': 2,
    'mass_mentions': 5, 'everyone_ping': 2, 'multiple_actions': 5, 'server_name_change': 2,
    'nickname_change': 3, 'admin_grant': 2, 'mass_timeout': 3, 'invite_create': 5,
}


class Config:
    """One guild's settings as the stored map gives them (absent keys take the stored defaults)."""

    def __init__(self, **fields: Any) -> None:
        self.enabled = False
        self.log_channel_id = None
        self.quarantine_role_id = None
        self.whitelist: List[int] = []
        self.punishment = 'quarantine'
        self.backup_interval = 24
        self.backups_enabled = True
        self.thresholds = dict(DEFAULT_THRESHOLDS)
        self.monitor_bots = True
        self.monitor_webhooks = True
        self.monitor_integrations = True
        self.monitor_mentions = True
        self.auto_recover = True
        self.notify_staff = True
        for key, value in fields.items():
            setattr(self, key, value)


class ReferenceAntiNuke:
    def __init__(self, bot: Any, configs: Dict[int, Config]) -> None:
        self.bot = bot
        self.guild_configs = configs
        self.APP_ID = bot.user.id if bot.user else None
        self.recent_actions: Dict[int, Dict[int, Dict[str, Any]]] = {}
        self.recent_message_contents: Dict[int, Dict[int, List[Dict[str, Any]]]] = {}
        self.message_cache: Dict[int, List[Dict[str, Any]]] = {}
        self.message_cache_locks: Dict[int, asyncio.Lock] = {}
        self._active_punishments: set = set()
        self._snapshot_tasks: set = set()
        self.ping_punishments: List[tuple] = []

    def get_guild_config(self, guild_id: int) -> Config:
        config = self.guild_configs.get(guild_id)
        if config is None:
            config = self.guild_configs[guild_id] = Config()
        return config

    # ---- detection core ------------------------------------------------------------------

    async def is_authorized(self, member: Any) -> bool:
        if not isinstance(member, discord.Member):
            return False
        config = self.get_guild_config(member.guild.id)
        if not config.enabled:
            return True
        if member.id == self.bot.user.id or member.id == self.APP_ID:
            return True
        if member.id in config.whitelist:
            return True
        return member.id == member.guild.owner_id

    async def _resolve_member(self, guild: Any, user: Any) -> Any:
        if isinstance(user, discord.Member):
            return user
        if guild is None:
            return None
        try:
            member = guild.get_member(user.id)
            if member is not None:
                return member
            return await guild.fetch_member(user.id)
        except Exception:
            return None

    async def record_action(self, guild_id: int, user_id: int, action_type: str) -> bool:
        config = self.get_guild_config(guild_id)
        if not config.enabled:
            return False
        users = self.recent_actions.setdefault(guild_id, {})
        actions_data = users.setdefault(user_id, {})
        times = actions_data.setdefault(action_type, [])
        current_time = time.time()
        times.append(current_time)
        cutoff_time = current_time - 3600
        recent_count = sum(1 for t in times if t > cutoff_time)
        thresholds = config.thresholds
        if action_type in thresholds and recent_count >= thresholds[action_type]:
            log.warning(f'AntiNuke: User {user_id} in guild {guild_id} exceeded {action_type} threshold '
                        f'({recent_count}/{thresholds[action_type]})')
            return True
        total_actions = 0
        for value in actions_data.values():
            if isinstance(value, list):
                total_actions += sum(1 for t in value if t > cutoff_time)
        limit = thresholds.get('multiple_actions', 8)
        if total_actions >= limit:
            log.warning(f'AntiNuke: User {user_id} in guild {guild_id} exceeded combined actions threshold '
                        f'({total_actions}/{limit})')
            return True
        return False

    # ---- channel-deletion monitor, up to the punishment request ---------------------------

    async def on_guild_channel_delete(self, channel: Any) -> None:
        if not isinstance(channel.guild, discord.Guild):
            return
        guild = channel.guild
        config = self.get_guild_config(guild.id)
        if not config.enabled:
            return
        try:
            async for entry in guild.audit_logs(limit=1, action=discord.AuditLogAction.channel_delete):
                if entry.user.id == self.bot.user.id:
                    return
                member = await self._resolve_member(guild, entry.user)
                if member is not None and await self.is_authorized(member):
                    return
                if await self.record_action(guild.id, entry.user.id, 'channel_delete'):
                    if member is None:
                        log.warning('AntiNuke: Could not resolve audit log user to Member for channel_delete; '
                                    'skipping punishment')
                    else:
                        await self.apply_punishment(guild, member)
        except discord.Forbidden:
            log.warning(f'Missing permissions to check audit logs in guild {guild.id}')
        except Exception as e:
            log.error(f'Error in channel delete monitoring: {e}')

    async def apply_punishment(self, guild: Any, member: Any) -> bool:
        """The executor's steps up to the ban or kick request, then the request itself."""
        config = self.get_guild_config(guild.id)
        key = f'{guild.id}_{member.id}_punishment'
        if key in self._active_punishments:
            log.info(f'AntiNuke: Punishment already in progress for user {member.id} in guild {guild.id}')
            return True
        self._active_punishments.add(key)
        try:
            if member.top_role >= guild.me.top_role and member.id != guild.owner_id:
                log.error(f"AntiNuke: Cannot manage user {member.id} - their role is higher than bot's role")
                return False
            embed = discord.Embed(title='<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered',
                                  description=f'Suspicious activity detected from {member.mention} ({member.id})',
                                  color=discord.Color.red(), timestamp=discord.utils.utcnow())
            entry = self.recent_actions.get(guild.id, {}).get(member.id)
            if entry:
                cutoff = time.time() - 3600
                lines = []
                for k, v in entry.items():
                    if isinstance(v, list):
                        n = sum(1 for t in v if t > cutoff)
                        if n:
                            lines.append(f"\u2022 {k.replace('_', ' ').title()}: {n} actions")
                if lines:
                    embed.add_field(name='Detected Actions (Last Hour)', value='\n'.join(lines), inline=False)
            reason = 'AntiNuke: Suspicious administrative actions detected'
            if config.punishment == 'ban':
                await guild.ban(member, reason=reason, delete_message_seconds=0)
            elif config.punishment == 'kick':
                await member.kick(reason=reason)
            return True
        finally:
            self._active_punishments.discard(key)

    # ---- message monitor ---------------------------------------------------------------------

    def _check_message_similarity(self, guild_id: int, user_id: int) -> float:
        records = self.recent_message_contents.get(guild_id, {}).get(user_id)
        if not records or len(records) < 2:
            return 0.0
        content_count: Counter = Counter()
        for record in records:
            if record.get('is_reply', False):
                continue
            content_count[record['content'].lower()] += 1
        if not content_count:
            return 0.0
        valid = sum(1 for r in records if not r.get('is_reply', False))
        return content_count.most_common(1)[0][1] / valid if valid else 0.0

    async def on_message(self, message: Any) -> None:
        if message.author.id == self.bot.user.id:
            return
        if message.guild is None:
            return
        config = self.get_guild_config(message.guild.id)
        if not config.enabled:
            return
        if config.backups_enabled and isinstance(message.channel, discord.TextChannel):
            task = asyncio.create_task(self._cache_message_background(message))
            self._snapshot_tasks.add(task)
            task.add_done_callback(self._snapshot_tasks.discard)
        if not config.monitor_mentions:
            return

        is_bot = message.author.bot
        is_webhook = message.webhook_id is not None
        is_automated = is_bot or is_webhook
        is_reply = message.reference is not None
        guild_id = message.guild.id
        user_id = message.author.id

        authors = self.recent_message_contents.setdefault(guild_id, {})
        records = authors.setdefault(user_id, [])
        if message.content:
            records.append({
                'content': message.content[:100], 'timestamp': time.time(), 'channel_id': message.channel.id,
                'is_reply': is_reply, 'is_bot': is_bot, 'is_webhook': is_webhook,
            })
            if len(records) > 10:
                records.pop(0)

        if is_reply and not is_automated:
            users = len(message.mentions)
            mention_count = (users - 1 if users >= 2 else 0) + len(message.role_mentions)
        else:
            mention_count = len(message.mentions) + len(message.role_mentions)
        contains_everyone = message.mention_everyone
        total_mentions = mention_count + (5 if contains_everyone else 0)
        if total_mentions == 0 and not is_automated:
            return

        channel_id = message.channel.id
        entry = self.recent_actions.setdefault(guild_id, {}).setdefault(user_id, {})
        for key in ('mentions', 'everyone_pings', 'channels_pinged', 'reply_mentions'):
            if key not in entry:
                entry[key] = []
        if 'bot_status' not in entry:
            entry['bot_status'] = {'is_bot': is_bot, 'is_webhook': is_webhook}
        label = 'Bot' if is_bot else 'Webhook' if is_webhook else 'User'
        if is_reply:
            entry['reply_mentions'].append(time.time())
        if contains_everyone:
            now = time.time()
            entry['everyone_pings'].append(now)
            limit = 1 if is_automated else config.thresholds.get('everyone_ping', 2)
            recent_everyone = [t for t in entry['everyone_pings'] if now - t < 120]
            if len(recent_everyone) >= limit:
                log.warning(f'AntiNuke: {label} {user_id} in guild {guild_id} exceeded @everyone ping threshold '
                            f'({len(recent_everyone)}/{limit})')
                if not await self.is_authorized(message.author):
                    await self._handle_ping_punishment(message.guild, message.author,
                                                       'mass @everyone/@here pings', is_webhook)
                    return
        if mention_count == 0:
            return

        entry['mentions'].append(time.time())
        entry.setdefault('channel_ids', set()).add(channel_id)
        entry['channels_pinged'].append(time.time())

        recent_window = 30 if is_automated else 120
        current_time = time.time()
        recent_mentions = [t for t in entry['mentions'] if current_time - t < recent_window]
        recent_channels = [t for t in entry['channels_pinged'] if current_time - t < recent_window]
        reply_adjustment = 0
        reply_percentage = 0.0
        if not is_automated:
            recent_replies = [t for t in entry['reply_mentions'] if current_time - t < recent_window]
            reply_percentage = len(recent_replies) / len(recent_mentions) if recent_mentions else 0
            reply_adjustment = min(int(reply_percentage * 10), 5)
        unique_channels = len(entry['channel_ids'])
        similarity = self._check_message_similarity(guild_id, user_id)

        mass = config.thresholds.get('mass_mentions', 5)
        mentions_threshold = max(mass // 2, 2) if is_automated else mass
        channels_threshold = 2 if is_automated else 3
        is_raid = False
        confidence = 0
        reasons = []
        if len(recent_channels) >= channels_threshold and unique_channels >= channels_threshold:
            is_raid = True
            confidence += 4
            reasons.append(f'pings in {unique_channels} different channels')
            log.warning(f'AntiNuke: {label} {user_id} pinging across {unique_channels} channels in guild {guild_id}')
        if len(recent_mentions) >= mentions_threshold:
            is_raid = True
            confidence += 3
            reasons.append(f'{len(recent_mentions)} total mentions')
            log.warning(f'AntiNuke: {label} {user_id} made {len(recent_mentions)} mentions in guild {guild_id}')
        if mention_count >= mentions_threshold:
            is_raid = True
            confidence += 2
            reasons.append(f'{mention_count} mentions in a single message')
            log.warning(f'AntiNuke: {label} {user_id} mentioned {mention_count} users/roles in a single message '
                        f'in guild {guild_id}')
        if similarity > 0.8 and len(records) >= 3:
            is_raid = True
            confidence += 3
            reasons.append('identical/similar messages')
            log.warning(f'AntiNuke: {label} {user_id} sending similar messages with pings ({similarity:.2f} similarity)')
        if is_webhook:
            confidence += 3
        elif is_bot:
            confidence += 2
        if not is_automated:
            confidence = max(0, confidence - reply_adjustment)
            if reply_adjustment > 0:
                log.info(f'AntiNuke: Reducing raid confidence by {reply_adjustment} due to '
                         f'{int(reply_percentage * 100)}% of messages being replies')
        if not is_raid:
            return
        if await self.is_authorized(message.author):
            return
        kind = 'webhook' if is_webhook else 'bot' if is_bot else 'user'
        if confidence >= (3 if is_automated else 6):
            await self._handle_ping_punishment(message.guild, message.author,
                                               f'suspected {kind} raid: {", ".join(reasons)}', is_webhook)
            return
        if confidence >= 3 and not is_automated:
            log.info(f'AntiNuke: Monitoring user {user_id} in guild {guild_id} for suspicious pings '
                     f'(confidence: {confidence}/10)')

    async def _handle_ping_punishment(self, guild: Any, member: Any, reason: str, is_webhook: bool = False) -> None:
        self.ping_punishments.append((guild.id, member.id, reason, is_webhook))

    async def _cache_message_background(self, message: Any) -> None:
        channel_id = message.channel.id
        lock = self.message_cache_locks.get(channel_id)
        if lock is None:
            lock = self.message_cache_locks[channel_id] = asyncio.Lock()
        async with lock:
            try:
                author = message.author
                snapshot = {
                    'id': message.id, 'author_id': author.id, 'author_name': author.display_name,
                    'author_avatar': str(author.display_avatar.url), 'content': message.content,
                    'timestamp': message.created_at.isoformat(),
                    'attachments': [a.url for a in message.attachments],
                    'embeds': [e.to_dict() for e in message.embeds], 'is_bot': author.bot,
                }
                current = self.message_cache.get(channel_id) or []
                kept = [snapshot]
                for old in current:
                    if len(kept) >= 3:
                        break
                    if isinstance(old, dict) and old.get('id') == snapshot['id']:
                        continue
                    kept.append(old)
                self.message_cache[channel_id] = kept
            except Exception as e:
                log.error(f'Error caching message for backup in channel {channel_id}: {e}')

    # ---- pruning -----------------------------------------------------------------------------

    async def clear_old_actions(self) -> None:
        cutoff_time = time.time() - 86400
        for guild_id in list(self.recent_actions.keys()):
            users = self.recent_actions[guild_id]
            for user_id in list(users.keys()):
                entry = users[user_id]
                for key in list(entry.keys()):
                    value = entry[key]
                    if isinstance(value, list):
                        value = entry[key] = [t for t in value if t > cutoff_time]
                    if key not in ('channel_ids', 'bot_status') and not value:
                        del entry[key]
                if not entry or all(k in ('channel_ids', 'bot_status') for k in entry):
                    del users[user_id]
            if not users:
                del self.recent_actions[guild_id]
        for guild_id in list(self.recent_message_contents.keys()):
            authors = self.recent_message_contents[guild_id]
            for author_id in list(authors.keys()):
                kept = [r for r in authors[author_id] if r['timestamp'] > cutoff_time]
                if kept:
                    authors[author_id] = kept
                else:
                    del authors[author_id]
            if not authors:
                del self.recent_message_contents[guild_id]


__all__ = ['Config', 'ReferenceAntiNuke', 'DEFAULT_THRESHOLDS']
