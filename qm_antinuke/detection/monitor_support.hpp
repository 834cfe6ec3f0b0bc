#pragma once
// What the monitors share besides reading the guild's audit log (audit_reads.hpp) and finding an
// event's own entry in it (entry_search.hpp): the bot's own id, whose changes are never counted,
// the handler around their work, the bans the gateway reported, and a change's values read as
// numbers.
#include <cstdint>
#include <optional>
#include <string>

#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// guild.audit_logs(limit=limit, action=discord.AuditLogAction.<action>): an async iterable,
// newest entry first.
py::object audit_log(py::handle guild, int limit, const char* action);

// A ban or an unban event of the user, noted in their history (audit_cache.hpp, `BanHistory`) in
// the order the gateway delivered it: answers which change of which history it reported. An event
// of the same kind as the one before it is that one sent again.
BanEventRef note_ban(py::handle self, std::int64_t guild_id, std::int64_t user_id);
void note_unban(py::handle self, std::int64_t guild_id, std::int64_t user_id);
// A ban or an unban event of the user that the bot does not follow (the guild's protection is off):
// their history begins again after it.
void lose_ban_history(py::handle self, std::int64_t guild_id, std::int64_t user_id);
// The user's history in the guild; none where no event of theirs came lately.
const BanHistory* ban_history(py::handle self, std::int64_t guild_id, std::int64_t user_id);
// A ban event named the user lately: the removal that comes with it is no kick, so the kick
// monitor does not look for its entry again while one could still land.
bool ban_seen(py::handle self, std::int64_t guild_id, std::int64_t user_id);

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
