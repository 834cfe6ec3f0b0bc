"""Acting as a user: what a person (or an attacker) does in the Discord client.

Users act without permission checks: the tests decide who may do what. Each change goes
through the same state methods as the bot's REST calls, so it is audit-logged and
dispatched to the bot exactly like the bot's own changes.
"""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Union

from .interactions import Interaction, text_inputs
from .model import iso, perm_value, png_bytes, snowflake
from .state import CHANNEL_TYPES, Guild

if TYPE_CHECKING:
    from .core import Emulator, SentMessage

Id = Union[int, str]


class Actor:
    def __init__(self, emu: 'Emulator', user_id: int, guild: Optional[Id] = None):
        self.emu = emu
        self.world = emu.world
        self.id = user_id
        self._guild = guild

    def in_guild(self, guild: Id) -> 'Actor':
        return Actor(self.emu, self.id, guild)

    def _g(self, guild: Optional[Id] = None) -> Guild:
        gid = guild if guild is not None else self._guild
        if gid is None:
            if len(self.world.guilds) != 1:
                raise ValueError('several guilds: pass guild= or use as_user(...).in_guild(id)')
            return next(iter(self.world.guilds.values()))
        return self.world.guild(getattr(gid, 'id', gid))

    def _ch_guild(self, channel: Id) -> Guild:
        g, _ = self.world.channel(channel)
        return g

    # --- channels ------------------------------------------------------------------------
    async def create_channel(self, name: str, type: Union[str, int] = 'text', guild: Optional[Id] = None, reason=None, **fields) -> Dict[str, Any]:
        ctype = CHANNEL_TYPES[type] if isinstance(type, str) else type
        return self.world.create_channel(self._g(guild), self.id, dict(fields, name=name, type=ctype), reason)

    async def edit_channel(self, channel: Id, reason=None, **fields) -> Dict[str, Any]:
        return self.world.edit_channel(self._ch_guild(channel), self.id, channel, fields, reason)

    async def delete_channel(self, channel: Id, reason=None) -> Dict[str, Any]:
        return self.world.delete_channel(self._ch_guild(channel), self.id, channel, reason)

    async def set_overwrite(self, channel: Id, target: Id, allow: Any = 0, deny: Any = 0, type: Optional[int] = None, reason=None) -> None:
        g = self._ch_guild(channel)
        otype = type if type is not None else (0 if int(target) in g.roles else 1)
        self.world.set_overwrite(g, self.id, channel, target, otype, perm_value(allow), perm_value(deny), reason)

    async def delete_overwrite(self, channel: Id, target: Id, reason=None) -> None:
        self.world.delete_overwrite(self._ch_guild(channel), self.id, channel, target, reason)

    # --- roles ---------------------------------------------------------------------------
    async def create_role(self, name: str, permissions: Any = 0, guild: Optional[Id] = None, reason=None, **fields) -> Dict[str, Any]:
        return self.world.create_role(self._g(guild), self.id, dict(fields, name=name, permissions=perm_value(permissions)), reason)

    async def edit_role(self, role: Id, guild: Optional[Id] = None, reason=None, **fields) -> Dict[str, Any]:
        if 'permissions' in fields:
            fields['permissions'] = perm_value(fields['permissions'])
        return self.world.edit_role(self._g(guild), self.id, role, fields, reason)

    async def delete_role(self, role: Id, guild: Optional[Id] = None, reason=None) -> None:
        self.world.delete_role(self._g(guild), self.id, role, reason)

    async def move_role(self, role: Id, position: int, guild: Optional[Id] = None, reason=None) -> None:
        self.world.move_roles(self._g(guild), self.id, [{'id': role, 'position': position}], reason)

    # --- members -------------------------------------------------------------------------
    async def ban(self, user: Id, guild: Optional[Id] = None, reason=None, delete_message_seconds: int = 0) -> None:
        self.world.ban(self._g(guild), self.id, user, reason, delete_message_seconds)

    async def bulk_ban(self, users: Iterable[Id], guild: Optional[Id] = None, reason=None,
                       delete_message_seconds: int = 0) -> None:
        """Ban many users with one request: each ban has its own audit-log entry and event."""
        g = self._g(guild)
        for user in users:
            self.world.ban(g, self.id, user, reason, delete_message_seconds)

    async def unban(self, user: Id, guild: Optional[Id] = None, reason=None) -> None:
        self.world.unban(self._g(guild), self.id, user, reason)

    async def kick(self, user: Id, guild: Optional[Id] = None, reason=None) -> None:
        self.world.remove_member(self._g(guild), self.id, user, reason)

    async def add_role(self, user: Id, role: Id, guild: Optional[Id] = None, reason=None) -> None:
        self.world.member_role(self._g(guild), self.id, user, role, True, reason)

    async def remove_role(self, user: Id, role: Id, guild: Optional[Id] = None, reason=None) -> None:
        self.world.member_role(self._g(guild), self.id, user, role, False, reason)

    async def set_nick(self, user: Id, nick: Optional[str], guild: Optional[Id] = None, reason=None) -> None:
        await self.edit_member(user, guild, reason, nick=nick)

    async def timeout(self, user: Id, seconds: Optional[float], guild: Optional[Id] = None, reason=None) -> None:
        await self.edit_member(user, guild, reason, timeout=seconds)

    async def edit_member(self, user: Id, guild: Optional[Id] = None, reason=None, **fields: Any) -> None:
        """One edit of a member: `nick`, and `timeout` (seconds from now; None or 0 lifts it).
        What one edit changes is one audit-log entry with a change for each field."""
        if 'timeout' in fields:
            seconds = fields.pop('timeout')
            fields['communication_disabled_until'] = iso(time.time() + seconds) if seconds else None
        self.world.edit_member(self._g(guild), self.id, user, fields, reason)

    async def add_bot(self, name: str, guild: Optional[Id] = None, permissions: Any = 0, bot_id: Optional[int] = None) -> int:
        """Invite a bot account, a new one or the existing `bot_id` again: the member join, its
        bot_add entry and its integration."""
        g = self._g(guild)
        bot_id = bot_id or int(self.world.create_user(name, bot=True)['id'])
        self.world.add_member(g, bot_id, actor=self.id)
        self.world.create_integration(g, self.id, name, 'discord', bot_id)
        return bot_id

    async def join(self, guild: Optional[Id] = None) -> None:
        self.world.add_member(self._g(guild), self.id)

    async def leave(self, guild: Optional[Id] = None) -> None:
        self.world.remove_member(self._g(guild), None, self.id, kick=False)

    # --- guild ---------------------------------------------------------------------------
    async def edit_guild(self, guild: Optional[Id] = None, reason=None, **fields) -> None:
        self.world.edit_guild(self._g(guild), self.id, fields, reason)

    async def rename_guild(self, name: str, guild: Optional[Id] = None, reason=None) -> None:
        await self.edit_guild(guild, reason, name=name)

    async def set_guild_icon(self, seed: Optional[str] = None, guild: Optional[Id] = None, reason=None) -> str:
        g = self._g(guild)
        h = self.world.store_asset(seed or f'icon-{snowflake()}')
        self.world.edit_guild(g, self.id, {'icon': h}, reason)
        return h

    # --- webhooks, invites, integrations, expressions ------------------------------------
    async def create_webhook(self, channel: Id, name: str = 'Spidey Bot', reason=None) -> Dict[str, Any]:
        return self.world.create_webhook(self._ch_guild(channel), self.id, channel, name, reason)

    async def delete_webhook(self, webhook: Id, reason=None) -> None:
        g, _ = self.world.find_webhook(webhook)
        self.world.delete_webhook(g, self.id, webhook, reason)

    async def create_invite(self, channel: Id, max_age: int = 86400, max_uses: int = 0, reason=None) -> Dict[str, Any]:
        return self.world.create_invite(self._ch_guild(channel), self.id, channel, max_age, max_uses, reason=reason)

    async def delete_invite(self, code: str, guild: Optional[Id] = None, reason=None) -> None:
        self.world.delete_invite(self._g(guild), self.id, code, reason)

    async def create_integration(self, name: str, type: str = 'twitch', guild: Optional[Id] = None) -> Dict[str, Any]:
        return self.world.create_integration(self._g(guild), self.id, name, type)

    async def update_integration(self, integration: Id, guild: Optional[Id] = None, reason=None, **changes: Any) -> Dict[str, Any]:
        return self.world.update_integration(self._g(guild), self.id, integration, reason, **changes)

    async def delete_integration(self, integration: Id, guild: Optional[Id] = None, reason=None) -> None:
        self.world.delete_integration(self._g(guild), self.id, integration, reason)

    async def create_emoji(self, name: str, guild: Optional[Id] = None) -> Dict[str, Any]:
        return self.world.create_emoji(self._g(guild), self.id, name, png_bytes(name))

    async def delete_emoji(self, emoji: Id, guild: Optional[Id] = None) -> None:
        self.world.delete_emoji(self._g(guild), self.id, emoji)

    async def create_sticker(self, name: str, guild: Optional[Id] = None) -> Dict[str, Any]:
        return self.world.create_sticker(self._g(guild), self.id, name, name, '', png_bytes(name))

    async def delete_sticker(self, sticker: Id, guild: Optional[Id] = None) -> None:
        self.world.delete_sticker(self._g(guild), self.id, sticker)

    # --- messages ------------------------------------------------------------------------
    async def send_message(self, channel: Id, content: str = '', embeds: Optional[List[Dict[str, Any]]] = None,
                           reply_to: Optional[Id] = None, mention_everyone: Optional[bool] = None) -> Dict[str, Any]:
        body: Dict[str, Any] = {'content': content, 'embeds': embeds or []}
        if reply_to is not None:
            body['message_reference'] = {'message_id': reply_to, 'channel_id': channel}
        if mention_everyone is not None:
            body['mention_everyone'] = mention_everyone
        return self.world.create_message(channel, self.id, body)

    async def command(self, channel: Id, text: str) -> Dict[str, Any]:
        """Type a prefix command, e.g. `await admin.command(ch, '.antinuke enable')`."""
        return await self.send_message(channel, text)

    async def send_dm_to_bot(self, content: str) -> Dict[str, Any]:
        ch = self.world.open_dm(self.id)
        return self.world.create_message(ch['id'], self.id, {'content': content})

    async def webhook_message(self, webhook: Id, content: str = '', username: Optional[str] = None) -> Dict[str, Any]:
        _, wh = self.world.find_webhook(webhook)
        return self.world.create_message(wh['channel_id'], self.id, {'content': content, 'username': username}, webhook=wh)

    async def delete_message(self, channel: Id, message: Id, reason=None) -> None:
        self.world.delete_message(self.id, channel, message, reason)

    # --- interactions --------------------------------------------------------------------
    async def press_button(self, message: Union[Id, 'SentMessage', Dict[str, Any]], custom_id: Optional[str] = None,
                           label: Optional[str] = None) -> Interaction:
        """Press a button of a message the bot sent, found by custom_id or label."""
        msg = self._message(message)
        button = None
        for row in msg.get('components') or []:
            for comp in row.get('components', []) if row.get('type') == 1 else [row]:
                if comp.get('type') == 2 and (comp.get('custom_id') == custom_id or (label is not None and comp.get('label') == label)):
                    button = comp
        if button is None:
            raise LookupError(f'no button {custom_id or label!r} on message {msg["id"]}')
        return self.emu.interactions.create(3, self.id, msg['channel_id'],
                                            {'custom_id': button['custom_id'], 'component_type': 2}, message=msg)

    async def submit_modal(self, values: Union[Dict[str, str], List[str]], interaction: Optional[Interaction] = None) -> Interaction:
        """Fill in the dialog the bot showed this user last (or the one `interaction` answered
        with); values by custom_id or label, or a list in order."""
        if interaction is None:
            shown = [it for it in self.emu.interactions.by_id.values() if it.user_id == self.id and it.modal is not None]
            if not shown:
                raise LookupError('the bot showed this user no modal')
            interaction = shown[-1]
        modal = interaction.modal
        rows = []
        for i, ti in enumerate(text_inputs(modal.get('components', []))):
            if isinstance(values, list):
                value = values[i] if i < len(values) else ''
            else:
                value = values.get(ti['custom_id'], values.get(ti.get('label') or '', ''))
            rows.append({'type': 1, 'components': [{'type': 4, 'custom_id': ti['custom_id'], 'value': value}]})
        return self.emu.interactions.create(5, self.id, interaction.channel_id,
                                            {'custom_id': modal['custom_id'], 'components': rows}, message=interaction.message)

    def _message(self, message: Any) -> Dict[str, Any]:
        mid = getattr(message, 'message_id', None) or (message.get('id') if isinstance(message, dict) else message)
        for sent in reversed(self.emu.sent_messages):
            if sent.message_id == int(mid):
                try:
                    return self.world.find_message(sent.channel_id, mid)
                except Exception:
                    return sent.raw
        for g in self.world.guilds.values():
            for msgs in g.messages.values():
                for m in msgs:
                    if m['id'] == str(mid):
                        return m
        raise LookupError(f'unknown message {mid}')
