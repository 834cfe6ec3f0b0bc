"""The hourly sweep (one pass, called directly) and the backup lookup."""

from __future__ import annotations

import asyncio
import os
import time

from emulator import snowflake


async def make_guilds(emu, bot, n):
    ids = [emu.build_guild({'name': f'G{i}', 'owner': 'owner', 'channels': ['general']}).id for i in range(n)]
    await emu.settle()
    assert all(bot.get_guild(g) for g in ids)
    return ids


def configure(cog, gid, **fields):
    cfg = cog.get_guild_config(gid)
    for k, v in dict({'enabled': True}, **fields).items():
        setattr(cfg, k, v)


def backup_file(cog, gid, hours_old=None):
    path = cog.backup_dir / f'backup_{gid}.json'
    path.write_text('{}')
    if hours_old is not None:
        t = time.time() - hours_old * 3600
        os.utime(path, (t, t))
    return path


async def test_sweep_backs_up_due_guilds_three_at_a_time(emu, guild, bot, cog, logs, monkeypatch):
    first, elapsed, young, off, no_auto, bad_interval, due1, due2 = [guild.id] + await make_guilds(emu, bot, 7)
    gone = snowflake()
    configure(cog, first)
    configure(cog, elapsed, backup_interval=24)
    backup_file(cog, elapsed, hours_old=25)
    configure(cog, young, backup_interval=24)
    backup_file(cog, young, hours_old=23.96)
    configure(cog, off, enabled=False)
    configure(cog, no_auto, backups_enabled=False)
    configure(cog, bad_interval, backup_interval='daily')
    backup_file(cog, bad_interval, hours_old=100)
    configure(cog, gone)
    configure(cog, due1)
    configure(cog, due2)

    loop = asyncio.get_running_loop()
    calls = []

    async def fake_backup(g):
        calls.append((g.id, loop.time()))
        await asyncio.sleep(0.2)
        if g.id == first:
            raise RuntimeError('one backup fails')
        return True, 'x'
    monkeypatch.setattr(cog, 'create_backup', fake_backup, raising=False)

    logs.clear()
    started = loop.time()
    await cog.backup_servers.coro(cog)

    # Selection in the map's order; batches of three, a 5-second pause between batches.
    assert [g for g, _ in calls] == [first, elapsed, due1, due2]
    times = [t - started for _, t in calls]
    assert max(times[:3]) < 0.1
    assert 5.2 <= times[3] < 5.6
    info = [m for lvl, m in logs if lvl == 'INFO']
    assert info == [
        f'No existing backup found for guild {first}, creating first backup',
        f'Backup interval elapsed for guild {elapsed}: 25.0 hours since last backup (interval: 24 hours)',
        f'No existing backup found for guild {gone}, creating first backup',
        f'No existing backup found for guild {due1}, creating first backup',
        f'No existing backup found for guild {due2}, creating first backup',
        'Starting parallel backup for 4 guilds',
    ]
    assert ('DEBUG', f'Skipping backup for guild {young}: Only 24.0 hours since last backup (interval: 24 hours)') in logs
    assert [m for lvl, m in logs if lvl == 'ERROR'] == [
        f"Error checking backup timestamp for guild {bad_interval}: '>=' not supported between instances of 'float' "
        "and 'str'"]
    assert not any(str(off) in m or str(no_auto) in m for _, m in logs)


async def test_sweep_with_nothing_due_logs_nothing(emu, guild, bot, cog, logs, monkeypatch):
    configure(cog, guild.id, backup_interval=24)
    backup_file(cog, guild.id, hours_old=1)
    monkeypatch.setattr(cog, 'create_backup', None, raising=False)  # must not be called
    logs.clear()
    await cog.backup_servers.coro(cog)
    assert [m for lvl, m in logs if lvl != 'DEBUG'] == []


async def test_sweep_writes_real_backups(emu, guild, bot, cog, logs):
    configure(cog, guild.id)
    await cog.backup_servers.coro(cog)
    path = await cog.get_latest_backup(guild.id)
    assert path == cog.backup_dir / f'backup_{guild.id}.json' and path.stat().st_size > 0


async def test_latest_backup_answers_path_or_none(emu, guild, bot, cog, logs):
    logs.clear()
    assert await cog.get_latest_backup(guild.id) is None
    path = backup_file(cog, guild.id)
    assert await cog.get_latest_backup(guild.id) == path
    assert logs == []
