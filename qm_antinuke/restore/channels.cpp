// Category and channel restore: categories first, at their saved positions, then text, voice
// and forum channels placed into the category of their saved name (or, failing that, of their
// saved id). Each is made with its saved overwrites and the quarantine role's. Text and voice
// channels are recorded for the position correction.
#include <algorithm>
#include <optional>
#include <string>

#include "qm_antinuke/detection/own_changes.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/recovery/follow.hpp"
#include "qm_antinuke/restore/run.hpp"

namespace qm::restore {

namespace {

enum class Kind { text, voice, forum };

struct KindTexts {
    const char* list_key;
    const char* live_attr;
    const char* by_name_tail;  // after "... not found by name for "
    const char* by_id_tail;    // after "... not found by ID for "; null: no warning
    const char* restored;
    const char* error;
};

const KindTexts& texts(Kind k) {
    static const KindTexts text{"text_channels", "text_channels", "channel ", "channel ", "Restored text channel: ",
                                "Error restoring text channel "};
    static const KindTexts voice{"voice_channels", "voice_channels", "voice channel ", "voice channel ",
                                 "Restored voice channel: ", "Error restoring voice channel "};
    static const KindTexts forum{"forum_channels", "forums", "forum channel ", nullptr, "Restored forum channel: ",
                                 "Error restoring forum channel "};
    return k == Kind::text ? text : k == Kind::voice ? voice : forum;
}

// The category a restored channel goes into: the first live category of the saved name,
// else the live channel of the saved category id, else none.
py::object find_category(py::handle guild, const Json& rec, const std::string& name, const KindTexts& t) {
    py::object category = py::none();
    if (model::is_set(rec, "category_name")) {
        py::object wanted = py_of(rec["category_name"]);
        for (py::handle c : guild.attr("categories")) {
            if (py::object(c.attr("name")).equal(wanted)) {
                category = py::reinterpret_borrow<py::object>(c);
                break;
            }
        }
        if (category.is_none())
            log_warning(cat("Category '", str_of_json(rec["category_name"]), "' not found by name for ", t.by_name_tail, name));
    }
    if (category.is_none() && model::is_set(rec, "category_id")) {
        category = guild.attr("get_channel")(py_of(rec["category_id"]));
        if (category.is_none() && t.by_id_tail)
            log_warning(cat("Category ", str_of_json(rec["category_id"]), " not found by ID for ", t.by_id_tail, name,
                            ", creating without category"));
    }
    return category;
}

py::object value_or(const Json& rec, const char* key, py::object fallback) {
    auto it = rec.find(key);
    return it == rec.end() ? fallback : py_of(*it);
}

// One saved channel, created again with its settings.
Task<void> restore_channel(RunPtr run, const Json& data, Kind kind) {
    const KindTexts& t = texts(kind);
    py::object guild = run->guild;
    py::dict overwrites = overwrite_map(guild, model::required(data, "overwrites"));
    // In the creation itself, so the channel is never open to a quarantined member.
    recovery::deny_quarantine_role(run->self, guild, overwrites);
    const std::string name = str_of_json(model::required(data, "name"));
    py::object category = find_category(guild, data, name, t);
    py::dict kw;
    kw["name"] = py_of(data["name"]);
    if (kind == Kind::text) {
        kw["topic"] = value_or(data, "topic", py::none());
        kw["category"] = category;
        kw["overwrites"] = overwrites;
        kw["nsfw"] = value_or(data, "nsfw", py::bool_(false));
        kw["slowmode_delay"] = value_or(data, "slowmode_delay", py::int_(0));
        kw["default_auto_archive_duration"] = value_or(data, "default_auto_archive_duration", py::int_(1440));
    } else if (kind == Kind::voice) {
        kw["category"] = category;
        kw["overwrites"] = overwrites;
        // The guild's limit is a float in the library; the request wants an integer.
        py::object limit = py::int_(guild.attr("bitrate_limit"));
        py::object bitrate = value_or(data, "bitrate", py::int_(64000));
        kw["bitrate"] = limit < bitrate ? limit : bitrate;
        kw["user_limit"] = value_or(data, "user_limit", py::int_(0));
        if (model::is_set(data, "rtc_region")) kw["rtc_region"] = py_of(data["rtc_region"]);
        if (model::is_set(data, "video_quality_mode"))
            kw["video_quality_mode"] = rt().discord.attr("VideoQualityMode")(py_of(data["video_quality_mode"]));
    } else {
        kw["topic"] = value_or(data, "topic", py::none());
        kw["position"] = py_of(model::required(data, "position"));
        kw["category"] = category;
        kw["overwrites"] = overwrites;
        kw["nsfw"] = py_of(model::required(data, "nsfw"));
    }
    const char* create = kind == Kind::text ? "create_text_channel"
                         : kind == Kind::voice ? "create_voice_channel"
                                               : "create_forum";
    // Its creation event is then known as the bot's own.
    detection::OwnChange own(run->self, id_of(guild), detection::support::OwnKind::channel_create);
    py::object channel = co_await py_await(guild.attr(create)(**kw));
    own.succeeded(id_of(channel));
    if (kind != Kind::forum) {
        RestoredChannel r{channel, *model::json_int64(model::required(data, "position")),
                          model::is_set(data, "category_id") ? model::json_int64(data["category_id"]) : std::nullopt,
                          name};
        (kind == Kind::text ? run->restored_text_channels : run->restored_voice_channels).push_back(std::move(r));
    }
    run->counts.created_channels += 1;
    if (kind == Kind::forum)
        log_info(cat(t.restored, name));
    else
        log_info(cat(t.restored, name, " in category: ", category.is_none() ? std::string("None") : str_of(category.attr("name"))));
    if (auto saved_id = model::record_id(data)) co_await recovery::follow_log_channel(run->self, guild, *saved_id, channel);
    if (kind != Kind::forum) co_await sleep(0.2);
}

Task<void> channel_pass(RunPtr run, Kind kind) {
    const KindTexts& t = texts(kind);
    py::object guild = run->guild;
    auto existing = ids_of(guild.attr(t.live_attr));
    const Json& list = model::required_list(run->backup, t.list_key);
    auto order = kind == Kind::forum ? model::by_position(list) : model::by_category_then_position(list);
    const RestoreOne restore_one = [kind](RunPtr r, const Json& data) { return restore_channel(std::move(r), data, kind); };
    co_await restore_missing(run, std::move(order), std::move(existing), t.error, restore_one);
}

// One saved category, created again with its overwrites.
Task<void> restore_category(RunPtr run, const Json& data) {
    py::object guild = run->guild;
    py::dict overwrites = overwrite_map(guild, model::required(data, "overwrites"));
    recovery::deny_quarantine_role(run->self, guild, overwrites);
    detection::OwnChange own(run->self, id_of(guild), detection::support::OwnKind::channel_create);
    py::object made = guild.attr("create_category")(py::arg("name") = py_of(model::required(data, "name")),
                                                    py::arg("overwrites") = overwrites,
                                                    py::arg("position") = py_of(model::required(data, "position")));
    py::object category = co_await py_await(made);
    own.succeeded(id_of(category));
    run->counts.created_channels += 1;
    log_info(cat("Restored category: ", str_of_json(data["name"])));
}

}  // namespace

Task<void> restore_categories(RunPtr run) {
    co_await restore_by_position(run, "categories", "Error restoring category ", &restore_category);
    co_await sleep(1.0);
}

Task<void> restore_channels(RunPtr run) {
    co_await channel_pass(run, Kind::text);
    co_await channel_pass(run, Kind::voice);
    if (run->backup.contains("forum_channels") && py::hasattr(run->guild, "create_forum"))
        co_await channel_pass(run, Kind::forum);
}

}  // namespace qm::restore
