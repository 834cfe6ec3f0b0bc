#pragma once
// Action tracking and the structural-event monitors.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection {

// ---- the detection core, shared by every monitor -----------------------------------------
// The exemption rule: the guild owner, whitelisted users and the bot itself pass; anything
// that is not a member of a guild never does. Never suspends.
bool is_authorized(py::handle self, py::handle member);
// The same rule for an author known only by id (no longer, or never, a member of `guild`):
// the owner, whitelisted users, the bot itself and its application pass.
bool is_authorized_id(py::handle self, py::handle guild, std::int64_t user_id);
// Whether the guild is protected and the settings switch `flag` ("monitor_bots", ...) is on.
bool monitor_on(py::handle self, std::int64_t guild_id, const char* flag);
// The guild member behind an audit-log user, or None.
Task<py::object> resolve_member(py::object self, py::object guild, py::object user);
// Stamps one action and answers whether a threshold is now reached. Never suspends.
bool record_action(py::handle self, std::int64_t guild_id, std::int64_t user_id, std::string_view action_type);
// Posts an embed to the guild's log channel; `color` None means orange, `fields` a list of
// dicts with "name", "value", "inline" or None, `user` a user shown on the embed or None.
Task<void> log_action(py::object self, py::object guild, std::string title, std::string description,
                      py::object color, py::object fields, py::object user);

// ---- listeners (registered by antinuke.cpp in the cog's declaration order) ---------------
Task<void> on_guild_channel_create(py::object self, py::object channel);
Task<void> on_guild_channel_delete(py::object self, py::object channel);
Task<void> on_guild_role_create(py::object self, py::object role);
Task<void> on_guild_role_delete(py::object self, py::object role);
Task<void> on_member_ban(py::object self, py::object guild, py::object user);
Task<void> on_member_unban(py::object self, py::object guild, py::object user);
Task<void> on_member_remove(py::object self, py::object member);
Task<void> on_member_join(py::object self, py::object member);
Task<void> on_webhooks_update(py::object self, py::object channel);
Task<void> on_guild_channel_update(py::object self, py::object before, py::object after);
Task<void> on_guild_integrations_update(py::object self, py::object guild);
Task<void> on_guild_remove(py::object self, py::object guild);

// One run of the 6-hour pruning task.
Task<void> clear_old_actions(py::object self);
// Tests only: makes each slice of the pass a fixed number of entries instead of a time, so
// where a pass stops does not depend on the machine's speed; nullopt goes back to the time.
void set_prune_slice_entries(std::optional<std::size_t> entries);

// Adds is_authorized, _resolve_member, record_action and log_action to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::detection
