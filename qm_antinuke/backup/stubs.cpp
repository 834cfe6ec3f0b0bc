// Placeholder bodies until server backups land.
#include "qm_antinuke/backup/backup.hpp"

namespace qm::backup {
Task<void> backup_servers(py::object) { co_return; }
void add_methods(ClassBuilder&) {}
}  // namespace qm::backup
