#pragma once
// What the monitors share: the search for an event's own audit-log entries, the age of an
// entry, the bot's own id and the two handlers around their work.
//
// Discord's events do not say who acted; the audit log does, a moment later, for the whole
// guild. Attackers act in bursts and in groups, and the bot's own reverts write entries too, so
// the newest entry of a kind is often another member's or the bot's. Every monitor therefore
// finds its event's entries by what the event names (its channel, role, member, invite code, the
// field that changed), reads further back while a page is full of fresh entries of others, passes
// over the bot's own entries and those of authors who are exempt, and counts each entry once: the
// guild remembers the entries counted while they can still be read as fresh.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::core {
struct CogState;
}

namespace qm::detection::support {

// guild.audit_logs(limit=limit, action=discord.AuditLogAction.<action>): an async iterable,
// newest entry first.
py::object audit_log(py::handle guild, int limit, const char* action);

// One audit-log entry as Discord sent it, read before the library builds anything of it.
struct Entry {
    std::int64_t id = 0;
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> user_id;
    double created = 0;  // when it was made, seconds since the epoch (read from its id)
    // Its author as discord.py's entry.user gives it: the cached member, else the user the page
    // names, else an object with only the id; None for an entry without an author.
    py::object author;
    // The entry as Discord sent it (a dict), read for its "changes" (a list of {"key",
    // "old_value", "new_value"}) only when a monitor asks.
    py::object data;

    // The change the entry records of `key` (Discord's key: "name", "permissions", "nick",
    // ...), as (old value, new value), each None where the entry leaves it out; nullopt when
    // the entry records no change of `key`.
    std::optional<std::pair<py::object, py::object>> change(const char* key) const;
    // The new value of `key`, None where the entry records none.
    py::object new_value(const char* key) const;
};

// What a monitor looks for: Sought("ban").naming(user_id).read_late().
struct Sought {
    explicit Sought(const char* action_, double window_ = 0) : action(action_), window(window_) {}
    Sought& naming(std::int64_t id) {
        target_id = id;
        return *this;
    }
    Sought& where(std::function<bool(const Entry&)> test) {
        own = std::move(test);
        return *this;
    }
    Sought& one_at_most() {
        only_one = true;
        return *this;
    }
    Sought& read_late() {
        read_again_late = true;
        return *this;
    }
    Sought& oldest_first() {
        take_oldest = true;
        return *this;
    }

    const char* action;  // the audit-log action's name: "channel_delete", "webhook_create", ...
    // Entries at least this many seconds old are not the event's; 0 takes entries of any age
    // (an event whose entry names an object only one event can name: a deleted channel).
    double window;
    // The object the event's entry names (its channel, role, member), when it names one.
    std::optional<std::int64_t> target_id;
    // Whether an entry is the event's own beyond that (records the change seen); every entry
    // of the action when empty.
    std::function<bool(const Entry&)> own;
    // The object can have one such entry at most (a channel is deleted once): the search ends
    // at the first entry that is the event's own.
    bool only_one = false;
    // For monitors that read at once: Discord may write an entry a moment after dispatching
    // its event, so when no entry is the event's, the log is read once more a second later.
    bool read_again_late = false;
    // Of several fresh entries that may each be the event's (two renames, told apart only by
    // the name each replaced), the oldest not counted yet is taken: events are handled in the
    // order they came, each a second after its own.
    bool take_oldest = false;
};

// The entries of one action that may be an event's own, newest first, read page by page: the
// newest 5 first, as the event's entry is usually among them; the newest 100 once those are
// all fresh (a burst, or several accounts at once); the bound keeps a flood from costing more
// than two reads an event. The bot's own entries are never answered.
class EntrySearch {
public:
    EntrySearch(py::object self, py::object guild, Sought sought);
    // The next entry that is fresh, the event's own and not the bot's; nullopt at the end.
    Task<std::optional<Entry>> next();
    // Whether any entry read was the event's own (the bot's own included).
    bool found_own() const { return found_own_; }
    const py::object& guild() const { return guild_; }
    const Sought& sought() const { return sought_; }

private:
    Task<void> read(int limit);
    // Whether an earlier page of this search held the entry; notes it as read.
    bool seen(std::int64_t id);
    // Whether the entry read is one to answer: the event's own and not the bot's.
    bool take(Entry& entry);

    py::object self_, guild_;
    Sought sought_;
    std::int64_t own_id_ = 0;
    std::vector<Entry> ready_;  // the last page's entries to answer, from next_ on
    std::size_t next_ = 0;
    std::vector<std::int64_t> seen_ids_;  // the ids read, those of earlier pages sorted first
    std::size_t sorted_ = 0;
    int reads_ = 0;
    bool full_of_fresh_ = false;  // the last page was full, and every entry of it fresh
    bool found_own_ = false;
};

// Whether the guild's monitors have counted the entry already; `claim_entry` marks it counted
// and answers false when it was already. An entry stays marked for as long as a search may
// still read it (its window, and at least ten minutes).
bool entry_counted(core::CogState& st, std::int64_t guild_id, const Entry& entry);
bool claim_entry(core::CogState& st, std::int64_t guild_id, const Entry& entry, double window);

// How a monitor judges an entry's author: as the entry gives it (a member, or a plain user,
// who is never exempt), or as the guild member it resolves to (an author who resolves to none
// is counted without a test).
enum class Judge { as_given, as_member };

// An entry that is the event's, by an author who is not exempt, and counted by this run alone.
struct Owned {
    Entry entry;
    // The author as judged: the entry's author (as_given), or the member it resolves to, None
    // when it resolves to none (as_member).
    py::object author;
};

// Whether the monitor counts `entry`: the author is judged and the entry marked counted; the
// author as judged when it counts, nullopt when the entry was counted already or its author is
// exempt.
Task<std::optional<py::object>> take_entry(py::object self, const EntrySearch& search, const Entry& entry,
                                           Judge judge);

// The next entry of the search that the monitor counts: entries already counted and those
// whose author is exempt (self.is_authorized) are passed over, never the end of the search, so
// an attacker's entry behind an administrator's is still found. The entry answered is marked
// counted before it is answered.
Task<std::optional<Owned>> next_owned(py::object self, EntrySearch& search, Judge judge);

// The same for a monitor that takes its event's one entry: the first such entry, or nullopt;
// an event whose entry is missing altogether gets a debug line.
Task<std::optional<Owned>> own_entry(py::object self, py::object guild, Sought sought, Judge judge);

// For monitors whose event names no one object (a guild's overwrites, its integrations): every
// fresh entry of `actions` that no run counted yet is counted for its own author under `key`;
// an author past a threshold is punished, once a call.
Task<void> count_fresh_entries(py::object self, py::object guild, std::span<const char* const> actions, double window,
                               const char* key);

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
