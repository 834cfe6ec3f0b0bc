#pragma once
// What a guild's monitors have read of its audit log, shared by every run: one event's search
// reads only what no earlier read gave, and a burst of events costs a few reads in all instead
// of a few each.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "qm_antinuke/interop/python.hpp"

namespace qm::detection::support {

// One audit-log entry as Discord sent it, read before the library builds anything of it.
struct Entry {
    std::int64_t id = 0;
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> user_id;
    double created = 0;  // when it was made, seconds since the epoch (read from its id)
    // The entry as Discord sent it (a dict), read for its "changes" (a list of {"key",
    // "old_value", "new_value"}) only when a monitor asks.
    py::object data;
    // What the page said of its users (Discord's list of user payloads), searched for the author
    // only when the entry is answered; or the library's own user object.
    py::object user;
    // Its author as discord.py's entry.user gives it: the cached member, else the user the page
    // names, else an object with only the id; None for an entry without an author. Made when a
    // search answers the entry.
    py::object author;

    // The change the entry records of `key` (Discord's key: "name", "permissions", "nick",
    // ...), as (old value, new value), each None where the entry leaves it out; nullopt when
    // the entry records no change of `key`.
    std::optional<std::pair<py::object, py::object>> change(const char* key) const;
    // The new value of `key`, None where the entry records none.
    py::object new_value(const char* key) const;
};

// The entries of one audit-log action of one guild read so far. Entries never change once
// written, so what one read gave stays true: a later read only needs what came since, or what
// lies further back.
struct ActionLog {
    std::map<std::int64_t, Entry> entries;  // by id, oldest first
    // Every entry from `low` on that existed when the read started at `read_at` is held
    // (`low` 0: from the log's beginning). Meaningful once `spanned`.
    std::int64_t low = 0;
    std::int64_t high = 0;  // the newest id a read from the top has seen
    double read_at = 0;
    bool spanned = false;
    // While a read of this action is on its way: the loop it runs on, and a future it resolves
    // when it ends, made once a search waits for it. A search waits for it rather than send a
    // read of its own.
    py::object reading_loop, reading;
};

// A guild's actions, by the number name_index gives the audit-log action's name.
using GuildAuditLog = std::map<int, ActionLog>;

// A small number for each of the monitors' few names of actions and rules, the same for the
// life of the process.
int name_index(const char* name);

}  // namespace qm::detection::support
