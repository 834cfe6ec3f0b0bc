#pragma once
// What the monitors share besides reading the guild's audit log (audit_reads.hpp) and finding an
// event's own entry in it (entry_search.hpp): the bot's own id, whose changes are never counted,
// the handler around their work, the bans the gateway reported, and a change's values read as
// numbers.
#include <cstdint>
#include <optional>
#include <string>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// guild.audit_logs(limit=limit, action=discord.AuditLogAction.<action>): an async iterable,
// newest entry first.
py::object audit_log(py::handle guild, int limit, const char* action);

// A ban event named the user: the removal that comes with it is no kick (`ban_seen`), so the kick
// monitor does not look for its entry again while one could still land.
void note_ban(py::handle self, std::int64_t guild_id, std::int64_t user_id);
bool ban_seen(py::handle self, std::int64_t guild_id, std::int64_t user_id);
// An unban event named the user: a ban whose event came after it stands, however Discord
// numbered their entries.
void note_unban(py::handle self, std::int64_t guild_id, std::int64_t user_id);

// The id of the bot's current user (self.bot.user.id): what the bot did itself is never
// counted.
std::int64_t own_user_id(py::handle self);

// Awaits `work` and keeps every ordinary error inside: a refused call is logged as the
// warning "Missing permissions to check audit logs in guild {guild_id}", anything else as
// the error "Error in {what} monitoring: {e}". Cancellation passes through. Once the bot's
// client is closed, a failure is only a debug line: every request then fails alike.
Task<void> guarded(py::object self, std::int64_t guild_id, std::string what, Task<void> work);

// Values of a change as Discord writes them (a snowflake or a permission set as a string, a
// number as a number), read as a number; nullopt for None or anything else.
std::optional<std::int64_t> as_int(py::handle value);

}  // namespace qm::detection::support
