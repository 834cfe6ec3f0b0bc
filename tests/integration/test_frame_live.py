"""The frame on a connected bot: commands refuse members without administrator, and
unloading writes every guild's settings."""

import asyncio
import json

from discord.ext import commands


async def test_member_without_administrator_gets_missing_permissions(emu, guild, bot, cog):
    errors = []

    async def on_command_error(ctx, error):
        errors.append((ctx.command.qualified_name, type(error)))

    bot.add_listener(on_command_error, "on_command_error")
    alice = emu.as_user(guild.users["alice"])
    for text in (".antinuke", ".antinuke status", ".antinuke whitelist remove 123", ".antinuke help"):
        await alice.command(guild.channels["general"], text)
    await emu.settle()
    assert errors == [
        ("antinuke", commands.MissingPermissions),
        ("antinuke status", commands.MissingPermissions),
        ("antinuke whitelist remove", commands.MissingPermissions),
        ("antinuke help", commands.MissingPermissions),
    ]
    assert [m for m in emu.sent_messages if m.kind == "channel"] == []


async def test_unload_writes_every_settings_file(emu, guild, bot, cog, data_dir):
    cog.get_guild_config(guild.id).punishment = "ban"
    cog.get_guild_config(42)
    await bot.unload_extension("qm_antinuke.antinuke")
    await asyncio.sleep(0)
    assert bot.get_cog("AntiNuke") is None
    saved = json.loads((data_dir / "config" / f"{guild.id}_config.json").read_text())
    assert saved["punishment"] == "ban"
    assert (data_dir / "config" / "42_config.json").exists()
