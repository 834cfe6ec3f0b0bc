#pragma once
// What the structural monitors share: the audit-log read, the search for the entry of one
// event, the age of an entry, the bot's own id and the two handlers around their work.
#include <cstdint>
#include <string>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// guild.audit_logs(limit=limit, action=discord.AuditLogAction.<action>): an async iterable,
// newest entry first.
py::object audit_log(py::handle guild, int limit, const char* action);

// Whether an audit-log entry names the object `target_id` (an entry may carry no target).
bool names(py::handle entry, std::int64_t target_id);

// The newest entry of `action` that names `target_id`, or None. When several accounts act at
// once the newest entry of an action is often someone else's, so the entry is looked for by
// its target: among the newest 5, then the newest 100, and, since Discord may write an entry
// a moment after dispatching its event, once more a second later. An event whose entry is
// still missing is left alone with a debug line rather than counted for whoever acted last.
Task<py::object> entry_naming(py::object guild, const char* action, std::int64_t target_id);

// The same search as entry_naming, read from the audit log's pages as Discord sends them
// (the same requests), without building discord.py's entry objects: for the monitors that
// need nothing of the entry but its author. `found` is false where entry_naming answers None;
// `user` is what the entry's `user` would be for the author: the cached member, else an object
// with its id, or None for an entry without one.
struct Author {
    bool found = false;
    py::object user;
};
Task<Author> author_naming(py::object guild, const char* action, std::int64_t target_id);

// The newest `action` entry naming `target_id` among the entries younger than `window` seconds,
// or None: for the monitors that wait for the entry before reading and take only a fresh one.
// A burst of changes fills the newest entries with its own, so the search goes on past the
// newest 5 to the newest 100 while every entry read is still that recent; it stops at the first
// older one, since every entry after it is older still.
Task<py::object> recent_entry_naming(py::object guild, const char* action, std::int64_t target_id, double window);

// Whether an audit-log entry is younger than `window` seconds, measured now in UTC against
// the entry's creation time. An entry exactly `window` seconds old is already too old.
bool younger_than(py::handle entry, double window);

// The id of the bot's current user (self.bot.user.id): what the bot did itself is never
// counted.
std::int64_t own_user_id(py::handle self);

// Awaits `work` and keeps every ordinary error inside: a refused call is logged as the
// warning "Missing permissions to check audit logs in guild {guild_id}", anything else as
// the error "Error in {what} monitoring: {e}". Cancellation passes through.
Task<void> guarded(std::int64_t guild_id, std::string what, Task<void> work);

}  // namespace qm::detection::support
