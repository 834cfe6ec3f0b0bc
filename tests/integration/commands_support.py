"""Helpers of the command tests: typing a command as a member and reading what came back."""

from __future__ import annotations

import json
from typing import Any, Dict, List

import discord

CHECK = '<:check:1328304584464273449>'
CLOSE = '<:close:1328304559860482070>'
WARN = '<:warningcircle:1394409293532364900>'
DOCS = '<:googledocs:1333804398291325050>'
CLOCK = '<:wallclock:1394106763967725668>'
FIRE = '<a:94843fireball:1415550664897069226>'
BLUE, RED = discord.Color.blue().value, discord.Color.red().value
GOLD, ORANGE = discord.Color.gold().value, discord.Color.orange().value


async def say(emu, guild, text: str, user: str = 'admin', channel: str = 'general') -> List[Any]:
    """Type `text` as `user` in `channel`; answer what the bot sent because of it."""
    before = len(emu.sent_messages)
    await emu.as_user(guild.users[user]).command(guild.channels[channel], text)
    await emu.settle()
    return emu.sent_messages[before:]


def fields(embed: Dict[str, Any]) -> Dict[str, str]:
    return {f['name']: f['value'] for f in embed.get('fields') or []}


def field_rows(embed: Dict[str, Any]) -> List[tuple]:
    return [(f['name'], f['value'], f.get('inline', False)) for f in embed.get('fields') or []]


def stored(data_dir, guild) -> Dict[str, Any]:
    return json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())


def short_waits(bot, seconds: float = 0.3) -> List[float]:
    """Shorten the bot's typed-reply waits; answers the time-outs the commands asked for."""
    asked: List[float] = []
    original = bot.wait_for

    def wait_for(event, *, check=None, timeout=None):
        asked.append(timeout)
        return original(event, check=check, timeout=seconds)

    bot.wait_for = wait_for
    return asked


async def quarantine_mod(emu, guild, cog):
    """mod holds only the quarantine role (Member), with a record of Moderator and a gone role."""
    qrole, mod = guild.roles['Member'], guild.users['mod']
    cfg = cog.get_guild_config(guild.id)
    cfg.quarantine_role_id = qrole
    cfg.log_channel_id = guild.channels['mod-log']
    owner = emu.as_user(guild.users['owner'])
    await owner.remove_role(mod, guild.roles['Moderator'])
    await owner.add_role(mod, qrole)
    await emu.settle()
    cog.quarantined_users = {guild.id: {mod: {'roles': [guild.roles['Moderator'], 12345, qrole],
                                              'timestamp': '2024-01-01T00:00:00'}}}
    return qrole, mod


def role_ids(emu, guild, user):
    return sorted(int(r) for r in emu.guild(guild.id).members[user]['roles'])
