#pragma once
// Finding an event's own entry in the guild's audit log, and taking it for a rule.
//
// Discord's events do not say who acted; the audit log does, a moment later, for the whole
// guild. Attackers act in bursts and in groups, and the bot's own reverts write entries too, so
// the newest entry of a kind is often another member's or the bot's. Every monitor therefore
// finds the entry that records its event's very change: the newest entry naming its object (its
// channel, role, member, invite code) made since the event's window began, or the one whose
// recorded change takes the field from the event's old value to its new one. That entry's author
// decides: the bot or an exempt author makes the event theirs. Other entries, whoever made them,
// are passed over, and the search reads back behind a flood of them until its window ends (for
// a ban or a deletion that may be a replay minutes late, until nothing older can be its own). Each
// entry counts once for each rule it falls under: the guild remembers the entries taken while
// they can still be read as fresh.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// How long before an event came its entry is looked for first, for an event that names one
// object: a lagging gateway brings events a minute late. A resumed session replays what it
// missed minutes late, so where nothing in this stretch is the event's and a first look again
// finds nothing newer, its entry is looked for further back (`however_late`): an older entry of
// the same object is told apart by what shows it is not this event's (an unban after a ban, an
// entry another event took), not by its age.
inline constexpr double kLateEventWindow = 90.0;
// How long after an event its entry is looked for when Discord has not written it yet.
inline constexpr double kEntryLanding = 30.0;

// What a monitor looks for: Sought("ban", 90).naming(user_id).since(arrived).looking_for(30).
struct Sought {
    explicit Sought(const char* action_, double window_)
        : action(action_), action_no(action_number(action_)), rule(action_),
          rule_mask(std::uint64_t{1} << name_index(action_)), window(window_) {}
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
    // Entries made before `floor_` are not the event's (a created channel's or role's own
    // time, a bot's join): a floor the event itself shows, however late it came.
    Sought& made_since(double floor_) {
        floor = floor_;
        return *this;
    }
    // However late the event came, its entry may be older than the window: once a look found
    // none within it and a look again found none newer, the walk goes on back to `floor_` (what
    // the event shows of its object's age, a channel's or role's id; the log's beginning where
    // nothing does). Only what shows an entry is not the event's rules it out then.
    Sought& however_late(double floor_ = 0) {
        late_floor = floor_;
        return *this;
    }
    Sought& counted_as(const char* rule_) {
        rule = rule_;
        rule_mask = std::uint64_t{1} << name_index(rule_);
        return *this;
    }
    // How long after the event an entry that has not landed yet is still looked for.
    Sought& looking_for(double seconds, double first_wait = 0.5) {
        looking = seconds;
        retry_wait = first_wait;
        return *this;
    }
    // The event is a ban, the change `event` of its user's history (audit_cache.hpp, `BanHistory`):
    // that history, paired with the user's bans and unbans in the log, says which entry is its own.
    Sought& as_ban_event(BanEventRef event) {
        ban_event = event;
        return *this;
    }
    Sought& oldest_first() {
        take_oldest = true;
        return *this;
    }

    const char* action;  // the audit-log action's name: "channel_delete", "webhook_create", ...
    int action_no;       // Discord's number for it
    // What takes the entry: one entry counts once for each rule, never twice for one (a member
    // edit that sets a nickname and a timeout is one entry, for the nickname and the timeout
    // rules alike).
    const char* rule;
    std::uint64_t rule_mask;  // the rule's bit in what the guild remembers of an entry
    // Entries made more than this many seconds before the event came are not its own.
    double window;
    // When the event came (time.time()); when the search starts, where not given.
    std::optional<double> arrived;
    std::optional<double> floor;
    std::optional<double> late_floor;
    // The object the event's entry names (its channel, role, member), when it names one.
    std::optional<std::int64_t> target_id;
    // Whether an entry is the event's own beyond that (records the change seen); every entry
    // of the action when empty.
    std::function<bool(const Entry&)> own;
    // Discord may write an entry seconds after dispatching its event: an event whose entry is
    // missing looks again, waiting `retry_wait` and then twice as long each time, until
    // `looking` seconds after it came, the last look at that edge. 0: it looks once.
    double looking = 0;
    double retry_wait = 0.5;
    std::optional<BanEventRef> ban_event;
    // Of several fresh entries that may each be the event's (two renames, told apart only by
    // the value each replaced), the oldest no event took yet is: events are handled in the order
    // they came.
    bool take_oldest = false;
};

