#pragma once
// The walks over what the guild's log holds around an entry an event took: a revert must know
// whether the bot or an exempt author changed the field since (their change stands), and what
// it held before an attacker's run of changes (the value before the first is put back, not the
// one the last replaced). They read nothing themselves: the search that found the entry read
// what they walk.
#include <cstdint>
#include <functional>
#include <optional>

#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/detection/entry_search.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// Whether, since `entry`, the bot or an exempt author made an entry of the same action that
// names the same object (when `entry` names one) and records a change that `touches` accepts:
// their change stands, and a revert of `entry` must leave it. Reads only what the guild's
// searches read (a search that found `entry` read everything newer).
Task<bool> changed_since_by_exempt(py::object self, py::object guild, const char* action, const Entry& entry,
                                   std::function<bool(const Entry&)> touches, Judge judge);

// The newest entry of `action` read that names the object `entry` names (when it names one),
// is `entry` or newer, and records a change `touches` accepts; nullopt when none does.
std::optional<Entry> newest_change(py::handle self, std::int64_t guild_id, const char* action, const Entry& entry,
                                   std::function<bool(const Entry&)> touches);

// The value `key` held before the run of changes that `entry` ends: the old value `entry`
// records, unless an older entry made since `since` by an author neither the bot nor exempt set
// that value (of the same object, when `entry` names one), in which case the value that one
// replaced, and so on back to a value the bot or an exempt author set. An attacker's quick
// changes are all undone, to the value before the first, whichever event's run ends last.
// `same` tells whether a recorded value is the value sought. With `only_by`, the run is that
// author's own changes alone: a value anyone else set ends it, so a member's own change made
// before the attacker's stands.
Task<py::object> value_before_changes(py::object self, py::object guild, const char* action, const Entry& entry,
                                      const char* key, double since, Judge judge,
                                      std::function<bool(py::handle, py::handle)> same,
                                      std::optional<std::int64_t> only_by = std::nullopt);

}  // namespace qm::detection::support
