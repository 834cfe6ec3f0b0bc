#pragma once
// What every command body shares: the guild's record, replies, and the typed-reply wait.
#include <cstdint>
#include <vector>
#include <optional>
#include <string>

#include "qm_antinuke/commands/model/texts.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/core/model/texts.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::commands {


inline std::int64_t guild_id_of(py::handle ctx) { return id_of(ctx.attr("guild")); }
inline core::ConfigPtr config_of(py::handle self, py::handle ctx) {
    return self_call::get_guild_config(self, guild_id_of(ctx));
}
inline std::string prefix_of(py::handle ctx) { return str_of(ctx.attr("prefix")); }
inline bool subcommand_invoked(py::handle ctx) { return !ctx.attr("invoked_subcommand").is_none(); }

// ctx.send(text) / ctx.send(embed=...); both answer the sent message.
Task<py::object> reply(py::object ctx, std::string content);
Task<py::object> reply_embed(py::object ctx, py::object embed);

// Makes the command's one change of the guild's settings on the cog loaded when it is
// written (core::change_settings) and saves it. Answers the record that holds it once the
// file was written; otherwise null, and the invoker has been told, in place of the
// confirmation, that the change holds only until a restart or that it was not kept at all.
Task<core::ConfigPtr> change_or_report(py::object self, py::object ctx, std::int64_t guild_id,
                                       core::SettingsChange change);

// Waits for the next message of the command's author in the command's channel. With
// `accepted` words, only a message whose whole lower-cased text is one of them counts
// (others are ignored and the time keeps running); without, any such message counts.
// Answers the message's lower-cased text, or nullopt on time-out.
Task<std::optional<std::string>> wait_for_reply(py::object self, py::object ctx, double timeout,
                                                std::vector<std::string> accepted);

// A guild channel, role or member from the cache by id; None when absent.
py::object cached_channel(py::handle guild, std::int64_t id);
py::object cached_role(py::handle guild, std::int64_t id);
py::object cached_member(py::handle guild, std::int64_t id);

// A setter called without a value answers what the settings name: the `what` (a channel or
// role) found by `lookup` as its mention, a warning when it is gone, or, when none is set, how
// to set one with `usage` (a command after the prefix).
Task<void> reply_current(py::object ctx, bool is_set, std::optional<std::int64_t> id,
                         py::object (*lookup)(py::handle, std::int64_t), const char* what, const char* usage);

// One whitelist line per entry: "{mention} ({id})" for cached members, else "Unknown User ({id})".
std::vector<std::string> whitelist_lines(py::handle guild, const model::GuildConfig& config);

// "• Channel Delete: 3" per threshold in table order, "None" for an empty table.
std::string threshold_lines(const model::GuildConfig& config);

}  // namespace qm::commands
