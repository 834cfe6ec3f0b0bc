#pragma once
// Punishment and owner alerts: the executor, quarantine, the owner alert and the
// external-app lock-down.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::punishment {

// Quarantine, kick or ban as the guild chose; true when punished or nothing was to do.
Task<bool> apply_punishment(py::object self, py::object guild, py::object member);
// The alert to the guild owner after attack recovery.
Task<void> send_owner_alert(py::object self, py::object guild, py::object attacker, py::list recovery_actions);
// Takes use_external_apps away from every role but the default role.
Task<void> disable_external_app_permissions(py::object self, py::object guild);

// Registration on the cog: apply_punishment (executor.cpp), send_owner_alert and
// disable_external_app_permissions (owner_alert.cpp, lockdown.cpp).
void add_executor_methods(ClassBuilder& cog);
void add_alert_methods(ClassBuilder& cog);
inline void add_methods(ClassBuilder& cog) {
    add_executor_methods(cog);
    add_alert_methods(cog);
}

}  // namespace qm::punishment
