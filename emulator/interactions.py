"""Interactions: button presses and modal submits sent to the bot, and the routes it answers with."""

from __future__ import annotations

import copy
import secrets
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Optional

from aiohttp import web

from .model import snowflake, user_payload
from .rest import check_message
from .state import ApiError, not_found

if TYPE_CHECKING:
    from .core import Emulator
    from .rest import Ctx

EPHEMERAL = 64


@dataclass
class Interaction:
    id: int
    token: str
    type: int
    user_id: int
    guild_id: Optional[int]
    channel_id: int
    message: Optional[Dict[str, Any]]
    data: Dict[str, Any]
    response_type: Optional[int] = None
    original: Optional[Dict[str, Any]] = None
    modal: Optional[Dict[str, Any]] = None
    followups: List[Dict[str, Any]] = field(default_factory=list)

    @property
    def acknowledged(self) -> bool:
        return self.response_type is not None


def text_inputs(components: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """The text inputs of a modal, in order, whether wrapped in action rows or labels."""
    out = []
    for comp in components or []:
        if comp.get('type') == 1:
            out.extend(text_inputs(comp.get('components', [])))
        elif comp.get('type') == 18:
            inner = dict(comp['component'])
            inner.setdefault('label', comp.get('label'))
            out.extend(text_inputs([inner]))
        elif comp.get('type') == 4:
            out.append(comp)
    return out


class Interactions:
    def __init__(self, emu: 'Emulator'):
        self.emu = emu
        self.by_id: Dict[int, Interaction] = {}
        self.by_token: Dict[str, Interaction] = {}

    def create(self, itype: int, user_id: int, channel_id: Any, data: Dict[str, Any],
               message: Optional[Dict[str, Any]] = None) -> Interaction:
        world = self.emu.world
        g, ch = world.channel(channel_id)
        it = Interaction(id=snowflake(), token='aW50ZXJhY3Rpb24' + secrets.token_urlsafe(32), type=itype,
                         user_id=user_id, guild_id=g.id if g else None, channel_id=int(ch['id']),
                         message=message, data=data)
        self.by_id[it.id] = it
        self.by_token[it.token] = it
        payload = {
            'id': str(it.id), 'application_id': str(world.bot_id), 'type': itype, 'data': data,
            'channel_id': ch['id'], 'channel': {k: copy.deepcopy(v) for k, v in ch.items() if k != 'recipients'},
            'token': it.token, 'version': 1, 'locale': 'en-US', 'entitlements': [],
            'authorizing_integration_owners': {'0': str(g.id)} if g else {'1': str(user_id)},
            'context': 0 if g else 1, 'attachment_size_limit': 10 * 1024 * 1024,
        }
        if g is not None:
            payload['guild_id'] = str(g.id)
            payload['guild_locale'] = 'en-US'
            payload['guild'] = {'id': str(g.id), 'locale': 'en-US', 'features': g.data['features']}
            from .rest import channel_permissions
            member = g.member_payload(user_id, world.users)
            member['permissions'] = str(channel_permissions(g, user_id, ch))
            payload['member'] = member
            payload['app_permissions'] = str(channel_permissions(g, world.bot_id, ch))
        else:
            payload['user'] = user_payload(world.users[user_id])
        if message is not None:
            payload['message'] = copy.deepcopy(message)
        world.dispatch('INTERACTION_CREATE', payload)
        return it

    def _get(self, c: 'Ctx', key: str) -> Interaction:
        it = self.by_token.get(c.m.get('token', ''))
        if it is None or (key == 'interaction_id' and str(it.id) != c.m['interaction_id']):
            raise not_found('interaction')
        return it

    def _make_message(self, it: Interaction, data: Dict[str, Any], c: 'Ctx') -> Dict[str, Any]:
        from .rest import _attachments
        world = self.emu.world
        ephemeral = bool(int(data.get('flags') or 0) & EPHEMERAL)
        body = dict(data, attachments_out=_attachments(c))
        extra = {'interaction_metadata': {'id': str(it.id), 'type': it.type, 'user': user_payload(world.users[it.user_id]),
                                          'authorizing_integration_owners': {}}}
        # Ephemeral messages are seen only by the presser: not stored in the channel, no MESSAGE_CREATE.
        return world.create_message(it.channel_id, world.bot_id, body, extra=extra, store=not ephemeral)

    async def callback(self, c: 'Ctx'):
        it = self._get(c, 'interaction_id')
        if it.acknowledged:
            raise ApiError(400, 40060, 'Interaction has already been acknowledged.')
        rtype = int(c.json.get('type', 0))
        data = c.json.get('data') or {}
        if rtype in (4, 7):
            check_message(data)
        it.response_type = rtype
        resource: Dict[str, Any] = {'type': rtype}
        info = {'id': str(it.id), 'type': it.type}
        if rtype == 4:
            it.original = self._make_message(it, data, c)
            self.emu._record_sent('interaction', it.original, interaction_id=it.id)
            resource['message'] = copy.deepcopy(it.original)
            info.update(response_message_id=it.original['id'], response_message_loading=False,
                        response_message_ephemeral=bool(it.original['flags'] & EPHEMERAL))
        elif rtype == 5:
            it.original = self._make_message(it, {'content': '', 'flags': (int(data.get('flags') or 0)) | 128}, c)
            resource['message'] = copy.deepcopy(it.original)
            info.update(response_message_id=it.original['id'], response_message_loading=True,
                        response_message_ephemeral=bool(it.original['flags'] & EPHEMERAL))
        elif rtype == 7 and it.message is not None:
            msg = self.emu.world.edit_message(it.channel_id, it.message['id'], data)
            it.original = msg
            self.emu._record_sent('update', msg, interaction_id=it.id)
            resource['message'] = copy.deepcopy(msg)
        elif rtype == 9:
            it.modal = copy.deepcopy(data)
        return {'interaction': info, 'resource': resource}

    async def followup(self, c: 'Ctx'):
        it = self._get(c, 'token')
        if not it.acknowledged:
            raise not_found('webhook')
        check_message(c.json)
        msg = self._make_message(it, c.json, c)
        it.followups.append(msg)
        self.emu._record_sent('followup', msg, interaction_id=it.id)
        return copy.deepcopy(msg)

    def _target(self, it: Interaction, mid: str) -> Dict[str, Any]:
        if mid == '@original':
            if it.original is None:
                raise not_found('message')
            return it.original
        for m in it.followups:
            if m['id'] == mid:
                return m
        raise not_found('message')

    async def message_route(self, c: 'Ctx', method: str):
        if c.m['webhook_id'] != str(self.emu.world.bot_id):
            return await self._webhook_message(c, method)
        it = self._get(c, 'token')
        msg = self._target(it, c.m['message_id'])
        if method == 'GET':
            return copy.deepcopy(msg)
        if method == 'DELETE':
            if not msg['flags'] & EPHEMERAL:
                self.emu.world.delete_message(self.emu.world.bot_id, it.channel_id, msg['id'])
            return web.Response(status=204)
        check_message(c.json)
        for k in ('content', 'embeds', 'components'):
            if k in c.json and c.json[k] is not None:
                msg[k] = c.json[k]
        msg['flags'] = int(msg['flags']) & ~128
        msg['edited_timestamp'] = msg['timestamp']
        self.emu._record_sent('edit', msg, interaction_id=it.id)
        if not msg['flags'] & EPHEMERAL:
            self.emu.world.dispatch('MESSAGE_UPDATE', copy.deepcopy(msg))
        return copy.deepcopy(msg)

    async def _webhook_message(self, c: 'Ctx', method: str):
        from .rest import _token_webhook
        g, wh = _token_webhook(c)
        world = self.emu.world
        msg = world.find_message(wh['channel_id'], c.m['message_id'])
        if method == 'GET':
            return copy.deepcopy(msg)
        if method == 'DELETE':
            world.delete_message(world.bot_id, wh['channel_id'], msg['id'])
            return web.Response(status=204)
        check_message(c.json)
        return copy.deepcopy(world.edit_message(wh['channel_id'], msg['id'], c.json))
