"""Restore from backup against the emulator: a backup of a rich guild, damage, a restore run,
and what came back (roles, categories, channels, emojis, stickers, icon, positions)."""

from __future__ import annotations

import asyncio
import json
import re
from typing import Any, Dict, List

import discord
import pytest

from emulator import PERMISSION_BITS, perm_value

UNNAMED_BIT = 1 << 60  # a permission newer than the library: must survive the round trip
RESTORE_REASONS = ('AntiNuke: Fine-tuning restored channel position',
                   'AntiNuke: Correcting restored channel category and position',
                   'AntiNuke: Adjusting restored category position')

DESC: Dict[str, Any] = {
    'name': 'Rebuild Test',
    'owner': 'owner',
    'members': ['admin', 'alice', 'bob'],
    'roles': [
        {'name': 'Member', 'members': ['alice', 'bob'], 'hoist': True, 'mentionable': True, 'color': 0x3498DB,
         'permissions': ['send_messages', 'add_reactions'], 'unicode_emoji': '\U0001f525'},
        {'name': 'Artist', 'icon': True, 'color': 0x00FF00},
        {'name': 'Keeper', 'permissions': ['manage_messages']},
        {'name': 'Guardian', 'members': ['@bot'], 'permissions': 'administrator', 'managed': True},
    ],
    'channels': [
        'general',
        {'name': 'memes', 'topic': 'Only memes', 'nsfw': True, 'rate_limit_per_user': 10,
         'overwrites': {'Keeper': (UNNAMED_BIT | (1 << PERMISSION_BITS['view_channel']), ['attach_files']),
                        'alice': (0, ['send_messages']), 'Artist': (['embed_links'], 0)}},
        'rules',
        {'name': 'Staff', 'type': 'category', 'overwrites': {'@everyone': (0, ['view_channel'])},
         'channels': ['mod-log', 'reports',
                      {'name': 'stage-talk', 'type': 'voice', 'user_limit': 5, 'bitrate': 96000,
                       'rtc_region': 'rotterdam', 'overwrites': {'Keeper': (['connect'], ['speak'])}}]},
        {'name': 'Games', 'type': 'category', 'channels': ['lfg']},
        {'name': 'help', 'type': 'forum', 'topic': 'Ask here'},
    ],
    'emojis': ['pog', 'kek'],
    'stickers': [{'name': 'wave', 'description': 'Hi there'}],
    'icon': True,
}


@pytest.fixture
def guild_spec() -> Dict[str, Any]:
    return json.loads(json.dumps(DESC))


def by_name(state, kind: Any) -> Dict[str, List[Dict[str, Any]]]:
    out: Dict[str, List[Dict[str, Any]]] = {}
    for c in state.channels.values():
        if c['type'] in kind:
            out.setdefault(c['name'], []).append(c)
    return out


def roles_named(state) -> Dict[str, List[Dict[str, Any]]]:
    out: Dict[str, List[Dict[str, Any]]] = {}
    for r in state.roles.values():
        out.setdefault(r['name'], []).append(r)
    return out


def restore_lines(logs):
    return [(lvl, m) for lvl, m in logs if m.startswith(('Restored ', 'Error ', 'Starting restoration', 'Restoration of',
                                                         'Category ', 'Removed server icon', 'Failed to download'))]


async def take_backup(cog, dg):
    ok, path = await cog.create_backup(dg)
    assert ok is True
    return path


