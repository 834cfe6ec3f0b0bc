#pragma once
// Restore from backup: rebuilding a guild from its backup document.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::restore {

// Adds restore_from_backup and its steps to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::restore
