#pragma once
// Attack recovery: undoing an attacker's recent changes after a punishment.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::recovery {

Task<void> recover_changes(py::object self, py::object guild, py::object member);

// Adds recover_changes (and, later, its helpers) to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::recovery
