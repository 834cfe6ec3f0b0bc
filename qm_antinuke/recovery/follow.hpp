#pragma once
// The settings that name one of the guild's channels or roles (the log channel, the quarantine
// role) follow it when a recovery or a restore makes it again: the new one has a new id, and a
// setting left naming the deleted one would send every later notice nowhere.
#include <cstdint>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::recovery {

// When the guild's settings, on the cog loaded now, name `old_id` as the log channel, they
// name `channel` from now on, saved as every settings change is.
Task<void> follow_log_channel(py::object cog, py::object guild, std::int64_t old_id, py::object channel);

// The same for the quarantine role. The role made again has none of the old one's channel
// overwrites (they went with it), and a quarantine uses the named role as it is: the role is
// first denied on every channel, as a new quarantine role is, and named once that pass is done.
Task<void> follow_quarantine_role(py::object cog, py::object guild, std::int64_t old_id, py::object role);

}  // namespace qm::recovery
