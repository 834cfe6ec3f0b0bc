"""Python that runs inside the extension's calls and changes the cog's state meanwhile: a log
handler, an attribute of a discord.py object, a finaliser run by the collector. Each call must
go on with what it read before, or look its entry up again, and never touch a freed entry; the
sanitizer run (scripts/sanitize.sh) reports any that does."""

import contextlib
import copy
import gc
import logging
import types

import pytest

from qm_antinuke import antinuke as an
from qm_antinuke.antinuke import AntiNukeConfig

GUILD, AUTHOR = 5, 1


def protect(cog):
    cfg = AntiNukeConfig()
    cfg.enabled = True
    cfg.backups_enabled = False
    cog.guild_configs[GUILD] = cfg
    return cfg


def record(content):
    return {"content": content, "timestamp": 1.0, "channel_id": 7, "is_reply": False, "is_bot": False,
            "is_webhook": False}


async def no_answer(*args, **kwargs):
    return None


class Guild:
    """A guild whose member and role lookups first run `on_lookup`, as a host's subclass or a
    patched library could; it knows no member, and every role it is asked for."""

    def __init__(self, on_lookup):
        self.id = GUILD
        self.on_lookup = on_lookup

    def get_member(self, id):
        self.on_lookup(id)
        return None

    def get_role(self, id):
        self.on_lookup(id)
        return types.SimpleNamespace(id=id, mention=f"<@&{id}>")


class Context:
    def __init__(self, guild):
        self.guild = guild
        self.author = types.SimpleNamespace(id=2, mention="<@2>")
        self.channel = types.SimpleNamespace(id=7)
        self.prefix = "."
        self.sent = []

    async def send(self, content=None, **kwargs):
        self.sent.append(kwargs.get("embed", content))


# ---- a log handler ----------------------------------------------------------------------------


async def test_guilds_removed_by_a_log_handler_while_unsaved_settings_are_reported(cog, data_dir):
    for guild_id in (1, 2, 3):
        cog.get_guild_config(guild_id)
        (data_dir / "config" / f"{guild_id}_config.json").mkdir()  # no file can be renamed over it
    reported = []

    class Remover(logging.Handler):
        def emit(self, entry):
            text = entry.getMessage()
            if text.startswith("Error saving config for guild "):
                guild_id = int(text.split()[5].rstrip(":"))
                reported.append(guild_id)
                cog.guild_configs.pop(guild_id, None)  # the guild being saved, and the next one
                cog.guild_configs.pop(guild_id + 1, None)

    remover = Remover()
    logging.getLogger("qm_antinuke").addHandler(remover)
    try:
        cog.save_all_configs()
    finally:
        logging.getLogger("qm_antinuke").removeHandler(remover)
    assert reported == [1, 3]
    assert list(cog.guild_configs) == []


# ---- an attribute read ------------------------------------------------------------------------


class Message:
    """A message whose text is a property that runs `on_read` first."""

    def __init__(self, text, on_read):
        self.author = types.SimpleNamespace(id=AUTHOR, bot=False)
        self.guild = types.SimpleNamespace(id=GUILD)
        self.channel = types.SimpleNamespace(id=7)
        self.webhook_id = self.reference = None
        self.mentions, self.role_mentions, self.mention_everyone = [], [], False
        self._text, self._on_read = text, on_read

    @property
    def content(self):
        self._on_read()
        return self._text


@pytest.mark.parametrize("meddle", [
    lambda cog: cog.recent_message_contents.pop(GUILD),
    lambda cog: setattr(cog, "recent_message_contents", {}),
], ids=["the guild's authors removed", "the whole store replaced"])
async def test_a_message_whose_text_read_changes_the_stored_texts(cog, meddle):
    protect(cog)
    cog.recent_message_contents = {GUILD: {AUTHOR: [record("before")]}}
    await cog.on_message(Message("hello", lambda: meddle(cog)))
    assert [r["content"] for r in cog.recent_message_contents[GUILD][AUTHOR]] == ["hello"]


async def whitelist_by_command(cog, ctx):
    await cog.bot.get_command("antinuke whitelist list").callback(cog, ctx)
    return ctx.sent[0].fields[0].value


async def whitelist_by_panel(cog, ctx):
    async def done(*args, **kwargs):
        return types.SimpleNamespace(content="done", mentions=[])

    cog.bot.wait_for = done
    shown = []

    async def send_message(*args, embed=None, **kwargs):
        shown.append(embed)

    view = an.AntiNukeSetupView(cog, ctx)
    interaction = types.SimpleNamespace(response=types.SimpleNamespace(send_message=send_message))
    await an.AntiNukeSetupView.__dict__["manage_whitelist"](view, interaction, None)
    return shown[0].fields[0].value


@pytest.mark.parametrize("listing", [whitelist_by_command, whitelist_by_panel], ids=["command", "setup panel"])
async def test_a_guild_whose_member_lookup_replaces_the_whitelist_being_listed(cog, listing):
    cfg = protect(cog)
    cfg.whitelist = [11, 12, 13]

    def replace(id):
        cog.guild_configs[GUILD].whitelist = [99]

    shown = await listing(cog, Context(Guild(replace)))
    # The listing shows the whitelist it began with.
    assert shown == "Unknown User (11)\nUnknown User (12)\nUnknown User (13)"
    assert cog.guild_configs[GUILD].whitelist == [99]


