// The detection core every monitor stands on: who is exempt, who made a change, whether an
// author has now done too much, and the embed that reaches a guild's log channel.
#include <limits>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/model/action_store.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

// The combined limit: "multiple_actions" when the guild sets one, else the default.
long long combined_limit(const model::GuildConfig& cfg) {
    if (cfg.thresholds.is_object() && cfg.thresholds.contains("multiple_actions")) {
        if (auto limit = cfg.threshold("multiple_actions")) return *limit;
        const model::Json& raw = cfg.thresholds["multiple_actions"];
        // NaN or +inf: never reached, as a count compared with it never is.
        if (raw.is_number_float()) return std::numeric_limits<long long>::max();
        throw py::type_error(cat("'>=' not supported between 'int' and the threshold ", raw.dump()));
    }
    return model::kDefaultCombinedLimit;
}

// The per-type limit, absent when the guild sets none for the key. A stored entry that is
// no number cannot be compared with a count: that is an error for the calling monitor.
std::optional<long long> type_limit(const model::GuildConfig& cfg, std::string_view key) {
    if (!cfg.thresholds.is_object()) return std::nullopt;
    const auto it = cfg.thresholds.find(key);
    if (it == cfg.thresholds.end()) return std::nullopt;
    if (auto limit = cfg.threshold(key)) return limit;
    if (it->is_number_float()) return std::numeric_limits<long long>::max();
    throw py::type_error(cat("'>=' not supported between 'int' and the threshold ", it->dump()));
}

// A threshold as the settings hold it, for the warning lines.
std::string limit_text(const model::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

}  // namespace

bool is_authorized(py::handle self, py::handle member) {
    if (!is_instance(member, rt().Member)) return false;
    return is_authorized_id(self, member.attr("guild"), id_of(member));
}

bool is_authorized_id(py::handle self, py::handle guild, std::int64_t user_id) {
    core::CogState& st = core::state_of(self);
    const auto cfg = core::get_guild_config(st, id_of(guild));
    if (!cfg->enabled_on()) return true;
    if (user_id == id_of(self.attr("bot").attr("user"))) return true;
    if (st.app_id && user_id == *st.app_id) return true;
    if (cfg->is_whitelisted(user_id)) return true;
    py::object owner_id = guild.attr("owner_id");
    return !owner_id.is_none() && owner_id.cast<std::int64_t>() == user_id;
}

Task<py::object> resolve_member(py::object /*self*/, py::object guild, py::object user) {
    if (is_instance(user, rt().Member)) co_return user;
    if (guild.is_none()) co_return py::none();
    py::object found = py::none();
    py::object user_id;
    bool lookup_failed = false;
    try {
        user_id = user.attr("id");
        found = guild.attr("get_member")(user_id);
    } catch (...) {
        caught();
        lookup_failed = true;
    }
    if (lookup_failed) co_return py::none();
    if (!found.is_none()) co_return found;
    try {
        found = co_await py_await(guild.attr("fetch_member")(user_id));
    } catch (...) {
        // Not (or no longer) a member, or Discord would not say: nobody to resolve to.
        caught();
        found = py::none();
    }
    co_return found;
}

bool record_action(py::handle self, std::int64_t guild_id, std::int64_t user_id, std::string_view action_type) {
    core::CogState& st = core::state_of(self);
    const auto cfg = core::get_guild_config(st, guild_id);
    if (!cfg->enabled_on()) return false;
    model::UserActions& user = st.recent_actions[guild_id][user_id];
    const double now = wall_time();
    user.list(action_type).push_back(now);

    const auto limit = type_limit(*cfg, action_type);
    if (limit) {
        const auto verdict = model::test_thresholds(user, action_type, now, limit, std::numeric_limits<long long>::max());
        if (verdict.crossed == model::Crossed::per_type) {
            log_warning(cat("AntiNuke: User ", user_id, " in guild ", guild_id, " exceeded ", action_type,
                            " threshold (", verdict.count, "/", limit_text(cfg->thresholds[std::string(action_type)]),
                            ")"));
            return true;
        }
    }
    const long long combined = combined_limit(*cfg);
    const auto verdict = model::test_thresholds(user, action_type, now, std::nullopt, combined);
    if (verdict.crossed == model::Crossed::combined) {
        const std::string shown = cfg->thresholds.is_object() && cfg->thresholds.contains("multiple_actions")
                                      ? limit_text(cfg->thresholds["multiple_actions"])
                                      : std::to_string(model::kDefaultCombinedLimit);
        log_warning(cat("AntiNuke: User ", user_id, " in guild ", guild_id, " exceeded combined actions threshold (",
                        verdict.count, "/", shown, ")"));
        return true;
    }
    return false;
}