async def test_restore_rebuilds_a_damaged_guild(emu, guild, bot, cog, logs):
    dg = bot.get_guild(guild.id)
    state = guild.state
    path = await take_backup(cog, dg)
    original_icon = state.data['icon']
    icon_bytes = {n: emu.world.assets[str(guild.emojis[n])] for n in ('pog', 'kek')}
    artist_icon = emu.world.assets[state.roles[guild.roles['Artist']]['icon']]
    sticker_bytes = emu.world.assets[str(guild.stickers['wave'])]
    doc = json.loads(path.read_text())

    owner = emu.as_user(guild.users['owner'])
    for role in ('Member', 'Artist'):
        await owner.delete_role(guild.roles[role])
    for ch in ('memes', 'mod-log', 'stage-talk', 'help', 'Staff'):
        await owner.delete_channel(guild.channels[ch])
    await owner.delete_emoji(guild.emojis['pog'])
    await owner.delete_sticker(guild.stickers['wave'])
    await owner.set_guild_icon('vandal')
    await emu.settle()
    start = len(emu.requests)

    ok, summary = await cog.restore_from_backup(dg, path)
    await emu.settle()

    assert ok is True, summary
    fixes = [r for r in emu.requests[start:] if r.reason in RESTORE_REASONS]
    assert summary == ('Server restoration completed!\n\n\u2022 Created 2 roles\n\u2022 Created 5 channels\n'
                       f'\u2022 Fixed {len(fixes)} channel positions and categories\n\n'
                       f'Restoration performed from backup: backup_{guild.id}.json')

    # Roles: saved settings, the icon image, the unicode emoji; no live role duplicated.
    roles = roles_named(state)
    assert all(len(v) == 1 for v in roles.values()), roles.keys()
    member, artist = roles['Member'][0], roles['Artist'][0]
    assert int(member['id']) != guild.roles['Member']
    assert (member['color'], member['hoist'], member['mentionable'], member['unicode_emoji'], int(member['permissions'])) == (
        0x3498DB, True, True, '\U0001f525', perm_value(['send_messages', 'add_reactions']))
    assert artist['color'] == 0x00FF00 and emu.world.assets[artist['icon']] == artist_icon

    # Categories and channels: no duplicates of what survived, saved settings and overwrites.
    chans = by_name(state, (0, 2, 4, 5, 15))
    assert all(len(v) == 1 for v in chans.values()), {k: len(v) for k, v in chans.items()}
    staff = chans['Staff'][0]
    assert staff['type'] == 4 and staff['position'] == next(c['position'] for c in doc['categories'] if c['name'] == 'Staff')
    assert staff['permission_overwrites'] == [{'id': str(guild.id), 'type': 0, 'allow': '0',
                                               'deny': str(perm_value(['view_channel']))}]
    memes = chans['memes'][0]
    assert (memes['topic'], memes['nsfw'], memes['rate_limit_per_user'], memes['parent_id']) == ('Only memes', True, 10, None)
    # Keeper keeps every saved bit; alice (a member) is kept; Artist was recreated under a new id,
    # so its saved overwrite has no target any more.
    assert sorted((o['id'], o['type'], o['allow'], o['deny']) for o in memes['permission_overwrites']) == sorted([
        (str(guild.roles['Keeper']), 0, str(UNNAMED_BIT | (1 << PERMISSION_BITS['view_channel'])),
         str(perm_value(['attach_files']))),
        (str(guild.users['alice']), 1, '0', str(perm_value(['send_messages'])))])
    assert chans['mod-log'][0]['parent_id'] == staff['id']
    assert chans['reports'][0]['parent_id'] is None  # survived, left where the deletion put it
    voice = chans['stage-talk'][0]
    assert (voice['type'], voice['parent_id'], voice['bitrate'], voice['user_limit'], voice['rtc_region']) == (
        2, staff['id'], 96000, 5, 'rotterdam')
    assert voice['permission_overwrites'] == [{'id': str(guild.roles['Keeper']), 'type': 0,
                                               'allow': str(perm_value(['connect'])), 'deny': str(perm_value(['speak']))}]
    forum = chans['help'][0]
    assert (forum['type'], forum['topic'], forum['parent_id']) == (15, 'Ask here', None)

    # Emojis, stickers and icon: the saved images again.
    emojis = {e['name']: e for e in state.emojis.values()}
    assert sorted(emojis) == ['kek', 'pog']
    assert emu.world.assets[emojis['pog']['id']] == icon_bytes['pog']
    assert int(emojis['kek']['id']) == guild.emojis['kek']
    [sticker] = state.stickers.values()
    assert (sticker['name'], sticker['description'], sticker['tags']) == ('wave', 'Hi there', '\u2b50')
    assert emu.world.assets[sticker['id']] == sticker_bytes
    assert state.data['icon'] == original_icon
    [icon_edit] = emu.find_requests('PATCH', '/guilds/{guild_id}')[-1:]
    assert icon_edit.reason == 'AntiNuke: Restoring server icon from backup'

    # Restored text channels stand in their saved order among their neighbours.
    text = sorted((c for c in state.channels.values() if c['type'] == 0), key=lambda c: c['position'])
    assert [c['name'] for c in text if c['parent_id'] is None] == ['general', 'memes', 'rules', 'reports']
    assert len(fixes) == 2  # memes and mod-log were created at the end and moved back

    assert restore_lines(logs) == [
        ('INFO', f'Starting restoration for guild Rebuild Test from backup_{guild.id}.json'),
        ('INFO', 'Restored role: Member'),
        ('INFO', 'Restored role: Artist'),
        ('INFO', 'Restored category: Staff'),
        ('INFO', 'Restored text channel: memes in category: None'),
        ('INFO', 'Restored text channel: mod-log in category: Staff'),
        ('INFO', 'Restored voice channel: stage-talk in category: Staff'),
        ('INFO', 'Restored forum channel: help'),
        ('INFO', 'Restored emoji: pog'),
        ('INFO', 'Restored sticker: wave'),
        ('INFO', 'Restored server icon for guild Rebuild Test'),
        ('INFO', f'Restoration of Rebuild Test completed. Created 2 roles, 5 channels, and fixed {len(fixes)} positions.'),
    ]
    assert ('INFO', f'Position adjustment completed. Fixed {len(fixes)} channel/category positions.') in logs



