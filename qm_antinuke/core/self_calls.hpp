#pragma once
// The cog's own methods as its code calls them, `self.method(...)`: through the cog's
// attribute (interop/own_method.hpp), so that a host's subclass override or a wrapper set on
// the cog is what runs, and each answer read as the callers read it. Where the attribute is
// still the module's own method, its C++ body runs directly.
//
// Callers name an awaited answer before testing it (`const bool crossed = co_await ...;`):
// GCC 12 was seen to build a coroutine that begins `if (co_await ...) co_return;` whose body
// never ran.
#include <cstdint>
#include <optional>
#include <string>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::self_call {

// self.get_guild_config(guild_id). A replacement must answer an AntiNukeConfig (TypeError
// otherwise): the callers read the record's fields.
core::ConfigPtr get_guild_config(py::handle self, std::int64_t guild_id);
// The same for a caller that holds the cog's state already (the message listener).
core::ConfigPtr get_guild_config(py::handle self, core::CogState& st, std::int64_t guild_id);

// The module's own get_guild_config: the guild's record, read by self.load_config(guild_id)
// and stored the first time the guild is asked for.
core::ConfigPtr own_get_guild_config(py::handle self, std::int64_t guild_id);
// self.load_config(guild_id); a replacement must answer an AntiNukeConfig (TypeError otherwise),
// which is stored as it was answered.
core::StoredConfig load_config(py::handle self, std::int64_t guild_id);
// self.load_all_configs(), and the module's own body of it, which reads each file found with
// self.load_config.
void load_all_configs(py::handle self);
void own_load_all_configs(py::handle self);
// self.load_quarantined_users() and self.save_all_configs(): plain methods, answers unread.
void load_quarantined_users(py::handle self);
void save_all_configs(py::handle self);
// The unload's write of the quarantine table when the file does not hold it; nothing when a
// replacement of save_quarantined_users keeps the records, which the unload cannot await.
void save_unsaved_quarantine(py::handle self);
// await self.save_quarantined_users() for the periodic save: the module's own leaves the file
// alone when it already holds the table. Failures are the method's to report.
Task<void> save_quarantined_users_periodically(py::object self);

// self._check_message_similarity(guild_id, user_id) when a replacement must answer it, read as
// a number (TypeError otherwise); nothing while the caller may run the C++ body itself.
std::optional<double> check_message_similarity(py::handle self, std::int64_t guild_id, std::int64_t user_id);

// What a replacement of get_guild_config or load_config answered, as the record; TypeError
// naming `method` for anything else.
core::ConfigPtr settings_record(py::handle answer, const char* method);
// The same, to be stored: a host's subclass instance is kept with its record.
core::StoredConfig stored_record(py::handle answer, const char* method);

// await self.is_authorized(member), taken for its truth.
Task<bool> is_authorized(py::object self, py::object member);
// The same for a caller that cannot suspend: the answer, or nothing when a replacement must be
// called and awaited (with is_authorized above).
std::optional<bool> is_authorized_now(py::handle self, py::handle member);

// await self.record_action(guild_id, user_id, action_type), taken for its truth.
Task<bool> record_action(py::object self, std::int64_t guild_id, std::int64_t user_id, std::string action_type);

// await self._resolve_member(guild, user).
Task<py::object> resolve_member(py::object self, py::object guild, py::object user);

// await self.apply_punishment(guild, member); every caller ignores the answer.
Task<void> apply_punishment(py::object self, py::object guild, py::object member);

// await self.log_action(guild=..., title=..., description=..., color=..., fields=..., user=...),
// by keyword as the monitors pass them; `fields` and `user` are left out when None.
Task<void> log_action(py::object self, py::object guild, std::string title, std::string description,
                      py::object color, py::object fields, py::object user);

// await self._handle_nickname_change(before, after) and self._handle_timeout_change(before, after).
Task<void> handle_nickname_change(py::object self, py::object before, py::object after);
Task<void> handle_timeout_change(py::object self, py::object before, py::object after);

// await self._resolve_backup_icon(guild_id): the pair (image bytes or None, status text).
Task<py::object> resolve_backup_icon(py::object self, std::int64_t guild_id);

// await self.save_config(guild_id) and await self.save_quarantined_users(); both report their
// own failures (logged already), and answer success or the failure for callers that tell the
// user. A replacement that raises, or answers False, did not write.
Task<Attempt<void>> save_config(py::object self, std::int64_t guild_id);
Task<Attempt<void>> save_quarantined_users(py::object self);

}  // namespace qm::self_call
