// Bringing back what the attacker deleted, from the backup document: text and voice
// channels and categories (with their overwrites, the quarantine role's among them, and saved
// messages), then roles. Objects the guild still has, by id or by name in any letter case, are
// left alone.
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "qm_antinuke/detection/own_changes.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/recovery/follow.hpp"
#include "qm_antinuke/recovery/model/report.hpp"
#include "qm_antinuke/recovery/run_state.hpp"

namespace qm::recovery {

using model::Json;
using model::required;

namespace {

// record.get(key, fallback) as a Python value.
py::object get_or(const Json& record, const char* key, py::object fallback) {
    auto it = record.find(key);
    return it == record.end() ? fallback : from_json(*it);
}

// The "overwrites" list of a record being recreated; a record without one has none.
const Json& overwrites_or_empty(const Json& record) {
    static const Json empty = Json::array();
    auto it = record.find("overwrites");
    return it == record.end() ? empty : *it;
}

std::string lowered(py::handle name) { return str_of(name.attr("lower")()); }

// The parent of a recreated text or voice channel: by saved name first, then by saved id.
py::object parent_category(py::handle guild, const Json& record, py::handle name, const char* kind) {
    py::object category = py::none();
    py::object category_name = get_or(record, "category_name", py::none());
    if (py::bool_(category_name)) {
        for (py::handle c : guild.attr("categories")) {
            if (category_name.equal(c.attr("name"))) {
                category = py::reinterpret_borrow<py::object>(c);
                break;
            }
        }
        if (category.is_none())
            log_warning(cat("Category '", category_name, "' not found by name for recovery of ", kind, " ", name));
    }
    py::object category_id = get_or(record, "category_id", py::none());
    if (category.is_none() && py::bool_(category_id)) category = guild.attr("get_channel")(category_id);
    return category;
}

enum class Kind { text, voice, category };

struct KindInfo {
    const char* list;
    const char* exists_text;  // "AntiNuke: <...> '{name}' already exists by name, skipping restoration"
    const char* action_text;
    const char* recovered_text;
    const char* error_text;
    const char* warning_kind;
};

const KindInfo& info(Kind k) {
    static const KindInfo table[] = {
        {"text_channels", "AntiNuke: Channel '", "Restored deleted text channel: ",
         "AntiNuke: Recovered deleted text channel: ", "Error recovering text channel ", "channel"},
        {"voice_channels", "AntiNuke: Voice channel '", "Restored deleted voice channel: ",
         "AntiNuke: Recovered deleted voice channel: ", "Error recovering voice channel ", "voice channel"},
        {"categories", "AntiNuke: Category '", "Restored deleted category: ", "AntiNuke: Recovered deleted category: ",
         "Error recovering category ", ""},
    };
    return table[static_cast<int>(k)];
}

// Creates one object from its record; the name test is done. Everything here is guarded
// by the caller.
Task<void> create_from_record(Run run, Kind kind, const Json* record_ptr, std::int64_t deleted_id,
                              std::shared_ptr<std::unordered_set<std::string>> names) {
    const Json& record = *record_ptr;
    py::object guild = run->guild;
    py::object name = from_json(required(record, "name"));
    py::dict overwrites = overwrite_map(guild, overwrites_or_empty(record));
    // In the creation itself: no window in which the attacker, quarantined, may write there.
    deny_quarantine_role(run->self, guild, overwrites);
    py::object created;
    // Its creation event is then known as the bot's own.
    detection::OwnChange own(run->self, id_of(guild), detection::support::OwnKind::channel_create);
    if (kind == Kind::category) {
        created = co_await py_await(guild.attr("create_category")(py::arg("name") = name,
                                                                  py::arg("overwrites") = overwrites,
                                                                  py::arg("position") = get_or(record, "position", py::int_(0))));
    } else {
        py::object category = parent_category(guild, record, name, info(kind).warning_kind);
        if (kind == Kind::text) {
            created = co_await py_await(guild.attr("create_text_channel")(
                py::arg("name") = name, py::arg("topic") = get_or(record, "topic", py::none()),
                py::arg("category") = category, py::arg("overwrites") = overwrites,
                py::arg("nsfw") = get_or(record, "nsfw", py::bool_(false)),
                py::arg("slowmode_delay") = get_or(record, "slowmode_delay", py::int_(0))));
        } else {
            py::object saved = get_or(record, "bitrate", py::int_(64000));
            // The guild's limit is a float in the library; the request wants an integer.
            py::object limit = py::int_(guild.attr("bitrate_limit"));
            py::object bitrate = limit < saved ? limit : saved;
            created = co_await py_await(guild.attr("create_voice_channel")(
                py::arg("name") = name, py::arg("category") = category, py::arg("overwrites") = overwrites,
                py::arg("bitrate") = bitrate, py::arg("user_limit") = get_or(record, "user_limit", py::int_(0))));
        }
    }
    own.succeeded(id_of(created));
    run->current_channels[id_of(created)] = created;
    names->insert(lowered(name));
    run->recovery_actions.push_back(cat(info(kind).action_text, name));
    log_info(cat(info(kind).recovered_text, name));
    // Before the repost: the run's own summary goes to the log channel made again too.
    if (kind != Kind::category) co_await follow_log_channel(run->self, run->guild, deleted_id, created);
    if (kind == Kind::text) co_await py_await(run->self.attr("restore_channel_messages")(created, py_id(deleted_id)));
}

// Handles one record matched by id; answers nothing, logs its own failure.
Task<void> recreate_one(Run run, Kind kind, const Json* record, std::int64_t deleted_id,
                        std::shared_ptr<std::unordered_set<std::string>> names) {
    py::object name = from_json(required(*record, "name"));
    if (names->count(lowered(name))) {
        log_info(cat(info(kind).exists_text, name, "' already exists by name, skipping restoration"));
        co_return;
    }
    auto created = co_await attempt(create_from_record(run, kind, record, deleted_id, names));
    if (!created) {
        core::stop_if_closed(run->self);
        log_error(cat(info(kind).error_text, name, ": ", created.error().text));
    }
}

// Ids of deleted categories first, so the channels that follow can find their parent by
// name again; otherwise the audit log's order.
std::vector<std::int64_t> categories_first(const Run& run) {
    std::vector<std::int64_t> first, rest;
    const Json& categories = model::document_list(run->backup, "categories");
    for (std::int64_t id : run->deleted_channel_ids.ids()) {
        bool is_category = false;
        for (const Json& rec : categories) {
            if (!rec.is_object() || !rec.contains("id")) continue;
            if (auto v = model::json_int64(rec["id"]); v && *v == id) {
                is_category = true;
                break;
            }
        }
        (is_category ? first : rest).push_back(id);
    }
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// Creates a deleted role again from its saved record.
Task<void> recreate_role(Run run, const Json& rec, py::object name, std::int64_t deleted_id) {
    detection::OwnChange own(run->self, id_of(run->guild), detection::support::OwnKind::role_create);
    py::object role = co_await py_await(run->guild.attr("create_role")(
        py::arg("name") = name, py::arg("permissions") = rt().Permissions(get_or(rec, "permissions", py::int_(0))),
        py::arg("color") = rt().Color(get_or(rec, "color", py::int_(0))),
        py::arg("hoist") = get_or(rec, "hoist", py::bool_(false)),
        py::arg("mentionable") = get_or(rec, "mentionable", py::bool_(false))));
    own.succeeded(id_of(role));
    run->current_roles[id_of(role)] = role;
    run->recreated_roles[deleted_id] = role;
    run->recovery_actions.push_back(cat("Restored deleted role: ", name));
    log_info(cat("AntiNuke: Recovered deleted role: ", name));
}

}  // namespace

Task<void> recreate_channels(Run run) {
    auto names = std::make_shared<std::unordered_set<std::string>>();
    for (py::handle ch : run->guild.attr("channels")) names->insert(lowered(ch.attr("name")));

    for (std::int64_t channel_id : categories_first(run)) {
        core::stop_if_told(run->self);
        if (run->current_channels.contains(channel_id)) {
            log_info(cat("AntiNuke: Channel ", channel_id, " already exists by ID, skipping restoration"));
            continue;
        }
        bool found = false;
        for (Kind kind : {Kind::text, Kind::voice}) {
            if (found) break;
            if (const Json* rec = model::find_record(model::document_list(run->backup, info(kind).list), channel_id)) {
                found = true;
                co_await recreate_one(run, kind, rec, channel_id, names);
            }
        }
        if (found) continue;
        if (const Json* rec = model::find_record(model::document_list(run->backup, "categories"), channel_id))
            co_await recreate_one(run, Kind::category, rec, channel_id, names);
    }
}

Task<void> recreate_roles(Run run) {
    std::unordered_set<std::string> names;
    for (py::handle role : run->guild.attr("roles")) names.insert(lowered(role.attr("name")));
    const Json& roles = model::document_list(run->backup, "roles");

    for (std::int64_t role_id : run->deleted_role_ids.ids()) {
        if (run->current_roles.contains(role_id)) {
            log_info(cat("AntiNuke: Role ", role_id, " already exists by ID, skipping restoration"));
            continue;
        }
        const Json* rec = model::find_record(roles, role_id);
        if (!rec) continue;
        py::object name = from_json(required(*rec, "name"));
        const std::string key = lowered(name);
        if (names.count(key)) {
            log_info(cat("AntiNuke: Role '", name, "' already exists by name, skipping restoration"));
            continue;
        }
        core::stop_if_told(run->self);
        auto created = co_await attempt(recreate_role(run, *rec, name, role_id));
        if (created) {
            names.insert(key);
        } else {
            core::stop_if_closed(run->self);
            log_error(cat("Error recovering role ", name, ": ", created.error().text));
        }
    }
}

py::dict overwrite_map(py::handle guild, const Json& records, py::handle unresolved) {
    if (!records.is_array()) throw std::runtime_error("overwrite records are not a list");
    py::dict map;
    for (const Json& rec : records) {
        const bool is_role = required(rec, "type") == "role";
        py::object id = from_json(required(rec, "id"));
        py::object target = guild.attr(is_role ? "get_role" : "get_member")(id);
        if (target.is_none() && unresolved && unresolved.contains(id)) {
            // A target the library could not resolve on the live channel: the same id and
            // kind is the same overwrite, even if the member is not in the cache.
            py::object live = unresolved[id];
            const bool live_is_role = py::getattr(live, "type", py::none()).is(rt().Role);
            if (live_is_role == is_role) target = live;
        }
        if (target.is_none()) continue;
        py::object allow = rt().Permissions(from_json(required(rec, "allow")));
        py::object deny = rt().Permissions(from_json(required(rec, "deny")));
        map[target] = rt().PermissionOverwrite.attr("from_pair")(allow, deny);
    }
    return map;
}

}  // namespace qm::recovery
