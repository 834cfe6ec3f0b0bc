#pragma once
// The quarantine branch of the punishment executor, and the overwrite the quarantine role
// gets on every channel (the quarantine command applies the same one).
#include <cstdint>
#include <optional>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::punishment {

// Takes the member's roles away and gives the quarantine role, creating that role when the
// guild has none, and records the former roles. Answers nullopt when the member was
// quarantined (the "Action Taken" field is then on `notice`), or the executor's result when
// it ended early: true for a member already quarantined, false for a refusal or failure.
Task<std::optional<bool>> quarantine(py::object self, py::object guild, py::object member, core::ConfigPtr config,
                                     py::object notice, std::vector<std::int64_t> former_roles);

// A fresh quarantine overwrite: speaking, writing and joining denied. Viewing stays unset,
// so a quarantined member sees no more than the channel's other overwrites allow.
py::object quarantine_overwrite();

// Sets the quarantine overwrite on every channel, one at a time; answers how many took it.
// A channel the bot may not manage is skipped quietly (the others still get theirs), any
// other failure is logged; once the bot's client is closed the pass stops, with one line.
Task<int> apply_quarantine_overwrites(py::object bot, py::object guild, py::object role);

inline constexpr const char* kQuarantineOverwriteReason = "AntiNuke: Setting up quarantine role permissions";

}  // namespace qm::punishment
