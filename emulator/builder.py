"""Building a guild from a short description.

    emu.build_guild({
        'name': 'Community',
        'owner': 'owner',
        'members': ['admin', 'mod', 'alice', {'name': 'helper', 'bot': True}],
        'everyone': ['view_channel', 'send_messages'],        # optional @everyone permissions
        'roles': [                                            # bottom to top: positions 1, 2, ...
            {'name': 'Member', 'members': ['alice']},
            {'name': 'Moderator', 'permissions': ['ban_members', 'manage_channels'], 'members': ['mod']},
            {'name': 'Guardian', 'permissions': 'administrator', 'members': ['@bot']},
            {'name': 'Admin', 'permissions': 'administrator', 'members': ['admin'], 'color': 0xFF0000},
        ],
        'channels': ['general', {'name': 'voice', 'type': 'voice'}, {'name': 'old', 'age': 365 * 86400},
                     {'name': 'Staff', 'type': 'category', 'channels': ['mod-chat', {'name': 'ann', 'type': 'news'}]}],
        'emojis': ['pog'], 'stickers': ['wave'],
        'webhooks': [{'channel': 'general', 'name': 'Hook', 'by': 'admin'}],
        'invites': [{'channel': 'general', 'by': 'alice'}],
        'integrations': [{'name': 'Helper', 'bot': 'helper'}],
        'messages': [{'channel': 'general', 'author': 'alice', 'content': 'hello'}],
        'icon': True,
        'premium_tier': 1,                 # boost level: sets the voice bitrate limit (0 to 3)
        'uncached': ['alice'],             # left out of GUILD_CREATE, as in large guilds
        'uncached_channels': ['secret'],   # left out of GUILD_CREATE: the bot never caches them
    })

Names are global to the emulator: the same name in two guilds is the same user. "@bot" is the
bot itself; the bot is always a member, and when no role names it, it gets a managed role of
its own at the top with administrator.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict

from .model import DEFAULT_EVERYONE, iso, perm_value, snowflake
from .state import CHANNEL_TYPES, Guild

if TYPE_CHECKING:
    from .core import Emulator


@dataclass
class BuiltGuild:
    id: int
    state: Guild
    users: Dict[str, int] = field(default_factory=dict)
    roles: Dict[str, int] = field(default_factory=dict)
    channels: Dict[str, int] = field(default_factory=dict)
    emojis: Dict[str, int] = field(default_factory=dict)
    stickers: Dict[str, int] = field(default_factory=dict)
    webhooks: Dict[str, int] = field(default_factory=dict)
    integrations: Dict[str, int] = field(default_factory=dict)

    def __getitem__(self, name: str) -> int:
        """Any named thing: user, role or channel id."""
        for table in (self.users, self.roles, self.channels, self.emojis, self.webhooks):
            if name in table:
                return table[name]
        raise KeyError(name)


def raid_spec(attackers: int = 20, channels_each: int = 5) -> Dict[str, Any]:
    """A guild raided by many accounts at once: members raider01, raider02, ... hold a Raider
    role (manage channels and roles, ban) below the bot's role, and each has `channels_each`
    channels of its own to delete ("raider01-1", ...). 'admin' holds administrator, also below
    the bot, so a punishment pinned on them would be carried out; #general and #mod-log
    belong to nobody."""
    raiders = [f'raider{i:02d}' for i in range(1, attackers + 1)]
    return {
        'name': 'Raided Community',
        'owner': 'owner',
        'members': ['admin', *raiders],
        'roles': [
            {'name': 'Raider', 'members': raiders, 'permissions': ['manage_channels', 'manage_roles', 'ban_members']},
            {'name': 'Admin', 'members': ['admin'], 'permissions': 'administrator'},
            {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
        ],
        'channels': ['general', 'mod-log', *(f'{r}-{n}' for r in raiders for n in range(1, channels_each + 1))],
    }


def user_id(emu: 'Emulator', name: str, bot: bool = False) -> int:
    if name == '@bot':
        return emu.bot_id
    names = emu.__dict__.setdefault('user_names', {})
    if name not in names:
        names[name] = int(emu.world.create_user(name, bot=bot)['id'])
    return names[name]


def build_guild(emu: 'Emulator', desc: Dict[str, Any]) -> BuiltGuild:
    world = emu.world
    owner = user_id(emu, desc.get('owner', 'owner'))
    gid = snowflake()
    g = Guild(gid, desc.get('name', 'Test Guild'), owner)
    g.data['features'] = list(desc.get('features', []))
    g.data['premium_tier'] = int(desc.get('premium_tier', 0))
    world.guilds[gid] = g
    bg = BuiltGuild(gid, g)
    bg.users['@bot'] = emu.bot_id
    bg.users[desc.get('owner', 'owner')] = owner

    world.new_role(g, '@everyone', desc.get('everyone', DEFAULT_EVERYONE), position=0, id=gid)
    bg.roles['@everyone'] = gid

    for m in desc.get('members', []):
        m = {'name': m} if isinstance(m, str) else m
        bg.users[m['name']] = user_id(emu, m['name'], bot=m.get('bot', False))
    roles = list(desc.get('roles', []))
    if not any('@bot' in r.get('members', []) for r in roles):
        bot_name = world.users[emu.bot_id]['username']
        roles.append({'name': bot_name, 'permissions': 'administrator', 'members': ['@bot'],
                      'managed': True, 'tags': {'bot_id': str(emu.bot_id)}})
    for uid in [owner, emu.bot_id, *bg.users.values()]:
        if uid not in g.members:
            world.add_member(g, uid, dispatch=False)
    for pos, r in enumerate(roles, start=1):
        extra = {k: r[k] for k in ('hoist', 'mentionable', 'managed', 'tags', 'unicode_emoji') if k in r}
        role = world.new_role(g, r['name'], r.get('permissions', 0), position=pos, color=r.get('color', 0), **extra)
        if r.get('icon'):
            role['icon'] = world.store_asset(f"role-{role['id']}")
        bg.roles[r['name']] = int(role['id'])
        for name in r.get('members', []):
            uid = bg.users.get(name) or user_id(emu, name)
            bg.users[name] = uid
            if uid not in g.members:
                world.add_member(g, uid, dispatch=False)
            g.members[uid]['roles'].append(role['id'])

    def add_channel(c, parent=None):
        c = {'name': c} if isinstance(c, str) else dict(c)
        children = c.pop('channels', [])
        ctype = c.pop('type', 'text')
        age = float(c.pop('age', 0))
        fields = {k: v for k, v in c.items() if k not in ('name', 'overwrites', 'parent')}
        ch = world._channel_defaults(g, CHANNEL_TYPES[ctype] if isinstance(ctype, str) else ctype)
        # A channel made `age` seconds ago has an id of that time: what its deletion's entry is
        # no older than.
        cid = snowflake(time.time() - age) if age else snowflake()
        ch.update(id=str(cid), name=c['name'], position=len([x for x in g.channels.values() if x['type'] == ch['type']]))
        ch.update(fields)
        if parent is not None:
            ch['parent_id'] = str(parent)
        if ch['type'] == 11:
            parent_id = bg.channels[c['parent']] if 'parent' in c else parent
            ch = {'id': str(cid), 'guild_id': str(gid), 'type': 11, 'name': c['name'], 'parent_id': str(parent_id),
                  'owner_id': str(owner), 'last_message_id': None, 'rate_limit_per_user': 0, 'message_count': 0,
                  'member_count': 1, 'flags': 0, 'permission_overwrites': [],
                  'thread_metadata': {'archived': False, 'auto_archive_duration': 1440,
                                      'archive_timestamp': iso(), 'locked': False}}
        g.channels[cid] = ch
        for target, (allow, deny) in (c.get('overwrites') or {}).items():
            tid = bg.roles.get(target) or bg.users.get(target) or user_id(emu, target)
            otype = 0 if target in bg.roles else 1
            ch['permission_overwrites'].append({'id': str(tid), 'type': otype, 'allow': str(perm_value(allow)),
                                                'deny': str(perm_value(deny))})
        bg.channels[c['name']] = cid
        for child in children:
            add_channel(child, cid)

    for c in desc.get('channels', ['general']):
        add_channel(c)
    if desc.get('system_channel') in bg.channels:
        g.data['system_channel_id'] = str(bg.channels[desc['system_channel']])
    if desc.get('icon'):
        g.data['icon'] = world.store_asset(f'icon-{gid}')

    for e in desc.get('emojis', []):
        e = {'name': e} if isinstance(e, str) else e
        eid = snowflake()
        world.assets[str(eid)] = world.assets[world.store_asset(f'emoji-{eid}')]
        g.emojis[eid] = {'id': str(eid), 'name': e['name'], 'roles': [], 'require_colons': True, 'managed': False,
                         'animated': False, 'available': True}
        bg.emojis[e['name']] = eid
    for s in desc.get('stickers', []):
        s = {'name': s} if isinstance(s, str) else s
        sid = snowflake()
        world.assets[str(sid)] = world.assets[world.store_asset(f'sticker-{sid}')]
        g.stickers[sid] = {'id': str(sid), 'name': s['name'], 'tags': s.get('tags', s['name']), 'type': 2,
                           'format_type': 1, 'description': s.get('description', ''), 'available': True,
                           'guild_id': str(gid)}
        bg.stickers[s['name']] = sid

    # Pre-existing webhooks, invites, integrations and messages: made quietly, as history.
    saved = world.dispatch
    world.dispatch = lambda t, d: None
    try:
        for w in desc.get('webhooks', []):
            wh = world.create_webhook(g, bg.users.get(w.get('by'), owner), bg.channels[w['channel']], w.get('name', 'Hook'))
            bg.webhooks[wh['name']] = int(wh['id'])
        for i in desc.get('invites', []):
            world.create_invite(g, bg.users.get(i.get('by'), owner), bg.channels[i['channel']])
        for integ in desc.get('integrations', []):
            bot = bg.users.get(integ.get('bot')) if integ.get('bot') else None
            made = world.create_integration(g, owner, integ['name'], integ.get('type', 'discord'), bot)
            bg.integrations[integ['name']] = int(made['id'])
        for m in desc.get('messages', []):
            world.create_message(bg.channels[m['channel']], bg.users[m['author']], {'content': m.get('content', '')})
        g.audit_log.clear()
    finally:
        world.dispatch = saved
    g.uncached = {bg.users[n] for n in desc.get('uncached', [])}
    g.uncached_channels = {bg.channels[n] for n in desc.get('uncached_channels', [])}
    # A guild built while the bot is connected arrives as a join.
    world.dispatch('GUILD_CREATE', emu.guild_create_payload(g))
    return bg