async def delete_log_channel_and_member_role(emu, guild):
    """The owner deletes the Member role and #mod-log."""
    owner = emu.as_user(guild.users['owner'])
    await owner.delete_role(guild.roles['Member'])
    await owner.delete_channel(guild.channels['mod-log'])
    await emu.settle()

@pytest.mark.parametrize('conf', [{'quarantine_role_id': lambda emu, guild: guild.roles['Member']}])
async def test_the_log_channel_and_quarantine_role_made_again_are_followed(protected, emu, guild, bot, cog, logs,
                                                                            data_dir):
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    await delete_log_channel_and_member_role(emu, guild)

    ok, summary = await cog.restore_from_backup(dg, path)
    await emu.settle()
    assert ok is True, summary

    [log_channel] = [int(c['id']) for c in by_name(guild.state, (0,))['mod-log']]
    [member_role] = [int(r['id']) for r in roles_named(guild.state)['Member']]
    config = cog.get_guild_config(guild.id)
    saved = json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())
    assert (config.log_channel_id, config.quarantine_role_id) == (log_channel, member_role)
    assert (saved['log_channel_id'], saved['quarantine_role_id']) == (log_channel, member_role)
    # The role is denied on every channel, those the run made included, as a new quarantine role is.
    denied = {int(r.path.split('/')[2]) for r in emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}')
              if r.path.endswith(f'/{member_role}') and r.status == 204}
    assert denied == {c.id for c in dg.channels}
    # A later notice lands in the channel made again.
    await cog.log_action(guild=dg, title='Later', description='after the restore', color=discord.Color.red())
    await emu.settle()
    assert [e['title'] for m in emu.messages_to(log_channel) for e in m.embeds] == ['Later']


# Made again as the extension unloads (or the bot closes), its creation answered only then: the
# setting goes into the file, which the cog loaded next reads; a role once it is denied on
# every channel.
@pytest.mark.parametrize('conf', [{'quarantine_role_id': lambda emu, guild: guild.roles['Member']}])
@pytest.mark.parametrize('made, stop', [('channel', 'unload'), ('channel', 'close'), ('role', 'unload')])
async def test_what_is_made_again_as_the_extension_unloads_is_followed_in_the_file(protected, emu, guild, bot, cog,
                                                                                  logs, data_dir, monkeypatch,
                                                                                  made, stop):
    from tests.integration.harness import stop_while_remaking
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    await delete_log_channel_and_member_role(emu, guild)
    ok, _ = await stop_while_remaking(monkeypatch, bot, made, stop, cog.restore_from_backup(dg, path))
    assert ok is False

    remade_channel = [int(c['id']) for c in by_name(guild.state, (0,)).get('mod-log', [])]
    [member_role] = [int(r['id']) for r in roles_named(guild.state)['Member']]
    # Roles come first: the role is made again in both cases, and named once it is denied on
    # every channel, which a closed client cannot do. Held at the role, the run stops before the
    # channels.
    assert len(remade_channel) == (1 if made == 'channel' else 0)
    named = (remade_channel[0] if made == 'channel' else guild.channels['mod-log'],
             guild.roles['Member'] if stop == 'close' else member_role)
    saved = json.loads((data_dir / 'config' / f'{guild.id}_config.json').read_text())
    assert (saved['log_channel_id'], saved['quarantine_role_id']) == named
    denied = {int(r.path.split('/')[2]) for r in emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}')
              if r.path.endswith(f'/{member_role}') and r.status == 204}
    assert denied == (set() if stop == 'close' else {c.id for c in dg.channels})
    assert [m for lvl, m in logs if lvl == 'ERROR'] == []
    if stop == 'unload':
        await bot.load_extension('qm_antinuke.antinuke')
        config = bot.get_cog('AntiNuke').get_guild_config(guild.id)
        assert (config.log_channel_id, config.quarantine_role_id) == named


