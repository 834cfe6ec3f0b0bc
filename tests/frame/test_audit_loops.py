"""The audit-log search across event loops: a host that stops the loop its monitors run on, runs
a bot on another and comes back. Each read wakes the searches that wait on it however it ends,
whatever another loop read meanwhile."""

import asyncio
import time
import types

import discord

from tests.frame.frame_support import EXT, make_bot

GUILD = 5
BOT_ID = 1 << 40
DISCORD_EPOCH_MS = 1420070400000


def snowflake(n):
    # An id made now: the entries it names are fresh.
    return ((int(time.time() * 1000) - DISCORD_EPOCH_MS) << 22) + n


class Http:
    """get_audit_logs as discord.py's HTTP client offers it: the next answer is held until a test
    gives it, per loop."""

    def __init__(self):
        self.reads = []
        self.held = {}

    def get_audit_logs(self, guild_id, limit=100, before=None, action_type=None, **_):
        loop = asyncio.get_running_loop()
        self.reads.append(loop)
        answer = self.held.get(loop)
        if answer is None:
            return self.answer()
        return answer

    async def answer(self):
        # Every ban of the test, each made by the bot itself: nothing is counted, the searches end.
        entries = [{"id": str(snowflake(n)), "action_type": 22, "target_id": str(100 + n), "user_id": str(BOT_ID),
                    "changes": []} for n in range(6)]
        return {"audit_log_entries": entries, "users": []}


def test_searches_waiting_on_a_read_wake_when_it_ends_whatever_another_loop_read(data_dir):
    bot = make_bot()
    http = Http()
    state = types.SimpleNamespace(http=http)
    guild = types.SimpleNamespace(id=GUILD, _state=state, get_member=lambda uid: None)
    users = [types.SimpleNamespace(id=100 + n) for n in range(6)]
    a, b = asyncio.new_event_loop(), asyncio.new_event_loop()

    async def load():
        await bot.load_extension(EXT)
        bot._connection.user = types.SimpleNamespace(id=BOT_ID)
        cog = bot.get_cog("AntiNuke")
        cog.get_guild_config(GUILD).enabled = True
        return cog

    async def five_bans(cog):
        # The first ban's read is on its way when the loop stops; the other four wait for it.
        http.held[asyncio.get_running_loop()] = asyncio.get_running_loop().create_future()
        tasks = [asyncio.ensure_future(cog.on_member_ban(guild, users[n])) for n in range(5)]
        for _ in range(5):
            await asyncio.sleep(0)
        return tasks

    async def another_ban(cog):
        await asyncio.wait_for(cog.on_member_ban(guild, users[5]), 5)

    async def answer_and_wait(tasks):
        http.held.pop(asyncio.get_running_loop()).set_result(await http.answer())
        done, pending = await asyncio.wait(tasks, timeout=1)
        return len(done), len(pending)

    try:
        cog = a.run_until_complete(load())
        tasks = a.run_until_complete(five_bans(cog))
        assert http.reads == [a]
        b.run_until_complete(another_ban(cog))
        assert http.reads == [a, b]
        assert a.run_until_complete(answer_and_wait(tasks)) == (5, 0)
        assert http.reads == [a, b]  # the four waiting searches took the answer of the read they waited for
    finally:
        a.run_until_complete(bot.close())
        a.close()
        b.close()