async def test_a_guild_whose_role_lookup_removes_the_quarantine_record_being_read(cog):
    cfg = protect(cog)
    cfg.quarantine_role_id = 50
    cog.quarantined_users = {GUILD: {AUTHOR: {"roles": [60, 61, 62], "timestamp": "t"}}}

    def release(id):
        if id != 50:
            cog.quarantined_users[GUILD].pop(AUTHOR, None)

    restored = []

    async def add_roles(*roles, **kwargs):
        restored.extend(r.id for r in roles)

    member = types.SimpleNamespace(id=AUTHOR, mention=f"<@{AUTHOR}>", roles=[types.SimpleNamespace(id=50)],
                                   add_roles=add_roles, remove_roles=no_answer)
    ctx = Context(Guild(release))
    await cog.bot.get_command("antinuke unquarantine").callback(cog, ctx, member)
    # Every former role the record named goes back, though the record went during the lookups.
    assert restored == [60, 61, 62]
    assert ctx.sent[0].title.endswith("User Unquarantined")


# ---- a collection -----------------------------------------------------------------------------


@contextlib.contextmanager
def collections_running(action):
    """Nearly every allocation of a container starts a collection while this lasts (as on Python
    3.11, where one can start inside any of them), and each runs `action` first, as a
    finaliser it collected would."""
    kept = []

    def callback(phase, info):
        if phase == "start":
            action()
        else:
            # Young objects that stay: the collector's count is over its threshold again at the
            # next allocation, whatever is freed before it (a free counts down).
            kept.append([[] for _ in range(50)])

    threshold = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)


NESTED = [[1, [2, 3]], [4, [5, 6]], [7, [8, 9]], [10, [11, 12]]]


def texts_outside_ascii(cog):
    texts = ["Grüße", "GRÜSSE", "grüße", "Grüße", "ünd", "Ärger"]
    cog.recent_message_contents = {GUILD: {AUTHOR: [record(t) for t in texts]}}


def copy_texts(cog):
    cog.recent_message_contents = copy.deepcopy(cog.recent_message_contents)


def nested_whitelist(cog):
    protect(cog).whitelist = copy.deepcopy(NESTED)


def nested_threshold(cog):
    protect(cog).thresholds = {"ban": copy.deepcopy(NESTED)}


async def record_ban(cog):
    with pytest.raises(TypeError) as raised:
        await cog.record_action(GUILD, AUTHOR, "ban")
    return str(raised.value)


async def similarity(cog):
    return cog._check_message_similarity(GUILD, AUTHOR)


async def whitelist(cog):
    return cog.guild_configs[GUILD].whitelist


ACTIONS = {GUILD: {AUTHOR: {f"key{i}": [float(j) for j in range(i)] for i in range(8)} | {"channel_ids": {1, 2, 3}}}}


def actions(cog):
    cog.recent_actions = copy.deepcopy(ACTIONS)


async def actions_copied(cog):
    return copy.deepcopy(cog.recent_actions)


async def entry_as_dict(cog):
    return {key: list(value) for key, value in dict(cog.recent_actions[GUILD][AUTHOR]).items()}


@pytest.mark.parametrize("prepare, meddle, call, expected", [
    # Each lowered text is made by Python; the store is swapped for an equal copy meanwhile.
    (texts_outside_ascii, copy_texts, similarity, 3 / 6),
    # A settings field built into Python objects while the field is assigned an equal value.
    (nested_whitelist, lambda cog: setattr(cog.guild_configs[GUILD], "whitelist", copy.deepcopy(NESTED)),
     whitelist, NESTED),
    # A threshold that is no number, shown in the error while the thresholds are assigned again.
    (nested_threshold, lambda cog: setattr(cog.guild_configs[GUILD], "thresholds", {"ban": copy.deepcopy(NESTED)}),
     record_ban, f"'>=' not supported between 'int' and the threshold {NESTED}"),
    # The views: a store copied out, and an entry read item by item, while the store is replaced.
    (actions, actions, actions_copied, ACTIONS),
    (actions, actions, entry_as_dict, {k: list(v) for k, v in ACTIONS[GUILD][AUTHOR].items()}),
], ids=["message similarity", "settings field", "threshold error", "store copied", "entry read"])
async def test_state_replaced_by_a_collection_while_python_objects_are_made_from_it(cog, prepare, meddle, call,
                                                                                    expected):
    prepare(cog)
    with collections_running(lambda: meddle(cog)):
        result = await call(cog)
    assert result == expected


# ---- a finaliser --------------------------------------------------------------------------------


@pytest.mark.parametrize("let_go", [
    lambda cog: cog.message_cache.__delitem__(1),
    lambda cog: cog.message_cache.pop(1) and None,
    lambda cog: cog.message_cache.clear(),
    lambda cog: setattr(cog, "message_cache", {2: []}),
], ids=["deleted", "popped", "cleared", "map replaced"])
async def test_a_stored_object_whose_finaliser_changes_the_map_it_leaves(cog, let_go):
    seen = []

    class Meddler:
        def __del__(self):
            # Runs as the map lets go of it: the map no longer holds it, and may grow meanwhile.
            view = cog.message_cache
            seen.append(1 in view)
            for channel_id in range(100, 1100):
                view[channel_id] = []

    cog.message_cache[1] = Meddler()
    let_go(cog)
    gc.collect()
    assert seen == [False]
    assert 1 not in cog.message_cache and all(c in cog.message_cache for c in range(100, 1100))