QUARANTINE_DENY = perm_value(['send_messages', 'add_reactions', 'speak', 'stream', 'connect',
                              'use_application_commands', 'create_public_threads', 'create_private_threads',
                              'send_messages_in_threads'])


# Every channel the restore makes (text, voice, forum, category) denies the quarantine role the
# settings name from its creation on, as every channel did when the role was made; a backup
# that holds the channel's own overwrite for the role (taken after the role was made) keeps it.
@pytest.mark.parametrize('quarantine_role', ['made after the backup', 'saved'])
async def test_channels_made_again_deny_the_quarantine_role(emu, guild, bot, cog, logs, quarantine_role):
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    owner = emu.as_user(guild.users['owner'])
    if quarantine_role == 'saved':
        qid = guild.roles['Keeper']
    else:
        qid = int((await owner.create_role('Quarantined'))['id'])
    cog.get_guild_config(guild.id).quarantine_role_id = qid
    names = ('memes', 'stage-talk', 'help', 'Staff')
    for name in names:
        await owner.delete_channel(guild.channels[name])
    await emu.settle()

    ok, summary = await cog.restore_from_backup(dg, path)
    await emu.settle()
    assert ok is True, summary

    made = emu.find_requests('POST', '/guilds/{guild_id}/channels')
    assert sorted(r.json['name'] for r in made) == sorted(names)
    saved = {'memes': (UNNAMED_BIT | (1 << PERMISSION_BITS['view_channel']), perm_value(['attach_files'])),
             'stage-talk': (perm_value(['connect']), perm_value(['speak']))}
    for name in names:
        [channel] = by_name(guild.state, (0, 2, 4, 15))[name]
        wanted = saved[name] if quarantine_role == 'saved' and name in saved else (0, QUARANTINE_DENY)
        assert [(int(o['allow']), int(o['deny'])) for o in channel['permission_overwrites']
                if o['id'] == str(qid)] == [wanted], name
    # In the creation itself: no request for the role after it.
    assert emu.find_requests('PUT', '/channels/{channel_id}/permissions/{target_id}') == []


def edited(path, tmp_path, change) -> Any:
    doc = json.loads(path.read_text())
    change(doc)
    out = tmp_path / 'edited.json'
    out.write_text(json.dumps(doc, indent=4))
    return out


def drop_role_position(doc):
    del doc['roles'][-1]['position']


@pytest.mark.parametrize('case, answer', [
    ('no backup', (False, 'No backups found for this server.')),
    ('other guild', (False, 'Backup belongs to a different server.')),
    ('id as text', (False, 'Backup belongs to a different server.')),
    ('missing file', (False, "Restoration failed: [Errno 2] No such file or directory: '{path}'")),
    ('not json', None),
    ('role without position', (False, "Restoration failed: backup record has no 'position'")),
])
async def test_refusals_and_failures_touch_nothing(emu, guild, bot, cog, logs, tmp_path, case, answer):
    dg = bot.get_guild(guild.id)
    owner = emu.as_user(guild.users['owner'])
    if case == 'no backup':
        path = None
    else:
        path = await take_backup(cog, dg)
        if case == 'other guild':
            path = edited(path, tmp_path, lambda d: d.update(guild_id=guild.id + 1))
        elif case == 'id as text':
            path = edited(path, tmp_path, lambda d: d.update(guild_id=str(guild.id)))
        elif case == 'missing file':
            path = tmp_path / 'nowhere.json'
        elif case == 'not json':
            path = tmp_path / 'broken.json'
            path.write_text('{"guild_id": ')
        else:
            path = edited(path, tmp_path, drop_role_position)
    await owner.delete_role(guild.roles['Artist'])
    await owner.delete_channel(guild.channels['memes'])
    await emu.settle()
    start, seen = len(emu.requests), len(logs)

    ok, message = await cog.restore_from_backup(dg, path)

    new_logs = logs[seen:]
    if answer is not None:
        assert (ok, message) == (answer[0], answer[1].format(path=path))
    if case in ('no backup', 'other guild', 'id as text'):
        assert new_logs == []
    else:
        assert ok is False and message.startswith('Restoration failed: ')
        errors = [m for lvl, m in new_logs if lvl == 'ERROR']
        assert len(errors) == 2 and errors[0] == 'Error restoring backup: ' + message[len('Restoration failed: '):]
        assert errors[1].startswith('Traceback')
    # Nothing was created or changed on the guild.
    assert [r for r in emu.requests[start:] if r.method != 'GET'] == []
    assert 'Artist' not in roles_named(guild.state) and 'memes' not in by_name(guild.state, (0,))


