#pragma once
// What the privilege, server-identity and invite monitors share beyond the detection
// core: the embed field shape log_action takes, the newest audit-log entry of one kind, and
// the cog methods they add.
#include <optional>
#include <string>

#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::monitors {

// Audit-log entries older than this no longer describe the event being handled.
inline constexpr double kEntryWindow = 10.0;
inline const std::string kFireball = std::string(emoji::kFireball) + " ";

// {"name": ..., "value": ..., "inline": ...}, keys in that order.
inline py::dict field(const std::string& name, const std::string& value, bool inline_) {
    py::dict d;
    d["name"] = name;
    d["value"] = value;
    d["inline"] = inline_;
    return d;
}

// Python's `a != b`.
inline bool differ(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(a).not_equal(py::reinterpret_borrow<py::object>(b));
}

// Whether Discord refused a revert (Forbidden). Any other ordinary error goes on up, to the
// monitor's handler (detection::support::guarded).
inline bool refused(const Attempt<void>& revert) {
    if (revert) return false;
    if (!revert.error().is(rt().Forbidden)) revert.error().rethrow();
    return true;
}

// The author of the fresh member-update entry of `member` that records a change of `key`
// ("nick", "communication_disabled_until") and no run counted yet, when made by someone neither
// the bot nor authorised; otherwise None. Shared by the nickname and timeout monitors, which
// attribute the same kind of entry: in a burst each update finds its own member's entry, not
// whichever is newest, and a nickname and a timeout of one member each find their own.
Task<py::object> unauthorised_member_update_author(py::object self, py::object member, const char* key);

// Registration of the per-file cog methods.
void add_nickname_methods(ClassBuilder& cog);
void add_timeout_methods(ClassBuilder& cog);
void add_icon_methods(ClassBuilder& cog);

// The nickname and timeout monitors, awaited by on_member_update.
Task<void> handle_nickname_change(py::object self, py::object before, py::object after);
Task<void> handle_timeout_change(py::object self, py::object before, py::object after);
// (image bytes or None, status text) for the icon the guild had at its last backup.
Task<py::object> resolve_backup_icon(py::object self, py::object guild_id);

}  // namespace qm::monitors
