"""Helpers shared by the frame tests."""

import discord
from discord.ext import commands

EXT = "qm_antinuke.antinuke"


def make_bot():
    return commands.Bot(command_prefix=".", intents=discord.Intents.all())
