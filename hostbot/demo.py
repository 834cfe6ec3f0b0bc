"""The no-token run: a scripted incident against the local Discord emulator.

A small community is built, protection is switched on for it, the real bot with the
extension connects, and a compromised moderator starts deleting channels and banning
members. The report shows what the attacker did, what the bot did (from the emulator's
record of its REST calls and messages), what the extension logged, and the state afterwards.
Whatever the extension can do at the time shows; nothing here depends on a given feature.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import tempfile
import time
from typing import Any, Dict, List, Optional, Tuple

from emulator import Emulator

from . import EXTENSION, HostBot

COMMUNITY = {
    'name': 'Maple Hollow',
    'owner': 'ava',
    'members': ['ben', 'mallory', 'alice', 'bob', 'carol', 'dave', 'erin'],
    'roles': [
        {'name': 'Member', 'members': ['alice', 'bob', 'carol', 'dave', 'erin'], 'color': 0x95A5A6},
        {'name': 'Moderator', 'members': ['mallory'], 'color': 0x3498DB, 'hoist': True,
         'permissions': ['kick_members', 'ban_members', 'manage_channels', 'manage_messages',
                         'view_audit_log', 'moderate_members', 'manage_nicknames']},
        {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
        {'name': 'Admin', 'members': ['ben'], 'permissions': 'administrator', 'color': 0xE74C3C, 'hoist': True},
    ],
    'channels': [
        'general', 'memes', {'name': 'announcements', 'type': 'news', 'topic': 'Server news'},
        {'name': 'rules', 'topic': 'Read me first'},
        {'name': 'Voice', 'type': 'category', 'channels': [{'name': 'lounge', 'type': 'voice'}]},
        {'name': 'help-forum', 'type': 'forum'},
        {'name': 'Staff', 'type': 'category', 'channels': [
            {'name': 'mod-log', 'overwrites': {'@everyone': (0, ['view_channel'])}}]},
    ],
    'emojis': ['maple'],
    'icon': True,
    'messages': [
        {'channel': 'general', 'author': 'alice', 'content': 'morning all!'},
        {'channel': 'general', 'author': 'bob', 'content': 'anyone up for the game night?'},
        {'channel': 'rules', 'author': 'ava', 'content': '1. Be kind. 2. No spam.'},
    ],
}

ATTACK: List[Tuple[str, str]] = [
    ('delete_channel', 'general'), ('delete_channel', 'memes'), ('delete_channel', 'rules'),
    ('delete_channel', 'announcements'), ('delete_channel', 'lounge'),
    ('ban', 'alice'), ('ban', 'bob'), ('ban', 'carol'), ('ban', 'dave'), ('ban', 'erin'),
]


class LogCapture(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: List[Tuple[str, str]] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append((record.levelname, record.getMessage()))


def write_settings(data_dir: str, guild_id: int, log_channel_id: int) -> None:
    os.makedirs(os.path.join(data_dir, 'config'), exist_ok=True)
    settings = {'enabled': True, 'log_channel_id': log_channel_id, 'punishment': 'ban', 'whitelist': [],
                'backups_enabled': True, 'auto_recover': True, 'notify_staff': True}
    with open(os.path.join(data_dir, 'config', f'{guild_id}_config.json'), 'w') as f:
        json.dump(settings, f, indent=4)


class Names:
    """Id to readable name, remembering things that are deleted during the incident."""

    def __init__(self, emu: Emulator, guild_id: int):
        self.emu = emu
        self.gid = guild_id
        self.known: Dict[str, str] = {}
        self.refresh()

    def refresh(self) -> None:
        g = self.emu.guild(self.gid)
        for uid, u in self.emu.world.users.items():
            self.known[str(uid)] = '@' + u['username']
        for cid, c in g.channels.items():
            self.known[str(cid)] = '#' + c['name'] if c['type'] not in (2, 4) else c['name']
        for rid, r in g.roles.items():
            self.known.setdefault(str(rid), 'role ' + r['name'])
        self.known[str(self.gid)] = g.data['name']

    def __call__(self, sid: Any) -> str:
        return self.known.get(str(sid), str(sid))


def describe(rec, name: Names) -> str:
    p = rec.path.strip('/').split('/')
    # Every description below is formatted eagerly; pad for the fixed positions of short paths.
    q = p + [''] * 6
    body = rec.json if isinstance(rec.json, dict) else {}
    r = rec.route
    what = {
        '/guilds/{guild_id}/bans/{user_id}': {'PUT': f'ban {name(p[-1])}', 'DELETE': f'unban {name(p[-1])}'},
        '/guilds/{guild_id}/members/{user_id}': {'DELETE': f'kick {name(p[-1])}', 'PATCH': f'edit member {name(p[-1])} {body}'},
        '/guilds/{guild_id}/members/{user_id}/roles/{role_id}': {'PUT': f'give {name(p[-1])} to {name(q[3])}',
                                                               'DELETE': f'take {name(p[-1])} from {name(q[3])}'},
        '/guilds/{guild_id}/channels': {'POST': f"create channel {body.get('name')!r}", 'PATCH': 'reorder channels'},
        '/channels/{channel_id}': {'DELETE': f'delete channel {name(q[1])}', 'PATCH': f'edit channel {name(q[1])}'},
        '/guilds/{guild_id}/roles': {'POST': f"create role {body.get('name')!r}", 'PATCH': 'reorder roles'},
        '/guilds/{guild_id}/roles/{role_id}': {'PATCH': f'edit {name(p[-1])}', 'DELETE': f'delete {name(p[-1])}'},
        '/channels/{channel_id}/permissions/{target_id}': {'PUT': f'set overwrite for {name(p[-1])} in {name(q[1])}',
                                                           'DELETE': f'remove overwrite for {name(p[-1])} in {name(q[1])}'},
        '/channels/{channel_id}/messages': {'POST': f'send a message in {name(q[1])}'},
        '/guilds/{guild_id}': {'PATCH': f'edit the server {body}'},
        '/channels/{channel_id}/webhooks': {'POST': f"create webhook {body.get('name')!r} in {name(q[1])}"},
        '/webhooks/{webhook_id}': {'DELETE': f'delete webhook {q[1]}'},
        # Never print a webhook's token: it is what lets anyone post as the webhook.
        '/webhooks/{webhook_id}/{token}': {'POST': f'post through webhook {q[1]}',
                                           'DELETE': f'delete webhook {q[1]}'},
        '/users/@me/channels': {'POST': 'open a DM'},
    }.get(r, {}).get(rec.method)
    if what is None:
        what = f'{rec.method} {r or rec.path}'
    if rec.status >= 400:
        what += f'  -> refused ({rec.status})'
    if rec.reason:
        what += f'  [reason: {rec.reason}]'
    return what


def message_summary(m, name: Names) -> str:
    where = 'DM' if m.kind == 'dm' else name(m.channel_id)
    text = m.content.strip()
    for e in m.embeds:
        text += (' | ' if text else '') + (e.get('title') or e.get('description') or '').strip()
    return f'[{m.kind} {where}] {text[:160]}'


async def run_demo(prefix: str = '.', attack_pause: float = 0.15, out=print) -> int:
    started = time.monotonic()
    data_dir = os.environ.get('QM_ANTINUKE_DIR') or tempfile.mkdtemp(prefix='qm_antinuke_demo_')
    os.environ['QM_ANTINUKE_DIR'] = data_dir
    capture = LogCapture()
    ext_log = logging.getLogger('qm_antinuke')
    ext_log.addHandler(capture)
    ext_log.setLevel(logging.DEBUG)
    logging.getLogger('discord').setLevel(logging.CRITICAL)
    logging.getLogger('hostbot').setLevel(logging.ERROR)  # the report says it itself

    emu = Emulator(bot_name='Guardian')
    await emu.start()
    emu.patch_discord()
    g = emu.build_guild(COMMUNITY)
    names = Names(emu, g.id)
    write_settings(data_dir, g.id, g.channels['mod-log'])

    out('=' * 72)
    out(f"Scripted incident on the local Discord emulator ({emu.base_url})")
    out(f"Server: {COMMUNITY['name']} - {len(g.state.members)} members, {len(g.state.channels)} channels, "
        f"{len(g.state.roles)} roles")
    out(f"Protection switched on in {data_dir}/config/{g.id}_config.json (punishment: ban, log channel #mod-log)")
    out('=' * 72)

    bot = HostBot(prefix, strict=False, chunk_guilds_at_startup=False, guild_ready_timeout=0.2)
    emu.attach_client(bot)
    ready = asyncio.Event()

    async def on_ready() -> None:
        ready.set()

    bot.add_listener(on_ready, 'on_ready')
    runner = asyncio.create_task(bot.start(emu.token), name='hostbot-demo')
    waiter = asyncio.create_task(ready.wait())
    try:
        await asyncio.wait([runner, waiter], timeout=15, return_when=asyncio.FIRST_COMPLETED)
        waiter.cancel()
        if runner.done():
            runner.result()
        if not ready.is_set():
            raise RuntimeError('the bot did not become ready')
        if bot.extension_error is not None:
            out(f'! The extension {EXTENSION} could not be loaded: {bot.extension_error!r}')
            out('  The bot runs without protection; the attack below goes unanswered.')
        else:
            out(f'Bot {bot.user} is online with the {EXTENSION} extension.')
            await _prepare(bot, g.id, out)
        with contextlib.suppress(TimeoutError):
            await emu.settle(timeout=10)
        before_attack = len(emu.requests)
        sent_before = len(emu.sent_messages)

        out('\n--- The attack: moderator @mallory\'s account is compromised ---')
        attacker = emu.as_user(g.users['mallory']).in_guild(g.id)
        t0 = time.monotonic()
        for action, target in ATTACK:
            state = emu.guild(g.id)
            perm = 'manage_channels' if action == 'delete_channel' else 'ban_members'
            if g.users['mallory'] not in state.members or not state.can(g.users['mallory'], perm):
                out(f'  +{time.monotonic() - t0:4.1f}s  @mallory tries to {action.replace("_", " ")} '
                    f'{target}: no longer possible (lacks {perm} or left the server)')
                continue
            try:
                if action == 'delete_channel':
                    await attacker.delete_channel(g.channels[target])
                    out(f'  +{time.monotonic() - t0:4.1f}s  @mallory deletes #{target}')
                else:
                    await attacker.ban(g.users[target], reason='lol')
                    out(f'  +{time.monotonic() - t0:4.1f}s  @mallory bans @{target}')
            except Exception as exc:  # a target already gone, e.g. restored or removed meanwhile
                out(f'  +{time.monotonic() - t0:4.1f}s  @mallory fails to {action} {target}: {exc}')
            await asyncio.sleep(attack_pause)

        try:
            await emu.settle(timeout=max(5.0, 25 - (time.monotonic() - started)))
        except TimeoutError as exc:
            out(f'(stopped waiting for the bot: {exc})')
        names.refresh()

        out('\n--- What the bot did (REST calls, from the emulator\'s record) ---')
        acted = [r for r in emu.requests[before_attack:] if r.method != 'GET']
        reads = [r for r in emu.requests[before_attack:] if r.method == 'GET']
        for r in acted:
            out('  ' + describe(r, names))
        if not acted:
            out('  (nothing changed by the bot)')
        out(f'  ... and {len(reads)} read(s): ' + ', '.join(sorted({r.route for r in reads})) if reads else '  (no reads)')

        out('\n--- Messages the bot sent ---')
        for m in emu.sent_messages[sent_before:]:
            out('  ' + message_summary(m, names))
        if len(emu.sent_messages) == sent_before:
            out('  (none)')

        out('\n--- Extension log (qm_antinuke) ---')
        for level, msg in capture.records:
            out(f'  {level:<7} {msg[:200]}')
        if not capture.records:
            out('  (nothing logged)')

        _final_state(emu, g, names, out)
    finally:
        with contextlib.suppress(Exception):
            await asyncio.wait_for(bot.close(), 5)
        if not runner.done():
            runner.cancel()
        with contextlib.suppress(BaseException):
            await runner
        await emu.stop()
        ext_log.removeHandler(capture)
    out(f'\nDone in {time.monotonic() - started:.1f}s.')
    return 0


async def _prepare(bot: HostBot, guild_id: int, out) -> None:
    """Take a first backup when the extension offers it, so recovery has something to restore."""
    cog = bot.antinuke
    guild = bot.get_guild(guild_id)
    create = getattr(cog, 'create_backup', None)
    if create is None or guild is None:
        return
    try:
        await asyncio.wait_for(create(guild), timeout=8)
        out('A backup of the server was taken before the incident.')
    except Exception as exc:
        out(f'(no backup before the incident: {exc!r})')


def _final_state(emu: Emulator, g, names: Names, out) -> None:
    state = emu.guild(g.id)
    out('\n--- The server afterwards ---')
    chans = sorted(state.channels.values(), key=lambda c: (c['type'] == 4, c['position']))
    out('  Channels: ' + ', '.join(names(c['id']) for c in chans))
    gone = [n for n in ('general', 'memes', 'rules', 'announcements', 'lounge')
            if not any(c['name'] == n for c in state.channels.values())]
    out('  Missing:  ' + (', '.join('#' + n for n in gone) if gone else 'none'))
    out('  Members:  ' + ', '.join(names(u) for u in state.members))
    out('  Banned:   ' + (', '.join(names(u) for u in state.bans) or 'nobody'))
    mal = g.users['mallory']
    if mal in state.bans:
        status = 'banned'
    elif mal not in state.members:
        status = 'removed from the server'
    else:
        roles = [state.roles[int(r)]['name'] for r in state.members[mal]['roles'] if int(r) in state.roles]
        status = 'still a member with roles: ' + (', '.join(roles) or 'none')
    out(f'  @mallory: {status}')