Task<void> log_action(py::object self, py::object guild, std::string title, std::string description,
                      py::object color, py::object fields, py::object user) {
    core::CogState& st = core::state_of(self);
    const auto cfg = core::get_guild_config(st, id_of(guild));
    const auto channel_id = cfg->log_channel();
    if (!channel_id || *channel_id == 0) co_return;
    py::object channel = guild.attr("get_channel")(py_id(*channel_id));
    if (channel.is_none()) co_return;

    py::object embed = make_embed(title, description, color.is_none() ? qm::color("orange") : color, true);
    if (!user.is_none()) {
        embed.attr("set_author")(py::arg("name") = cat(user, " (", user.attr("id"), ")"),
                                 py::arg("icon_url") = user.attr("display_avatar").attr("url"));
    }
    if (!fields.is_none()) {
        for (py::handle field : fields) {
            py::object get = field.attr("get");
            embed.attr("add_field")(py::arg("name") = get("name", ""), py::arg("value") = get("value", ""),
                                    py::arg("inline") = get("inline", false));
        }
    }
    std::optional<std::string> failure;
    try {
        co_await py_await(channel.attr("send")(py::arg("embed") = embed));
    } catch (...) {
        failure = caught().text;
    }
    if (failure) log_error(cat("Failed to send log message: ", *failure));
}

Task<void> clear_old_actions(py::object self) {
    core::CogState& st = core::state_of(self);
    const double cutoff = wall_time() - model::kHistoryHorizon;
    model::prune_actions(st.recent_actions, cutoff);
    model::prune_contents(st.recent_message_contents, cutoff);
    co_return;
}

void add_methods(ClassBuilder& cog) {
    cog.coroutine("is_authorized", {{"member"}}, [](Args a) -> Task<py::object> {
        co_return py::bool_(is_authorized(a[0], a[1]));
    });
    cog.coroutine("_resolve_member", {{"guild"}, {"user"}}, coro_impl<&resolve_member>());
    cog.coroutine("record_action", {{"guild_id"}, {"user_id"}, {"action_type"}}, [](Args a) -> Task<py::object> {
        const bool crossed = record_action(a[0], a[1].cast<std::int64_t>(), a[2].cast<std::int64_t>(),
                                           a[3].cast<std::string>());
        co_return py::bool_(crossed);
    });
    // One colour object serves every call that names none, as a default argument would.
    py::object orange = color("orange");
    cog.coroutine("log_action",
                  {{"guild"}, {"title"}, {"description"}, {"color", {}, orange}, {"fields", {}, py::none()},
                   {"user", {}, py::none()}},
                  [](Args a) -> Task<py::object> {
                      if (!py::isinstance<py::str>(a[2])) throw py::type_error("log_action: title must be str");
                      if (!py::isinstance<py::str>(a[3])) throw py::type_error("log_action: description must be str");
                      if (!a[5].is_none() && !py::isinstance<py::list>(a[5]))
                          throw py::type_error("log_action: fields must be a list or None");
                      co_await log_action(a[0], a[1], a[2].cast<std::string>(), a[3].cast<std::string>(), a[4], a[5],
                                          a[6]);
                      co_return py::none();
                  });
}

}  // namespace qm::detection
