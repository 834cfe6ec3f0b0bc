#pragma once
// The `antinuke` command tree's callbacks; antinuke.cpp declares the tree itself.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::commands {

Task<void> antinuke(py::object self, py::object ctx);
Task<void> antinuke_help(py::object self, py::object ctx);
Task<void> antinuke_enable(py::object self, py::object ctx);
Task<void> antinuke_disable(py::object self, py::object ctx);
Task<void> antinuke_status(py::object self, py::object ctx);
Task<void> antinuke_log(py::object self, py::object ctx, py::object channel);
Task<void> antinuke_punishment(py::object self, py::object ctx, py::object punishment_type);
Task<void> antinuke_whitelist(py::object self, py::object ctx);
Task<void> whitelist_add(py::object self, py::object ctx, py::object user);
Task<void> whitelist_remove(py::object self, py::object ctx, py::object user);
Task<void> whitelist_list(py::object self, py::object ctx);
Task<void> antinuke_backup(py::object self, py::object ctx);
Task<void> backup_toggle(py::object self, py::object ctx);
Task<void> backup_create(py::object self, py::object ctx);
Task<void> backup_restore(py::object self, py::object ctx);
Task<void> backup_interval(py::object self, py::object ctx, py::object hours);
Task<void> antinuke_quarantine(py::object self, py::object ctx, py::object role);
Task<void> antinuke_unquarantine(py::object self, py::object ctx, py::object user);
Task<void> antinuke_config(py::object self, py::object ctx);
Task<void> config_monitors(py::object self, py::object ctx);
Task<void> config_recovery(py::object self, py::object ctx);
Task<void> antinuke_thresholds(py::object self, py::object ctx);
Task<void> antinuke_recover(py::object self, py::object ctx);

}  // namespace qm::commands