// The entries of one action that may be an event's own, newest first, whoever made them. What
// the guild's monitors read is shared (the guild's audit log as read so far): a search first
// makes sure it holds the newest entries of every action as a read sent since the search began
// gave them (or, for its first look, as a read already on its way gives them: its answer may
// hold the event's entry), then walks back through what is held, reading the entries of its
// action further back where no read covered them yet while they are still fresh, so an event's
// entry behind a flood of others is still found. A read on its way is waited for rather than
// sent again, but only for a moment: a read that stalls holds up no one for long.
//
// An event that may be a replay (`however_late`) walks on below its window once a look again
// found nothing: that deep walk goes on between the looks at the newest entries, which keep
// their schedule whatever it reads, and the event's entry is taken wherever it shows first.
class EntrySearch {
public:
    EntrySearch(py::object self, py::object guild, Sought sought);
    // The next fresh entry that is the event's own (names its object, records its change),
    // whoever made it, the bot included; nullopt at the end of what is held within the window.
    Task<std::optional<Entry>> next();
    // For a monitor that takes its event's own entry: the next entry, from the newest (with
    // `oldest_first` the oldest), that is the event's own and that no run of the rule took
    // yet, looking again while it may still land; nullopt once it can no longer be looked for.
    Task<std::optional<Entry>> untaken();
    // For a run that walks what is held again after each look (the monitors that count every
    // fresh entry, fresh_entries.hpp), once `next()` answered nullopt: waits for the next look at
    // the newest entries and reads them; false once no look is left. `next()` then walks again
    // from the newest entries.
    Task<bool> look();
    // Walks again from the newest entries held, as after a look (another search's).
    void again();
    // Whether any entry read was the event's own.
    bool found_own() const { return found_own_; }
    // Whether its reads were stopped (the cog unloaded, the guild left): it ended unfinished.
    bool stopped() const { return stopped_; }
    const py::object& guild() const { return guild_; }
    std::int64_t guild_id() const { return guild_id_; }
    const Sought& sought() const { return sought_; }
    // Whether the entry is the bot's own.
    bool by_bot(const Entry& entry) const { return entry.user_id == own_id_; }

private:
    // One walk down the guild's log: from the newest entries to the window's floor, or, below
    // it, back to what the event shows of its object's age.
    struct Walk {
        std::int64_t cursor = 0;  // the walk has answered or passed every entry from here on
        double floor = 0;         // entries made before this are not the event's
        bool done = false;        // it reached its floor, or read as far as a search may
    };
    // Whether a ban is lifted since: what a check of it can answer.
    enum class Proof { standing, lifted, unknown, pending };
    // Whether every entry of an action down to a floor is held: what a read back to it can answer.
    enum class Hold { held, unknown, pending };