async def test_refused_items_are_logged_counted_and_the_run_goes_on(emu, guild, bot, cog, logs):
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    owner = emu.as_user(guild.users['owner'])
    for role in ('Member', 'Artist'):
        await owner.delete_role(guild.roles[role])
    for ch in ('memes', 'rules', 'stage-talk'):
        await owner.delete_channel(guild.channels[ch])
    await owner.delete_emoji(guild.emojis['pog'])
    await owner.delete_emoji(guild.emojis['kek'])
    await emu.settle()
    refusal = {'message': 'Missing Permissions', 'code': 50013}
    emu.fail('POST', '/guilds/{guild_id}/roles', status=403, body=refusal)
    emu.fail('POST', '/guilds/{guild_id}/channels', status=403, body=refusal)
    emu.fail('POST', '/guilds/{guild_id}/emojis', status=403, body=refusal)

    ok, summary = await cog.restore_from_backup(dg, path)
    await emu.settle()

    assert ok is True
    assert '\u2022 Created 1 roles\n\u2022 Created 2 channels\n' in summary
    assert '\u2022 Encountered 3 errors (see logs for details)\n\nRestoration performed from backup: ' in summary
    forbidden = '403 Forbidden (error code: 50013): Missing Permissions'
    lines = restore_lines(logs)
    assert ('ERROR', f'Error restoring role Member: {forbidden}') in lines
    assert ('ERROR', f'Error restoring text channel memes: {forbidden}') in lines
    assert ('ERROR', f'Error restoring emoji pog: {forbidden}') in lines
    assert {'Restored role: Artist', 'Restored text channel: rules in category: None',
            'Restored voice channel: stage-talk in category: Staff', 'Restored emoji: kek'} <= {m for _, m in lines}
    assert 'Member' not in roles_named(guild.state) and 'memes' not in by_name(guild.state, (0,))



@pytest.mark.parametrize('case', ['removed', 'matches', 'download 404'])
async def test_server_icon_step(emu, guild, bot, cog, logs, tmp_path, case):
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    before = guild.state.data['icon']
    if case == 'removed':
        path = edited(path, tmp_path, lambda d: d.update(guild_icon=None))
    elif case == 'download 404':
        await emu.as_user(guild.users['owner']).set_guild_icon('vandal')
        await emu.settle()
        del emu.world.assets[before]
    seen = len(logs)

    ok, summary = await cog.restore_from_backup(dg, path)

    assert ok is True and 'Encountered' not in summary
    edits = emu.find_requests('PATCH', '/guilds/{guild_id}')
    lines = [(lvl, m) for lvl, m in logs[seen:] if 'server icon' in m.lower()]
    if case == 'removed':
        assert guild.state.data['icon'] is None
        assert [e.reason for e in edits] == ['AntiNuke: Removing server icon to match backup']
        assert lines == [('INFO', 'Removed server icon for guild Rebuild Test to match backup')]
    elif case == 'matches':
        assert edits == [] and guild.state.data['icon'] == before
        assert lines == [('DEBUG', 'Server icon already matches backup for guild Rebuild Test')]
    else:
        assert edits == [] and guild.state.data['icon'] != before
        assert lines == [('WARNING', 'Failed to download server icon from backup: HTTP 404')]


async def test_missing_emojis_fill_the_free_slots_and_unreachable_images_are_reported(
        emu, guild, bot, cog, logs, tmp_path, monkeypatch):
    """Live entries do not use up free slots: with one slot free, the first missing emoji is
    restored even though a live one comes before it in the document."""
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    owner = emu.as_user(guild.users['owner'])
    await owner.delete_emoji(guild.emojis['kek'])
    await owner.delete_sticker(guild.stickers['wave'])
    await emu.settle()

    def more_emojis(doc):
        pog = next(e for e in doc['emojis'] if e['name'] == 'pog')
        doc['emojis'] += [dict(pog, id=1, name='late'), dict(pog, id=2, name='later')]
        doc['stickers'][0]['url'] = doc['stickers'][0]['url'].replace(str(guild.stickers['wave']), '404')
    path = edited(path, tmp_path, more_emojis)
    monkeypatch.setattr(type(dg), 'emoji_limit', property(lambda g: len(g.emojis) + 1))

    ok, summary = await cog.restore_from_backup(dg, path)
    await emu.settle()

    assert ok is True and 'Encountered' not in summary
    assert sorted(e['name'] for e in guild.state.emojis.values()) == ['kek', 'pog']
    assert guild.state.stickers == {}
    assert [(lvl, m) for lvl, m in restore_lines(logs) if 'emoji' in m or 'sticker' in m] == [
        ('INFO', 'Restored emoji: kek'),
        ('WARNING', 'Failed to download sticker wave from backup: HTTP 404')]


