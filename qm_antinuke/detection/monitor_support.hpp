#pragma once
// What the monitors share: the search for an event's own audit-log entry, the bot's own id and
// the two handlers around their work.
//
// Discord's events do not say who acted; the audit log does, a moment later, for the whole
// guild. Attackers act in bursts and in groups, and the bot's own reverts write entries too, so
// the newest entry of a kind is often another member's or the bot's. Every monitor therefore
// finds the entry that records its event's very change: the newest entry naming its object (its
// channel, role, member, invite code) made since the event's window began, or the one whose
// recorded change takes the field from the event's old value to its new one. That entry's author
// decides: the bot or an exempt author makes the event theirs. Other entries, whoever made them,
// are passed over, and the search reads back behind a flood of them until its window ends. Each
// entry counts once for each rule it falls under: the guild remembers the entries taken while
// they can still be read as fresh.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::core {
struct CogState;
}

namespace qm::detection::support {

// guild.audit_logs(limit=limit, action=discord.AuditLogAction.<action>): an async iterable,
// newest entry first.
py::object audit_log(py::handle guild, int limit, const char* action);


// What a monitor looks for: Sought("ban", 5).naming(user_id).since(arrived).read_late().
struct Sought {
    explicit Sought(const char* action_, double window_)
        : action(action_), rule(action_), action_id(name_index(action_)), rule_mask(std::uint64_t{1} << action_id),
          window(window_) {}
    Sought& naming(std::int64_t id) {
        target_id = id;
        return *this;
    }
    Sought& where(std::function<bool(const Entry&)> test) {
        own = std::move(test);
        return *this;
    }
    Sought& since(double arrived_) {
        arrived = arrived_;
        return *this;
    }
    Sought& counted_as(const char* rule_) {
        rule = rule_;
        rule_mask = std::uint64_t{1} << name_index(rule_);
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
    // What takes the entry: one entry counts once for each rule, never twice for one (a member
    // edit that sets a nickname and a timeout is one entry, for the nickname and the timeout
    // rules alike).
    const char* rule;
    int action_id;
    std::uint64_t rule_mask;  // the rule's bit in what the guild remembers of an entry
    // Entries made more than this many seconds before the event are not its own.
    double window;
    // When the event came (time.time()); when the search starts, where not given.
    std::optional<double> arrived;
    // The object the event's entry names (its channel, role, member), when it names one.
    std::optional<std::int64_t> target_id;
    // Whether an entry is the event's own beyond that (records the change seen); every entry
    // of the action when empty.
    std::function<bool(const Entry&)> own;
    // For monitors that read at once: Discord may write an entry a moment after dispatching
    // its event, so when no entry is the event's, the log is read once more a second later.
    bool read_again_late = false;
    // Of several fresh entries that may each be the event's (two renames, told apart only by
    // the value each replaced), the oldest no event took yet is: events are handled in the order
    // they came, each a second after its own.
    bool take_oldest = false;
};

// The entries of one action that may be an event's own, newest first, whoever made them. What
// the guild's monitors read is shared (the guild's audit log as read so far): a search first
// makes sure it holds a read started since the search began (waiting for one on its way, or
// reading the newest 5, and page by page further back until it meets what was held), then walks
// back through it, reading the 100 entries before the oldest held while those are still fresh,
// so an event's entry behind a flood of others is still found.
class EntrySearch {
public:
    EntrySearch(py::object self, py::object guild, Sought sought);
    // The next fresh entry that is the event's own (names its object, records its change),
    // whoever made it, the bot included; nullopt at the end.
    Task<std::optional<Entry>> next();
    // Whether any entry read was the event's own.
    bool found_own() const { return found_own_; }
    const py::object& guild() const { return guild_; }
    std::int64_t guild_id() const { return guild_id_; }
    const Sought& sought() const { return sought_; }
    // Whether the entry is the bot's own.
    bool by_bot(const Entry& entry) const { return entry.user_id == own_id_; }

private:
    // Makes sure the log holds a read from the top started at `since` or later.
    Task<void> read_from_top(double since);
    // Reads the page before the oldest entry held.
    Task<void> read_back();
    bool is_own(const Entry& entry) const;

    py::object self_, guild_;
    std::int64_t guild_id_ = 0;
    Sought sought_;
    std::int64_t own_id_ = 0;
    double floor_ = 0;           // entries made before this are not the event's
    std::int64_t cursor_ = 0;    // the walk has answered or passed every entry from here on
    bool started_ = false, read_late_ = false, found_own_ = false;
};

// How a monitor judges an entry's author: as the entry gives it (a member, or a plain user,
// who is never exempt), or as the guild member it resolves to (an author who resolves to none
// is counted without a test).
enum class Judge { as_given, as_member };

// What became of an entry a monitor took as an event's own.
enum class Verdict {
    counts,        // by an author who is not exempt: the event is theirs, counted once
    exempt,        // by the bot or an exempt author: the event is theirs, nothing is counted
    taken_before,  // an earlier run of the rule took it already
};
struct Taken {
    Verdict verdict = Verdict::taken_before;
    // The author as judged: the entry's author (as_given), or the member it resolves to, None
    // when it resolves to none (as_member). Set when the entry counts.
    py::object author;
};

// Takes the entry for the rule of `sought`: marks it taken (by one run alone, once per rule)
// and judges its author.
Task<Taken> take_entry(py::object self, const EntrySearch& search, const Entry& entry, Judge judge);

// An entry that is the event's, by an author who is not exempt, and counted by this run alone.
struct Owned {
    Entry entry;
    py::object author;  // as judged
};

// For a monitor that takes its event's one entry: the event's own entry decides. That is the
// newest fresh entry that is the event's own, or with `oldest_first` the oldest one no run of
// the rule took yet. When the bot or an exempt author made it, the event is theirs: nothing is
// counted, and no older entry is looked for. An event whose entry is missing altogether gets a
// debug line.
Task<std::optional<Owned>> own_entry(py::object self, py::object guild, Sought sought, Judge judge);

// For monitors whose event names no one object (a guild's overwrites, its integrations): every
// fresh entry of `actions` that no run counted yet is counted for its own author under `key`;
// an author past a threshold is punished, once a call. The bot's entries and exempt authors'
// are passed over.
Task<void> count_fresh_entries(py::object self, py::object guild, std::span<const char* const> actions, double window,
                               double arrived, const char* key);

// Whether, since `entry`, the bot or an exempt author made an entry of the same action that
// names the same object (when `entry` names one) and records a change that `touches` accepts:
// their change stands, and a revert of `entry` must leave it. Reads only what the guild's
// searches read (a search that found `entry` read everything newer).
Task<bool> changed_since_by_exempt(py::object self, py::object guild, const char* action, const Entry& entry,
                                   std::function<bool(const Entry&)> touches, Judge judge);

// The value `key` held before the run of changes that `entry` ends: the old value `entry`
// records, unless an older entry made since `since` by an author neither the bot nor exempt set
// that value (of the same object, when `entry` names one), in which case the value that one
// replaced, and so on back to a value the bot or an exempt author set. An attacker's quick
// changes are all undone, to the value before the first, whichever event's run ends last.
// `same` tells whether a recorded value is the value sought.
Task<py::object> value_before_changes(py::object self, py::object guild, const char* action, const Entry& entry,
                                      const char* key, double since, Judge judge,
                                      std::function<bool(py::handle, py::handle)> same);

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
