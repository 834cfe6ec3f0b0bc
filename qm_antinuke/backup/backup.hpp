#pragma once
// Server backups: the backup document and writer, the hourly sweep, and the snapshot cache.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::backup {

// One run of the hourly backup sweep.
Task<void> backup_servers(py::object self);

// Adds create_backup, get_latest_backup and the snapshot-cache methods to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::backup
