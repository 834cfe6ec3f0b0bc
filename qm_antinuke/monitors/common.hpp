#pragma once
// What the privilege, server-identity and invite monitors share beyond the detection
// core: the embed field shape log_action takes, the newest audit-log entry of one kind, and
// the cog methods they add.
#include <optional>
#include <string>

#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/change_history.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/entry_search.hpp"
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

// One field of a member as an update changed it: Discord's key for it in a member-update entry
// ("nick", "communication_disabled_until"), the rule that counts its entries, and its value
// before and after the update, read when the handler began. The member object is live: a resumed
// session delivers the next update of the member before this one's listener runs, and what was
// read after may be that update's. So where the change was noted (`noted`, its number), the value
// after is the one the next update found before it, once that update is noted
// (`field_after`).
struct FieldChange {
    const char* key;
    const char* rule;
    py::object before, after;
    double arrived;
    std::uint64_t noted = 0;
};

// The number under which the update the listener is handing over now noted its change of `key`
// ("nick" or "communication_disabled_until"); 0 where this is no update it handed over (a host's
// own call). Taken once: call it before the handler waits for anything.
std::uint64_t take_noted(py::handle self, py::handle before, const char* key);

// The field's value after the update, as the updates noted since show it.
py::object field_after(py::handle self, std::int64_t guild_id, const FieldChange& change);

// The member-update entry that records the update's very change of the field: of `member`,
// fresh, taking the field from its value before the update to its value after it, the oldest no
// earlier update took. Answered when someone neither the bot nor authorised made it; otherwise
// (theirs, or none found) nothing. Shared by the nickname and timeout monitors: in a burst each
// update finds its own entry, a nickname and a timeout set by one edit each count it once, and
// an authorised member's change is never charged to whoever changed the field next.
Task<std::optional<detection::support::Owned>> unauthorised_member_update(py::object self, py::object member,
                                                                           FieldChange change);

// A member's field (Discord's key for it in a member-update entry) as its changes were reported
// and its entries record it, and as the guild shows it when asked.
detection::support::WatchedField member_field(py::handle member, const char* key);

// Who changed a field since, as the line that leaves it as it is says it: the bot or an
// authorised member is named; anyone else is not.
const char* changed_by(const detection::support::Setter& setter);

// Whether two values of the field are the same, each as a member-update entry records it or as
// an event holds it.
bool same_field_value(const char* key, py::handle recorded, py::handle held);

// A timeout's end as a member edit takes it (`value` as an entry records it or as an event holds
// it): a date-time, or None where there is none, or where it is over already.
py::object timeout_end(py::handle value);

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
