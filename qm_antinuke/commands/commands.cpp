// Placeholder until the command bodies land.
#include "qm_antinuke/commands/commands.hpp"

namespace qm::commands {
Task<void> antinuke(py::object, py::object) { co_return; }
Task<void> antinuke_help(py::object, py::object) { co_return; }
Task<void> antinuke_enable(py::object, py::object) { co_return; }
Task<void> antinuke_disable(py::object, py::object) { co_return; }
Task<void> antinuke_status(py::object, py::object) { co_return; }
Task<void> antinuke_log(py::object, py::object, py::object) { co_return; }
Task<void> antinuke_punishment(py::object, py::object, py::object) { co_return; }
Task<void> antinuke_whitelist(py::object, py::object) { co_return; }
Task<void> whitelist_add(py::object, py::object, py::object) { co_return; }
Task<void> whitelist_remove(py::object, py::object, py::object) { co_return; }
Task<void> whitelist_list(py::object, py::object) { co_return; }
Task<void> antinuke_backup(py::object, py::object) { co_return; }
Task<void> backup_toggle(py::object, py::object) { co_return; }
Task<void> backup_create(py::object, py::object) { co_return; }
Task<void> backup_restore(py::object, py::object) { co_return; }
Task<void> backup_interval(py::object, py::object, py::object) { co_return; }
Task<void> antinuke_quarantine(py::object, py::object, py::object) { co_return; }
Task<void> antinuke_unquarantine(py::object, py::object, py::object) { co_return; }
Task<void> antinuke_config(py::object, py::object) { co_return; }
Task<void> config_monitors(py::object, py::object) { co_return; }
Task<void> config_recovery(py::object, py::object) { co_return; }
Task<void> antinuke_thresholds(py::object, py::object) { co_return; }
Task<void> antinuke_recover(py::object, py::object) { co_return; }
}  // namespace qm::commands
