#pragma once
// Attack recovery: undoing an attacker's recent changes after a punishment.
#include <cstdint>

#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::recovery {

// One recovery run for `guild` after `member` was dealt with; answers nothing and raises
// nothing but a cancellation.
Task<void> recover_changes(py::object self, py::object guild, py::object member);

// Deletes what `member` wrote in the guild's text channels in the last 24 hours (at most
// ten messages a channel); answers how many were deleted, 0 when the whole pass failed.
Task<py::object> cleanup_malicious_messages(py::object self, py::object guild, py::object member);

// Reposts the saved recent messages of a deleted channel into the channel recreated for
// it, through a temporary webhook.
Task<void> restore_channel_messages(py::object self, py::object channel, std::int64_t original_channel_id);

// Adds recover_changes, cleanup_malicious_messages and restore_channel_messages to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::recovery
