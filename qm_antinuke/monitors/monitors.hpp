#pragma once
// Privilege, server-identity and invite monitors, with the nickname and timeout monitors.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::monitors {

// Listeners (registered by antinuke.cpp in the cog's declaration order).
Task<void> on_guild_role_update(py::object self, py::object before, py::object after);
Task<void> on_guild_update(py::object self, py::object before, py::object after);
Task<void> on_member_update(py::object self, py::object before, py::object after);
Task<void> on_invite_create(py::object self, py::object invite);

// Adds _handle_nickname_change, _handle_timeout_change and the monitors' helpers to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::monitors
