// Settings that follow a log channel or quarantine role made again by a recovery or a restore.
#include "qm_antinuke/recovery/follow.hpp"

#include <optional>
#include <utility>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/punishment/quarantine.hpp"

namespace qm::recovery {

namespace {

enum class Setting { log_channel, quarantine_role };

std::optional<std::int64_t> named(const model::GuildConfig& config, Setting s) {
    return s == Setting::log_channel ? config.log_channel() : config.quarantine_role();
}

// Whether the settings of the cog loaded now name `old_id` as `s`.
bool names(py::handle cog, std::int64_t guild_id, Setting s, std::int64_t old_id) {
    py::object live = core::live_cog(cog);
    if (live.is_none()) return false;
    const core::ConfigPtr config = self_call::get_guild_config(live, guild_id);
    return named(*config, s) == old_id;
}

Task<void> follow(py::object cog, std::int64_t guild_id, Setting s, std::int64_t old_id, py::object made) {
    const std::int64_t new_id = id_of(made);
    // Only while the setting still names the deleted one: a choice an admin made since stands.
    const core::SettingsChange change = [s, old_id, new_id](model::GuildConfig& c) {
        if (named(c, s) != old_id) return;
        (s == Setting::log_channel ? c.log_channel_id : c.quarantine_role_id) = new_id;
    };
    const core::KeptChange kept = co_await core::change_settings(std::move(cog), guild_id, change);
    // A failed save was logged by it; the record in memory names the new one all the same.
    if (!kept.record || named(*kept.record, s) != new_id) co_return;
    log_info(cat("AntiNuke: The ", s == Setting::log_channel ? "log channel" : "quarantine role", " of guild ",
                 guild_id, " is now ", made.attr("name"), " (ID: ", new_id, "), made again in place of ", old_id));
}

}  // namespace

Task<void> follow_log_channel(py::object cog, py::object guild, std::int64_t old_id, py::object channel) {
    const std::int64_t guild_id = id_of(guild);
    if (!names(cog, guild_id, Setting::log_channel, old_id)) co_return;
    co_await follow(std::move(cog), guild_id, Setting::log_channel, old_id, std::move(channel));
}

Task<void> follow_quarantine_role(py::object cog, py::object guild, std::int64_t old_id, py::object role) {
    const std::int64_t guild_id = id_of(guild);
    if (!names(cog, guild_id, Setting::quarantine_role, old_id)) co_return;
    py::object bot = cog.attr("bot");
    co_await punishment::apply_quarantine_overwrites(bot, guild, role);
    // Denied on some channels only, the role is not named (the pass said why): the next
    // quarantine makes a whole one instead.
    if (core::client_closed(bot)) co_return;
    co_await follow(std::move(cog), guild_id, Setting::quarantine_role, old_id, std::move(role));
}

}  // namespace qm::recovery