    Task<std::optional<Entry>> find_untaken();
    // The first look of a walk through every entry held (`next`): what is held comes from a read
    // sent since the event came.
    Task<void> begin();
    // The first look: uses what a read sent since the search began gave, or waits a moment for
    // a read on its way; answers whether what is held now comes from a read sent since.
    Task<bool> first_look();
    // Makes sure what is held comes from a read of the newest entries sent since `need_`: it waits
    // for one on its way, or sends its own, and goes on past one that stalled (its own too) with
    // the reads after it.
    Task<void> refresh();
    // When the next look at the newest entries goes out; false once what was walked comes from a
    // read sent at the end of the time the event's entry is looked for, or later.
    bool plan_look();
    // Waits for the planned look and reads the newest entries again. The first look again also
    // starts the deep walk of an event that may be a replay. Where an answer the rate limit holds
    // comes before the look's own read could go out, it stops short, the look still planned: that
    // answer is walked first.
    Task<void> look_again();
    // The reads of the newest entries on their way, sent since what the walk holds and before
    // `need`, whose answers the client holds until the window that the look's own read must wait
    // for; none where that read could go out sooner.
    Reads held_back(double need) const;
    // The next entry of the walk that is the event's own; nullopt at its end, or when `until`
    // (wall clock) came while it waited for a read further back (it goes on from there later).
    Task<std::optional<Entry>> step(Walk& walk, double until);
    // The entries of the walk an event may take, as `untaken` answers them.
    Task<std::optional<Entry>> scan(Walk& walk, double until);
    // Makes sure a read of the action before `before` is on its way, and waits for it until
    // `until`, and no longer than until it stalls (`stalled_at`: a read waiting its turn has not);
    // answers whether it ended. The error of a read this search asked for is its own; another's
    // read that failed ends the wait as a read would, and the walk reads that stretch again. A walk
    // to the window's floor (`window`) sends its own read in place of one that has stalled; a deep
    // walk or a check waits for the one on its way.
    Task<bool> read_back(const char* action, int action_no, std::int64_t before, double until, bool window);
    // Makes sure every entry of `action` from `floor_id` up to the newest read is held, reading
    // back what is not: `unknown` when that cannot be within a search's bound, `pending` when
    // `until` came first. Its reads wait as `read_back`'s do (`window`).
    Task<Hold> hold_back_to(const char* action, std::int64_t floor_id, double until, bool window);
    // Whether an unban of the ban's user came after it, answered from what was read (as
    // `hold_back_to`).
    Task<Proof> followed(const Entry& entry, double until, bool window);
    // A ban event's history, while it is the one the event was noted in.
    const BanHistory* own_history() const;
    // A ban event's own entry as its user's history pairs it with the log (one judgment a look);
    // nullopt while it may still land, or once none is the event's.
    Task<std::optional<Entry>> scan_history();
    // Below the history's floor, for its first change (a ban replayed minutes late): the newest
    // ban of the user that no unban followed.
    Task<std::optional<Entry>> scan_before_history(double until);
    void start();
    void rewind();
    bool is_own(const Entry& entry) const;

    py::object self_, guild_;
    std::int64_t guild_id_ = 0;
    Sought sought_;
    std::int64_t own_id_ = 0;
    std::uint64_t epoch_ = 0;  // the guild's stay the search belongs to
    std::uint64_t serial_ = 0; // this search among every search of the process: whose read back is whose
    double arrived_ = 0;
    double need_ = 0;          // what is walked comes from a read sent at this time or later
    double backoff_ = 0;
    double next_look_ = 0;     // when the planned look goes out (wall clock)
    double looked_to_ = 0;     // what the walk from the newest entries holds comes from a read sent then
    Walk top_;                 // from the newest entries down to the window's floor
    Walk deep_;                // below the window, for an event that may be a replay
    int pages_ = 0;            // reads further back the walks waited for
    int proof_pages_ = 0;      // reads further back the checks of a ban's unbans and history waited for
    bool started_ = false, conclusive_ = false, found_own_ = false, stopped_ = false;
    bool planned_ = false, looked_again_ = false;
    bool ended_ = false;       // nothing more can be the event's entry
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

// Takes the entry for `rule` alone, whoever made it, for `window` seconds at least: false when a
// run took it already. A monitor that counts every fresh entry under one rule takes its event's
// own entry under another, so that each event of a burst waits for an entry of its own.
bool take_for(py::handle self, std::int64_t guild_id, const Entry& entry, const char* rule, double window);

// An entry that is the event's, by an author who is not exempt, and counted by this run alone.
struct Owned {
    Entry entry;
    py::object author;  // as judged
};

// For a monitor that takes its event's one entry: the event's own entry decides. That is the
// newest fresh entry that is the event's own and that no run of the rule took yet, or with
// `oldest_first` the oldest. When the bot or an exempt author made it, the event is theirs:
// nothing is counted, and no older entry is looked for. An event whose entry is missing
// altogether gets a debug line.
Task<std::optional<Owned>> own_entry(py::object self, py::object guild, Sought sought, Judge judge);

}  // namespace qm::detection::support