async def test_without_the_expressions_permission_emojis_and_stickers_are_left(emu, guild, bot, cog, logs, monkeypatch):
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    await emu.as_user(guild.users['owner']).delete_emoji(guild.emojis['pog'])
    await emu.settle()
    monkeypatch.setattr(discord.Permissions, 'create_expressions', property(lambda p: False))

    ok, summary = await cog.restore_from_backup(dg, path)

    assert ok is True and 'Encountered' not in summary
    assert emu.find_requests('POST', '/guilds/{guild_id}/emojis') == []
    assert [(lvl, m) for lvl, m in logs if 'Create Expressions' in m] == [
        ('WARNING', f"Missing 'Create Expressions' permission to restore emojis in guild {guild.id}"),
        ('WARNING', f"Missing 'Create Expressions' permission to restore stickers in guild {guild.id}")]


async def test_channel_placed_in_a_namesake_category_is_moved_into_its_saved_one(emu, guild, bot, cog, logs):
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    owner = emu.as_user(guild.users['owner'])
    staff = guild.channels['Staff']
    await owner.delete_channel(guild.channels['mod-log'])
    await owner.edit_channel(staff, position=5)
    decoy = await owner.create_channel('Staff', type='category', position=0)
    await emu.settle()

    ok, summary = await cog.restore_from_backup(dg, path)
    await emu.settle()

    assert ok is True
    [mod_log] = by_name(guild.state, (0,))['mod-log']
    assert mod_log['parent_id'] == str(staff)
    assert guild.state.channels[staff]['position'] == 0
    lines = [(lvl, m) for lvl, m in logs if ('mod-log' in m or 'for category' in m) and 'Backed up' not in m]
    # Moving Staff back renumbers the categories after it, so Games is set back too.
    assert lines == [('INFO', 'Restored text channel: mod-log in category: Staff'),
                     ('INFO', 'Corrected category and position for text channel mod-log'),
                     ('DEBUG', 'Fixed position for category Staff: 5 -> 0'),
                     ('DEBUG', 'Fixed position for category Games: 2 -> 1')]
    moves = emu.find_requests('PATCH', '/guilds/{guild_id}/channels')
    assert [m.reason for m in moves] == ['AntiNuke: Correcting restored channel category and position',
                                         'AntiNuke: Adjusting restored category position',
                                         'AntiNuke: Adjusting restored category position']
    created = emu.find_requests('POST', '/guilds/{guild_id}/channels')[-1]
    assert str(created.json['parent_id']) == decoy['id']
    assert '\u2022 Fixed 3 channel positions and categories\n' in summary


@pytest.mark.parametrize('saved, quoted', [
    (1e15, '1000000000000000.0'),
    (['a', 1], "['a', 1]"),
    ({'k': ["it's", 'caf\u00e9\u200b', None, True, -0.0]}, '{\'k\': ["it\'s", \'caf\u00e9\\u200b\', None, True, -0.0]}'),
])
async def test_log_lines_quote_a_saved_value_as_python_str_shows_it(emu, guild, bot, cog, logs, tmp_path, saved, quoted):
    dg = bot.get_guild(guild.id)
    path = await take_backup(cog, dg)
    path = edited(path, tmp_path, lambda d: next(c for c in d['text_channels'] if c['name'] == 'mod-log').update(
        category_name=saved))
    await emu.as_user(guild.users['owner']).delete_channel(guild.channels['mod-log'])
    await emu.settle()

    ok, _ = await cog.restore_from_backup(dg, path)

    assert ok is True and quoted == str(json.loads(json.dumps(saved)))
    assert [(lvl, m) for lvl, m in logs if m.startswith('Category ')] == [
        ('WARNING', f"Category '{quoted}' not found by name for channel mod-log")]
