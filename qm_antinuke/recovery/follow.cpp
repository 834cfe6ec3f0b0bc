// Settings that follow a log channel or quarantine role made again by a recovery or a restore,
// and the quarantine role's overwrite on a channel made again.
#include "qm_antinuke/recovery/follow.hpp"

#include <memory>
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

// The guild's settings as they stand: those of the cog loaded now, or, with none loaded, those
// `cog` held at its unload, which that unload wrote into the file a change then goes to.
core::ConfigPtr settings_now(py::handle cog, std::int64_t guild_id) {
    py::object live = core::live_cog(cog);
    if (live.is_none()) live = py::reinterpret_borrow<py::object>(cog);
    return self_call::get_guild_config(live, guild_id);
}

// Whether the guild's settings name `old_id` as `s`.
bool names(py::handle cog, std::int64_t guild_id, Setting s, std::int64_t old_id) {
    return named(*settings_now(cog, guild_id), s) == old_id;
}

Task<void> follow(py::object cog, std::int64_t guild_id, Setting s, std::int64_t old_id, py::object made) {
    const std::int64_t new_id = id_of(made);
    // Only while the setting still names the deleted one: a choice an admin made since stands.
    // Made on the cog loaded when it is written, or in the file when none is; `took` says
    // whether it named the new one anywhere.
    auto took = std::make_shared<bool>(false);
    const core::SettingsChange change = [s, old_id, new_id, took](model::GuildConfig& c) {
        if (named(c, s) != old_id) return;
        (s == Setting::log_channel ? c.log_channel_id : c.quarantine_role_id) = new_id;
        *took = true;
    };
    const core::KeptChange kept = co_await core::change_settings(std::move(cog), guild_id, change, true);
    // A failed save was logged by it; a record in memory names the new one all the same, while
    // a file that could not be written names nothing.
    if (!kept.kept || !*took) co_return;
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

Task<void> follow_remade_quarantine_role(py::object cog, py::object guild, model::IdMap<py::object> remade) {
    if (remade.empty()) co_return;
    const auto old_id = settings_now(cog, id_of(guild))->quarantine_role();
    if (!old_id) co_return;
    const py::object* found = remade.find(*old_id);
    if (!found) co_return;
    py::object role = *found;  // held: the pass runs Python
    co_await follow_quarantine_role(std::move(cog), std::move(guild), *old_id, std::move(role));
}

void deny_quarantine_role(py::handle cog, py::handle guild, py::dict& overwrites) {
    const auto role_id = settings_now(cog, id_of(guild))->quarantine_role();
    if (!role_id || *role_id == 0) return;
    py::object role = guild.attr("get_role")(py_id(*role_id));
    if (role.is_none() || overwrites.contains(role)) return;
    overwrites[role] = punishment::quarantine_overwrite();
}

}  // namespace qm::recovery
