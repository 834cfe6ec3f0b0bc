#pragma once
// What the ban, kick, bot, webhook, overwrite and integration monitors share: the audit-log
// read, the age of an entry, the bot's own id and the two handlers around their work.
#include <cstdint>
#include <string>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// guild.audit_logs(limit=limit, action=discord.AuditLogAction.<action>): an async iterable,
// newest entry first.
py::object audit_log(py::handle guild, int limit, const char* action);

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
