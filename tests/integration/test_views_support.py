"""Shared steps of the panel tests: opening the panels as their openers do, reading the
panel message as it stands, and the texts the panels show. Holds no tests itself."""

from __future__ import annotations

import json
from typing import Any, Dict, List, Tuple

import discord

from qm_antinuke.antinuke import AntiNukeSetupView, MonitorsConfigView, RecoveryConfigView

CHECK = '<:check:1328304584464273449>'
CLOSE = '<:close:1328304559860482070>'
WARN = '<:warningcircle:1394409293532364900>'
CLOCK = '<:wallclock:1394106763967725668>'
FIRE = '<a:94843fireball:1415550664897069226>'
BLUE = discord.Color.blue().value


def install_openers(bot: Any) -> List[Any]:
    """Test-only commands that post the panels as the host and the config commands do:
    `.setuppanel` builds AntiNukeSetupView(cog, ctx) and awaits setup_message();
    `.panel monitors|recovery` sends a panel in the channel and stores its message, then lets
    the panel draw its own embed. Returns the list the opened panels are appended to."""
    panels: List[Any] = []
    if bot.get_command('setuppanel') is not None:
        return bot._test_panels

    @bot.command(name='setuppanel')
    async def setuppanel(ctx):
        view = AntiNukeSetupView(bot.antinuke, ctx)
        panels.append(view)
        await view.setup_message()

    @bot.command(name='panel')
    async def panel(ctx, kind: str):
        cls = MonitorsConfigView if kind == 'monitors' else RecoveryConfigView
        view = cls(bot.antinuke, ctx.guild.id)
        panels.append(view)
        view.message = await ctx.send(embed=discord.Embed(title='opening'), view=view)
        await view.update_message()

    bot._test_panels = panels
    return panels


async def open_panel(emu, guild, bot, command: str, user: str = 'admin', channel: str = 'general') -> Tuple[Any, Dict]:
    """Type the opener command and answer (view, the panel message as the emulator holds it)."""
    panels = install_openers(bot)
    before = len(panels)
    await emu.as_user(guild.users[user]).command(guild.channels[channel], '.' + command)
    await emu.settle()
    assert len(panels) == before + 1, f'{command} opened no panel'
    view = panels[-1]
    return view, current(emu, view.message.id)


def current(emu, message_id: Any) -> Dict[str, Any]:
    """The message as it stands now (after every edit), ephemeral ones included."""
    return emu.as_user(emu.bot_id)._message(message_id)


def fields(embed: Dict[str, Any]) -> Dict[str, str]:
    return {f['name']: f['value'] for f in embed.get('fields') or []}


def buttons(message: Dict[str, Any]) -> List[Tuple[str, int, bool]]:
    """(label, style, disabled) of every button, in layout order, rows flattened."""
    out = []
    for row in message.get('components') or []:
        for comp in row.get('components', []):
            if comp.get('type') == 2:
                out.append((comp['label'], comp['style'], bool(comp.get('disabled', False))))
    return out


def answers(emu, interaction) -> List[Any]:
    """What the bot answered to one press or submission: response and follow-ups, in order."""
    return [m for m in emu.sent_messages if m.interaction_id == interaction.id and m.kind in ('interaction', 'followup')]


def stored(data_dir, guild_id: int) -> Dict[str, Any]:
    return json.loads((data_dir / 'config' / f'{guild_id}_config.json').read_text())


def file_stamp(data_dir, guild_id: int):
    """Tells one write of the guild's settings file from another (every write puts a new file
    in place); None while there is no file."""
    path = data_dir / 'config' / f'{guild_id}_config.json'
    try:
        st = path.stat()
    except FileNotFoundError:
        return None
    return st.st_ino, st.st_mtime_ns
