#pragma once
// Server backups: the backup document and writer, the hourly sweep, and the snapshot cache.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

#include <cstdint>

namespace qm::core {
struct CogState;
}

namespace qm::backup {

// One run of the hourly backup sweep.
Task<void> backup_servers(py::object self);

// Adds create_backup, get_latest_backup and the snapshot-cache methods to the cog.
void add_methods(ClassBuilder& cog);

// ---- shared between the backup files ----

// (True, path of the file) or (False, error text); never raises but for cancellation.
Task<py::object> create_backup(py::object self, py::object guild);
// The guild's backup file as a pathlib.Path, or None.
Task<py::object> get_latest_backup(py::object self, std::int64_t guild_id);
// Rereads the channel's newest messages into its snapshot list; answers the list stored,
// empty when nothing was stored.
Task<py::object> backup_channel_messages(py::object self, py::object channel);
// Puts one new message at the front of its channel's snapshot list.
Task<void> cache_message_background(py::object self, py::object message);
// Takes a new message's snapshot at once, where nothing needs to suspend: the memory store,
// and no snapshot work of the channel waiting or under way (a task started earlier, or a
// refresh holding the channel's lock), which must keep its place in the order. Answers false
// when the caller must start the task instead.
bool cache_message_now(core::CogState& st, py::handle message, std::int64_t channel_id);

}  // namespace qm::backup
