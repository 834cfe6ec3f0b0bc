#pragma once
// Punishment and owner alerts: the executor, quarantine, the owner alert and the
// external-app lock-down.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::punishment {

// Adds apply_punishment, send_owner_alert and the lock-down to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::punishment
