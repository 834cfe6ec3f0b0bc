// The backup writer: one run snapshots a guild's configuration into the backup document,
// refreshes the recent-message snapshots of its readable text channels, writes the guild's
// backup file and posts the backup notice.
#include <cmath>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "qm_antinuke/backup/backup.hpp"
#include "qm_antinuke/backup/model/document.hpp"
#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/core/async_files.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/http.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/request_budget.hpp"

namespace qm::backup {

using model::Json;

namespace {

py::object path_object(const std::filesystem::path& p) {
    static auto* Path = new py::object(py::module_::import("pathlib").attr("Path"));
    return (*Path)(p.string());
}

// Permission names as the library lists them, with their bits; read once, since the set of
// flags is fixed for the life of the interpreter.
const std::vector<model::PermissionFlag>& permission_flags() {
    static auto* table = [] {
        auto* t = new std::vector<model::PermissionFlag>();
        py::dict valid = rt().Permissions.attr("VALID_FLAGS");
        for (py::handle item : rt().Permissions.attr("all")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object name = pair[0];
            t->emplace_back(name.cast<std::string>(), valid[name].cast<std::uint64_t>());
        }
        return t;
    }();
    return *table;
}

Json names_json(std::uint64_t bits) {
    Json out = Json::array();
    for (auto& name : model::permission_names(bits, permission_flags())) out.push_back(std::move(name));
    return out;
}

Json j(py::handle value) { return to_json(value); }
Json text(py::handle value) { return Json(str_of(value)); }
Json nullable_name(py::handle obj) { return obj.is_none() ? Json(nullptr) : j(obj.attr("name")); }

// Fields saved as the library gives them, each under its attribute's name, in this order.
void copy_attrs(Json& rec, py::handle obj, std::initializer_list<const char*> names) {
    for (const char* name : names) rec[name] = j(obj.attr(name));
}

// A record that opens with the object's id, then the attributes named.
Json id_record(py::handle obj, std::initializer_list<const char*> names) {
    Json rec = Json::object();
    rec["id"] = id_of(obj);
    copy_attrs(rec, obj, names);
    return rec;
}

// Overwrites come from the channel's raw (id, type, allow, deny) entries: the library's
// PermissionOverwrite keeps only the flags it names, and a newer permission would be lost.
// The target is resolved the way the library's `overwrites` map resolves it.
Json overwrite_records(py::handle guild, py::handle channel) {
    Json list = Json::array();
    for (py::handle ow : channel.attr("_overwrites")) {
        const std::int64_t id = ow.attr("id").cast<std::int64_t>();
        const int type = ow.attr("type").cast<int>();
        const std::uint64_t allow = ow.attr("allow").cast<std::uint64_t>();
        const std::uint64_t deny = ow.attr("deny").cast<std::uint64_t>();
        py::object target = py::none();
        if (type == 0)
            target = guild.attr("get_role")(id);
        else if (type == 1)
            target = guild.attr("get_member")(id);
        if (target.is_none())
            target = rt().Object(py::arg("id") = id, py::arg("type") = type == 0 ? rt().Role : rt().User);
        Json rec = Json::object();
        rec["id"] = id;
        rec["type"] = is_instance(target, rt().Role) ? "role" : "member";
        rec["name"] = py::hasattr(target, "name") ? j(target.attr("name")) : text(target);
        rec["allow"] = allow;
        rec["deny"] = deny;
        rec["allow_permissions"] = names_json(allow);
        rec["deny_permissions"] = names_json(deny);
        list.push_back(std::move(rec));
    }
    return list;
}

void log_overwrites(const char* kind, py::handle channel, const Json& rec) {
    if (!debug_enabled()) return;
    log_debug(cat("Backed up ", kind, ": ", channel.attr("name"), " with ", rec["overwrites"].size(),
                  " permission overwrites"));
}

// Roles, categories and every kind of channel: read from the library's cache without a
// single suspension, so the lists are one consistent picture of the guild.
void record_structure(py::handle guild, Json& doc) {
    for (py::handle role : guild.attr("roles")) {
        if (role.attr("is_default")().cast<bool>()) continue;
        Json r = id_record(role, {"name"});
        r["permissions"] = j(role.attr("permissions").attr("value"));
        r["color"] = j(role.attr("color").attr("value"));
        copy_attrs(r, role, {"hoist", "mentionable", "position"});
        py::object icon = role.attr("icon");
        r["icon"] = icon.is_none() ? Json(nullptr) : text(icon.attr("url"));
        r["unicode_emoji"] = j(role.attr("unicode_emoji"));
        doc["roles"].push_back(std::move(r));
    }

    for (py::handle cat_ch : guild.attr("categories")) {
        Json c = id_record(cat_ch, {"name", "position"});
        c["overwrites"] = overwrite_records(guild, cat_ch);
        log_overwrites("category", cat_ch, c);
        doc["categories"].push_back(std::move(c));
    }

    for (py::handle ch : guild.attr("text_channels")) {
        Json c = id_record(ch, {"name", "topic", "position", "category_id"});
        c["category_name"] = nullable_name(ch.attr("category"));
        c["nsfw"] = j(ch.attr("is_nsfw")());
        copy_attrs(c, ch, {"slowmode_delay", "default_auto_archive_duration"});
        c["default_thread_slowmode_delay"] = j(py::getattr(ch, "default_thread_slowmode_delay", py::none()));
        c["overwrites"] = overwrite_records(guild, ch);
        log_overwrites("text channel", ch, c);
        doc["text_channels"].push_back(std::move(c));
    }

    for (py::handle ch : guild.attr("voice_channels")) {
        Json c = id_record(ch, {"name", "position", "category_id"});
        c["category_name"] = nullable_name(ch.attr("category"));
        copy_attrs(c, ch, {"bitrate", "user_limit", "rtc_region"});
        py::object vqm = ch.attr("video_quality_mode");
        c["video_quality_mode"] = vqm.is_none() ? Json(nullptr) : j(vqm.attr("value"));
        c["overwrites"] = overwrite_records(guild, ch);
        log_overwrites("voice channel", ch, c);
        doc["voice_channels"].push_back(std::move(c));
    }

    for (py::handle th : guild.attr("threads")) {
        Json t = id_record(th, {"name", "parent_id", "slowmode_delay", "archived", "auto_archive_duration", "locked"});
        t["type"] = j(th.attr("type").attr("value"));
        doc["thread_channels"].push_back(std::move(t));
    }

    for (py::handle ch : guild.attr("forums")) {
        Json c = id_record(ch, {"name", "position", "category_id"});
        c["category_name"] = nullable_name(ch.attr("category"));
        c["nsfw"] = j(ch.attr("is_nsfw")());
        c["topic"] = j(ch.attr("topic"));
        c["overwrites"] = overwrite_records(guild, ch);
        Json tags = Json::array();
        for (py::handle tag : ch.attr("available_tags")) {
            Json t = id_record(tag, {"name"});
            py::object emoji = tag.attr("emoji");
            t["emoji"] = emoji.is_none() ? Json(nullptr) : text(emoji);
            tags.push_back(std::move(t));
        }
        c["available_tags"] = std::move(tags);
        log_overwrites("forum channel", ch, c);
        doc["forum_channels"].push_back(std::move(c));
    }
}

void record_emojis_and_stickers(py::handle guild, Json& doc) {
    for (py::handle e : guild.attr("emojis")) {
        Json r = id_record(e, {"name"});
        r["url"] = text(e.attr("url"));
        copy_attrs(r, e, {"animated", "available", "managed"});
        doc["emojis"].push_back(std::move(r));
    }
    for (py::handle s : guild.attr("stickers")) {
        Json r = id_record(s, {"name", "description"});
        r["url"] = text(s.attr("url"));
        r["format"] = j(s.attr("format").attr("value"));
        doc["stickers"].push_back(std::move(r));
    }
}

// A webhook record carries no token and no URL: the backup file must not hand out the
// means to post as the webhook.
Json webhook_record(py::handle w) {
    Json r = id_record(w, {"name", "channel_id"});
    r["type"] = j(w.attr("type").attr("value"));
    return r;
}

Json ban_record(py::handle b) {
    py::object user = b.attr("user");
    Json r = Json::object();
    r["user_id"] = id_of(user);
    r["user_name"] = j(user.attr("name"));
    r["reason"] = j(b.attr("reason"));
    return r;
}

// One listing of the guild's bans or webhooks.
Task<py::list> list_once(py::object guild, bool bans) {
    if (!bans) co_return py::list(co_await py_await(guild.attr("webhooks")()));
    py::list listed;
    AsyncIter it(guild.attr("bans")(py::arg("limit") = py::none()));
    while (auto b = co_await it.next()) listed.append(*b);
    co_return listed;
}

// The listing's records into `out`: one limiter slot, at most three attempts, waits of 5 and
// 10 seconds (or the error's own retry_after) after a rate-limited attempt. The error of the
// last attempt goes on.
Task<void> list_with_retries(py::object self, py::object guild, bool bans, const char* word, Json& out) {
    co_await cache::acquire(core::state_of(self).rate_limiter);
    const int max_retries = 3;
    const int retry_delay = 5;
    for (int attempt_no = 0; attempt_no < max_retries; ++attempt_no) {
        auto listed = co_await attempt(list_once(guild, bans));
        if (listed) {
            for (py::handle item : *listed) out.push_back(bans ? ban_record(item) : webhook_record(item));
            co_return;
        }
        const CaughtError& err = listed.error();
        if (err.is(rt().HTTPException) && py::int_(err.py->value().attr("status")).cast<int>() == 429) {
            if (attempt_no < max_retries - 1) {
                py::object ev = err.py->value();
                py::object own = py::getattr(ev, "retry_after", py::none());
                double wait;
                std::string shown;
                if (!own.is_none()) {
                    wait = own.cast<double>();
                    shown = str_of(own);
                } else {
                    const int w = retry_delay * (1 << attempt_no);
                    wait = w;
                    shown = std::to_string(w);
                }
                log_warning(cat("Rate limited while fetching ", word, ", retrying in ", shown, "s (attempt ",
                                attempt_no + 1, "/", max_retries, ")"));
                co_await sleep(wait);
                continue;
            }
            log_error(cat("Failed to fetch ", word, " after ", max_retries, " attempts due to rate limiting"));
        }
        err.rethrow();
    }
}

// The webhook or ban listing. Every error ends here; the answer is the list of records made
// before it.
Task<Json> retried_listing(py::object self, py::object guild, bool bans) {
    const char* word = bans ? "bans" : "webhooks";
    const std::string guild_name = str_of(guild.attr("name"));
    Json out = Json::array();
    auto listed = co_await attempt(list_with_retries(self, guild, bans, word, out));
    // With the client closed the run stops, and says so once.
    if (!listed && !core::client_closed(self.attr("bot"))) {
        const CaughtError& failure = listed.error();
        const std::string shown = model::redact_webhook_tokens(failure.text);
        if (failure.is(rt().Forbidden))
            log_warning(cat("No permission to fetch ", word, " in ", guild_name));
        else if (failure.is(rt().HTTPException))
            log_error(cat("HTTP error while fetching ", word, " in ", guild_name, ": ", shown));
        else
            log_error(cat("Unexpected error while fetching ", word, " in ", guild_name, ": ", shown));
    }
    co_return out;
}

// The icon record without the image: what is known without a download.
Json icon_without_data(py::handle icon) {
    Json r = Json::object();
    r["url"] = text(icon.attr("url"));
    r["hash"] = j(icon.attr("key"));
    r["animated"] = j(icon.attr("is_animated")());
    return r;
}

// The icon record with the image, downloaded again; without it when the download answers
// anything but 200.
Task<Json> icon_with_data(py::object self, py::object guild, py::object icon) {
    co_await cache::acquire(core::state_of(self).rate_limiter);
    Download got = co_await http_get(icon.attr("url"));
    if (!got.body) {
        log_warning(cat("Failed to download server icon for backup: HTTP ", got.status));
        co_return icon_without_data(icon);
    }
    Json full = icon_without_data(icon);
    full["data"] = model::base64_encode(got.body->cast<std::string>());
    full["format"] = icon.attr("is_animated")().cast<bool>() ? "gif" : "png";
    log_info(cat("Backed up server icon with data for guild ", guild.attr("name")));
    co_return full;
}

Task<Json> icon_record(py::object self, py::object guild) {
    py::object icon = guild.attr("icon");
    if (icon.is_none()) {
        log_debug(cat("No server icon to backup for guild ", guild.attr("name")));
        co_return Json(nullptr);
    }
    auto rec = co_await attempt(icon_with_data(self, guild, icon));
    if (rec) co_return *std::move(rec);
    if (!core::client_closed(self.attr("bot"))) log_error(cat("Error backing up server icon: ", rec.error().text));
    try {
        co_return icon_without_data(guild.attr("icon"));
    } catch (...) {
        log_error(cat("Error in fallback icon backup: ", caught().text));
    }
    co_return Json(nullptr);
}

// One channel of the message pass; answers how many of its messages were kept.
Task<std::size_t> snapshot_channel(py::object self, py::object channel, py::object me) {
    co_await cache::acquire(core::state_of(self).rate_limiter);
    if (!channel.attr("permissions_for")(me).attr("read_message_history").cast<bool>()) {
        log_debug(cat("No permission to read message history in ", channel.attr("name")));
        co_return 0;
    }
    // Through the cog's attribute, like every other caller of the refresh.
    py::object snaps = co_await py_await(self.attr("backup_channel_messages")(channel));
    const auto n = py::len(snaps);
    if (n > 0) log_debug(cat("Backed up ", n, " messages from ", channel.attr("name")));
    co_await sleep(0.5);
    co_return n;
}

// Answers why the pass stopped before its last channel, or nullptr when it went through all.
Task<const char*> message_pass(py::object self, py::object guild) {
    py::list channels(guild.attr("text_channels"));
    const auto count = py::len(channels);
    log_info(cat("Starting message backup for ", count, " text channels..."));
    std::size_t messages = 0;
    py::object me = guild.attr("me");
    for (py::handle h : channels) {
        // Checked before each channel: a closed client fails every read alike, and at the
        // backup's pacing the rest would take half a second a channel.
        if (const char* why = core::stop_reason(self)) co_return why;
        py::object channel = py::reinterpret_borrow<py::object>(h);
        auto snapped = co_await attempt(snapshot_channel(self, channel, me));
        if (snapped)
            messages += *snapped;
        else if (const char* why = core::stop_reason(self))
            co_return why;
        else
            log_error(cat("Error backing up messages from channel ", channel.attr("name"), ": ", snapped.error().text));
    }
    log_info(cat("Message backup completed: ", messages, " messages from ", count, " channels"));
    co_return nullptr;
}

Task<void> post_backup_notice(py::object guild, std::int64_t channel_id) {
    py::object channel = guild.attr("get_channel")(channel_id);
    if (!channel.is_none()) {
        py::object embed = make_embed(cat(emoji::kFireball, " Server Backup Created"),
                                      "A backup of the server configuration has been created.", color("blue"), true);
        co_await py_await(channel.attr("send")(py::arg("embed") = embed));
    }
}

Task<void> backup_notice(py::object self, py::object guild) {
    auto cfg = self_call::get_guild_config(self, id_of(guild));
    auto channel_id = cfg->log_channel();
    if (!channel_id || *channel_id == 0) co_return;
    auto sent = co_await attempt(post_backup_notice(guild, *channel_id));
    if (!sent) log_error(cat("Failed to send backup notification: ", sent.error().text));
}

// What a run ends with: the file written, or why it stopped before writing it.
struct RunEnd {
    py::object path;
    const char* stopped = nullptr;
};

// The run stops, before anything is written, once its client is closed (every request left
// would fail alike) or its cog unloaded (the backup file belongs to the cog that replaces it).
Task<RunEnd> write_backup(py::object self, py::object guild) {
    core::CogState& st = core::state_of(self);
    const std::int64_t guild_id = id_of(guild);
    log_info(cat("Creating backup for guild ", guild.attr("name"), " (", guild_id, ")"));
    Json doc = model::backup_skeleton(str_of(now_local().attr("isoformat")()), guild_id, to_json(guild.attr("name")));

    doc["guild_icon"] = co_await icon_record(self, guild);
    record_structure(guild, doc);
    record_emojis_and_stickers(guild, doc);
    if (const char* why = core::stop_reason(self)) co_return RunEnd{py::none(), why};
    doc["webhooks"] = co_await retried_listing(self, guild, false);
    doc["bans"] = co_await retried_listing(self, guild, true);
    if (const char* why = co_await message_pass(self, guild)) co_return RunEnd{py::none(), why};
    if (const char* why = core::stop_reason(self)) co_return RunEnd{py::none(), why};

    // Serialized whole before the write, and written to a temporary name that is renamed
    // over the old file: a failed or cancelled write, or an overlapping run, never leaves
    // the guild without a complete backup.
    const std::filesystem::path file = st.backup_dir / model::backup_file_name(guild_id);
    co_await core::write_file_async(file, model::dump_json(doc));
    py::object path = path_object(file);
    log_info(cat("Backup for ", guild.attr("name"), " completed and saved to ", path));

    co_await backup_notice(self, guild);
    co_return RunEnd{path};
}

Task<py::object> backup_run(py::object self, py::object guild) {
    auto written = co_await attempt(write_backup(self, guild));
    if (!written) {
        log_error(cat("Error creating backup for guild ", py::getattr(guild, "id", py::none()), ": ", written.error().text));
        log_error(written.error().traceback());
        co_return py::make_tuple(false, written.error().text);
    }
    if (const char* why = written->stopped) {
        log_warning(cat("Backup for guild ", guild.attr("name"), " (", guild.attr("id"), ") stopped: ", why));
        co_return py::make_tuple(false, why);
    }
    co_return py::make_tuple(true, written->path);
}

}  // namespace

// Runs for one guild take turns (the sweep, a command, a panel button, a host's own call):
// each writes the same file, and each should snapshot the guild after the one before it.
Task<py::object> create_backup(py::object self, py::object guild) {
    // A backup takes one turn among the guilds' reads: it never holds up the reads that find a raid.
    RequestsInBackground background;
    py::object id = py::getattr(guild, "id", py::none());
    // Without a usable id the run fails on its own, with its own answer.
    if (!py::isinstance<py::int_>(id)) co_return co_await backup_run(self, guild);
    py::object& slot = core::state_of(self).backup_locks[id.cast<std::int64_t>()];
    if (!slot) slot = rt().asyncio.attr("Lock")();
    py::object lock = slot;
    if (lock.attr("locked")().cast<bool>())
        log_info(cat("Backup for guild ", guild.attr("name"), " (", id, ") waits for the backup already running"));
    co_await py_await(lock.attr("acquire")());
    LockHold hold(lock);
    co_return co_await backup_run(self, guild);
}

void add_methods(ClassBuilder& cog) {
    cog.def<&create_backup>("create_backup", {{"guild"}},
                  "Back the guild up to its backup file; answers (success, path or error text).");
    cog.def<&get_latest_backup>("get_latest_backup", {{"guild_id", py::module_::import("builtins").attr("int")}}, "The path of the guild's backup file, or None.");
    cog.def<&backup_channel_messages>("backup_channel_messages", {{"channel"}},
                  "Refresh the channel's recent-message snapshots.");
    cog.def<&cache_message_background>("_cache_message_background", {{"message"}});
}

}  // namespace qm::backup
