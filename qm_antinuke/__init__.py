"""qm_antinuke: anti-nuke protection for discord.py bots.

Load it as an extension: ``await bot.load_extension("qm_antinuke.antinuke")``.
"""
