#pragma once
// Action tracking and the structural-event monitors.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection {

// Listeners (registered by antinuke.cpp in the cog's declaration order).
Task<void> on_guild_channel_create(py::object self, py::object channel);
Task<void> on_guild_channel_delete(py::object self, py::object channel);
Task<void> on_guild_role_create(py::object self, py::object role);
Task<void> on_guild_role_delete(py::object self, py::object role);
Task<void> on_member_ban(py::object self, py::object guild, py::object user);
Task<void> on_member_remove(py::object self, py::object member);
Task<void> on_member_join(py::object self, py::object member);
Task<void> on_webhooks_update(py::object self, py::object channel);
Task<void> on_guild_channel_update(py::object self, py::object before, py::object after);
Task<void> on_guild_integrations_update(py::object self, py::object guild);

// One run of the 6-hour pruning task.
Task<void> clear_old_actions(py::object self);

// Adds is_authorized, _resolve_member, record_action and log_action to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::detection
