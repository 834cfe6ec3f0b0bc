#include "qm_antinuke/detection/entry_search.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/audit_release.hpp"
#include "qm_antinuke/detection/model/ban_history.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

namespace {

// How many reads further back one search makes at most: far more than Discord lets a guild
// write in any monitor's window, and a bound however a server answers.
constexpr int kMostPages = 50;
// How long a taken entry is remembered at the least: beyond any monitor's window and the
// waits before its read.
constexpr double kCountedRetention = 600.0;
constexpr double kForever = std::numeric_limits<double>::infinity();
// The marks (wall clock, seconds) on which a search's last look goes out, the first at or after
// the end of its window: reads of the newest entries a guild's events share.
constexpr double kLastLookGrid = 0.5;

}  // namespace

int name_index(const char* name) {
    // The names are the monitors' literals: the same literal is mostly the same pointer, so the
    // texts are compared only when the pointer is new.
    static std::vector<std::pair<const char*, std::string>> names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].first == name) return static_cast<int>(i);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].second == name) return static_cast<int>(i);
    // A rule's bit must fit in the 64 bits kept for each entry.
    if (names.size() == 64) throw std::logic_error("too many audit-log actions and rules");
    names.emplace_back(name, name);
    return static_cast<int>(names.size() - 1);
}

EntrySearch::EntrySearch(py::object self, py::object guild, Sought sought)
    : self_(std::move(self)),
      guild_(std::move(guild)),
      guild_id_(id_of(guild_)),
      sought_(std::move(sought)),
      own_id_(own_user_id(self_)),
      epoch_(reads_epoch(self_, guild_id_)) {
    static std::uint64_t searches = 0;
    serial_ = ++searches;
}

bool EntrySearch::is_own(const Entry& entry) const {
    if (sought_.target_id && entry.target_id != sought_.target_id) return false;
    return !sought_.own || sought_.own(entry);
}

void EntrySearch::start() {
    started_ = true;
    arrived_ = sought_.arrived.value_or(wall_time());
    top_.floor = sought_.floor.value_or(arrived_ - sought_.window);
    // Nothing older than what the event shows of its object is its entry, however recent.
    if (sought_.late_floor && *sought_.late_floor > top_.floor) top_.floor = *sought_.late_floor;
    deep_.floor = sought_.late_floor.value_or(top_.floor);
    deep_.done = !(deep_.floor < top_.floor);
    // A read sent since the event came may hold its entry: the wait some monitors make before
    // they look is for entries that land late, which the later looks find too.
    need_ = arrived_;
    backoff_ = sought_.retry_wait;
}

void EntrySearch::rewind() {
    const GuildAuditLog& log = log_of(self_, guild_id_);
    top_.cursor = log.newest + 1;
    top_.done = false;
    looked_to_ = log.read ? log.read_at : 0;
}

Task<bool> EntrySearch::first_look() {
    const GuildAuditLog& log = log_of(self_, guild_id_);
    if (log.read && log.read_at >= need_) co_return true;
    // A read on its way, even one sent before the event came, may already hold its entry.
    const Reads on_their_way = reads_on_their_way(self_, guild_id_, ReadOnItsWay::kNewest);
    if (!on_their_way.empty() && usable_time() < stalled_at(guild_, guild_id_, on_their_way)) {
        co_await wait_for_reads(guild_, guild_id_, on_their_way, kForever);
        const GuildAuditLog& now = log_of(self_, guild_id_);
        if (now.read) co_return now.read_at >= need_;
    }
    co_await refresh();
    co_return true;
}

Task<void> EntrySearch::refresh() {
    while (true) {
        check_reads(self_, guild_id_, epoch_);
        const GuildAuditLog& log = log_of(self_, guild_id_);
        if (log.read && log.read_at >= need_) co_return;
        const Reads on_their_way = reads_on_their_way(self_, guild_id_, ReadOnItsWay::kNewest, need_);
        if (!on_their_way.empty() && usable_time() < stalled_at(guild_, guild_id_, on_their_way)) {
            co_await wait_for_reads(guild_, guild_id_, on_their_way, kForever);
            continue;
        }
        // None on its way serves: its own. The search waits for it no longer than for another's: one
        // that stalled gave its request back, and the search goes on with the reads after it.
        if (co_await read_newest(self_, guild_, guild_id_, epoch_)) co_return;
    }
}

namespace {

// A look at the newest entries a search waits to send: while it waits, reads further back leave
// it the request it needs.
class LookDue {
public:
    LookDue(py::handle self, std::int64_t guild_id, std::uint64_t epoch, double at)
        : self_(py::reinterpret_borrow<py::object>(self)), guild_id_(guild_id), epoch_(epoch), at_(at) {
        log_of(self, guild_id).looks_due.insert(at);
    }
    ~LookDue() {
        clean_up_quietly("ending a look at the audit log", [&] {
            core::CogState* st = core::find_state(self_);
            // The guild's log of a stay that ended (the bot left it) is another's now.
            if (!st || reads_epoch(self_, guild_id_) != epoch_) return;
            auto* log = st->audit_logs.find(guild_id_);
            if (!log) return;
            const auto it = log->looks_due.find(at_);
            if (it != log->looks_due.end()) log->looks_due.erase(it);
        });
    }
    LookDue(const LookDue&) = delete;
    LookDue& operator=(const LookDue&) = delete;

private:
    py::object self_;
    std::int64_t guild_id_;
    std::uint64_t epoch_;
    double at_;
};

}  // namespace

bool EntrySearch::plan_look() {
    // The looks go out half a second apart at first, then twice as far apart each time, counted
    // from when the read the walk last held went out, whatever a deep walk reads meanwhile (under
    // a window of one request the client holds that read's answer until the next window: the look
    // goes out as soon as it came, where its time has passed by then); the last one at the end
    // of the time the entry is looked for, however far short of it the doubling leaves the one
    // before: an entry that lands in the window's last stretch could still be the event's. That
    // look goes out on the first mark of a grid at or after the end, so that the events of a
    // burst whose windows end within a mark of each other share its read.
    if (!planned_) {
        const double end = arrived_ + sought_.looking;
        if (!(sought_.looking > 0) || looked_to_ >= end) return false;
        const double now = wall_time();
        next_look_ = std::max(now, (looked_to_ > 0 ? std::min(looked_to_, now) : now) + backoff_);
        if (next_look_ >= end) next_look_ = std::ceil(end / kLastLookGrid) * kLastLookGrid;
        planned_ = true;
    }
    return true;
}

Reads EntrySearch::held_back(double need) const {
    Reads earlier;
    if (!newest_waits_for_window(guild_, guild_id_)) return earlier;
    for (auto& read : reads_on_their_way(self_, guild_id_, ReadOnItsWay::kNewest, looked_to_))
        if (read->sent && read->started < need && read->started > looked_to_) earlier.push_back(std::move(read));
    if (!earlier.empty() && usable_time() >= stalled_at(guild_, guild_id_, earlier)) earlier.clear();
    return earlier;
}

Task<void> EntrySearch::look_again() {
    const double wait = backoff_;
    const double end = arrived_ + sought_.looking;
    const bool last = next_look_ >= end;
    // A read sent in the second half of the wait serves too: the guild's other searches share it.
    // The last look's read is one sent at the window's end or later: one sent before may miss an
    // entry that lands in between.
    const double need = last ? end : next_look_ - wait / 2;
    {
        LookDue due(self_, guild_id_, epoch_, next_look_);
        const double left = next_look_ - wall_time();
        if (left > 0) co_await sleep(left);
        // Where the guild's reads have spent the rate limit's window, the look's own read waits for
        // the next one, when the client lets go of the answer of a read already on its way, sent
        // since what the walk holds. That answer may hold the entry: it is walked first, and the
        // look goes out after it where it must.
        if (const Reads earlier = held_back(need); !earlier.empty()) {
            co_await wait_for_reads(guild_, guild_id_, earlier, kForever);
            rewind();
            co_return;
        }
    }
    backoff_ *= 2;
    planned_ = false;
    need_ = need;
    co_await refresh();
    // Nothing newer than the first look was the event's either: the event may be a late one, whose
    // entry lies further back than the window. The deep walk starts, between the looks, which find
    // an entry that has not landed yet, the common case, wherever the deep walk is.
    if (!looked_again_) {
        // Below the window, from the newest entry read on: a read of the newest entries holds
        // nothing newer than what it gave, yet says nothing of the stretch up to the floor.
        const GuildAuditLog& log = log_of(self_, guild_id_);
        deep_.cursor = std::min(snowflake_at(top_.floor), log.newest + 1);
        looked_again_ = true;
    }
    rewind();
}

Task<bool> EntrySearch::read_back(const char* action, int action_no, std::int64_t before, double until, bool window) {
    check_reads(self_, guild_id_, epoch_);
    Reads reads = reads_on_their_way(self_, guild_id_, action_no);
    bool own = false;
    if (reads.empty() || (window && usable_time() >= stalled_at(guild_, guild_id_, reads))) {
        reads = {start_read_back(self_, guild_, guild_id_, action, action_no, before, epoch_, serial_)};
        own = true;
    }
    // However long the looks leave it, a search waits for a read back only until it stalls: one
    // whose answer does not come holds up no run for good. Its turn may be long in coming under a
    // window of one request, and the loop may be held meanwhile: neither spends that bound. Another's
    // read serves a walk to the window's floor only until it stalls: then the walk reads for itself.
    const bool ended = co_await wait_for_reads(guild_, guild_id_, reads, until);
    // A failed read ends the run whose read it was, and only that one: for the others it ends the
    // wait as an answer would, and their walk finds the stretch still unread and reads it again.
    for (const auto& read : reads)
        if (read->done && read->failed && read->asked_by == serial_) read->failed->rethrow();
    if (ended) co_return true;
    // Another's read stalled: the walk looks at what is held again, and reads for itself.
    co_return window && !own && wall_time() < until;
}

Task<EntrySearch::Hold> EntrySearch::hold_back_to(const char* action, std::int64_t floor_id, double until,
                                                  bool window) {
    const int action_no = action_number(action);
    while (true) {
        const GuildAuditLog& log = log_of(self_, guild_id_);
        const auto one = log.one.find(action_no);
        const auto gap = model::highest_gap(log.every, one == log.one.end() ? nullptr : &one->second, log.newest);
        if (!gap || *gap < floor_id) co_return Hold::held;
        if (proof_pages_ >= kMostPages) co_return Hold::unknown;
        const bool ended = co_await read_back(action, action_no, *gap + 1, until, window);
        if (!ended) co_return Hold::pending;
        ++proof_pages_;
    }
}

Task<EntrySearch::Proof> EntrySearch::followed(const Entry& entry, double until, bool window) {
    // Every unban from this ban up to the newest read is held first.
    const Hold held = co_await hold_back_to("unban", entry.id + 1, until, window);
    // What would show the ban is history cannot be read: it is not taken.
    if (held == Hold::unknown) co_return Proof::unknown;
    if (held == Hold::pending) co_return Proof::pending;
    const GuildAuditLog& log = log_of(self_, guild_id_);
    const auto later = log.entries.find(action_number("unban"));
    if (later == log.entries.end()) co_return Proof::standing;
    for (auto it = later->second.upper_bound(entry.id); it != later->second.end(); ++it)
        if (it->second.target_id == entry.target_id) co_return Proof::lifted;
    co_return Proof::standing;
}

Task<std::optional<Entry>> EntrySearch::step(Walk& walk, double until) {
    if (walk.done) co_return std::nullopt;
    const std::int64_t floor_id = snowflake_at(walk.floor);
    const bool window = &walk == &top_;
    while (walk.cursor > 0) {
        const GuildAuditLog& log = log_of(self_, guild_id_);
        // The first stretch below the cursor that no read held: an entry may hide there. It stays
        // the same while the walk passes held entries, until something is read.
        const auto one = log.one.find(sought_.action_no);
        const auto gap = model::highest_gap(log.every, one == log.one.end() ? nullptr : &one->second, walk.cursor - 1);
        // The entries of the action below the cursor, newest first. Those naming another object
        // are passed here without looking the log up again: in a flood, every event of the guild
        // walks past the entries of the others.
        const auto of_action = log.entries.find(sought_.action_no);
        const std::map<std::int64_t, Entry>* entries = of_action == log.entries.end() ? nullptr : &of_action->second;
        auto below = entries ? entries->lower_bound(walk.cursor) : std::map<std::int64_t, Entry>::const_iterator{};
        const Entry* held = nullptr;
        while (true) {
            held = entries && below != entries->begin() ? &std::prev(below)->second : nullptr;
            if (!held || (gap && *gap > held->id)) break;
            walk.cursor = held->id;
            --below;
            if (held->created < walk.floor) {
                walk.done = true;
                co_return std::nullopt;
            }
            if (!sought_.target_id || held->target_id == sought_.target_id) break;
        }
        if (gap && (!held || *gap > held->id)) {
            // Past the floor, or read as far as a search may: what lies below is not looked at.
            if (*gap < floor_id || pages_ >= kMostPages) {
                walk.done = true;
                co_return std::nullopt;
            }
            const bool ended = co_await read_back(sought_.action, sought_.action_no, *gap + 1, until, window);
            // The next look is due: the walk goes on from here after it.
            if (!ended) co_return std::nullopt;
            ++pages_;
            continue;
        }
        if (!held) break;
        // Tested once taken out: a test reads the entry's changes, which runs Python.
        Entry entry = *held;
        if (!is_own(entry)) continue;
        found_own_ = true;
        entry.author = author_of(guild_, entry);
        co_return entry;
    }
    walk.done = true;
    co_return std::nullopt;
}

Task<void> EntrySearch::begin() {
    start();
    co_await refresh();
    conclusive_ = true;
    rewind();
}

Task<std::optional<Entry>> EntrySearch::next() {
    try {
        if (!started_) co_await begin();
        co_return co_await step(top_, kForever);
    } catch (const ReadsStopped&) {
        stopped_ = true;
    }
    co_return std::nullopt;
}

Task<bool> EntrySearch::look() {
    try {
        if (!started_) {
            co_await begin();
            co_return true;
        }
        if (!plan_look()) co_return false;
        co_await look_again();
        co_return true;
    } catch (const ReadsStopped&) {
        stopped_ = true;
    }
    co_return false;
}

void EntrySearch::again() {
    if (started_) rewind();
}

namespace {

bool entry_taken(core::CogState& st, std::int64_t guild_id, const Entry& entry, std::uint64_t bit) {
    const auto* counted = st.counted_entries.find(guild_id);
    if (!counted) return false;
    const auto it = counted->until.find(entry.id);
    return it != counted->until.end() && (it->second.rules & bit) != 0;
}

// Marks the entry taken by the rule; false when it was already.
bool claim_entry(core::CogState& st, std::int64_t guild_id, const Entry& entry, std::uint64_t bit, double window) {
    auto& counted = st.counted_entries[guild_id];
    auto& taken = counted.until[entry.id];
    if (taken.rules & bit) return false;
    taken.rules |= bit;
    // However old the entry (a late event's), it stays taken while it can still be read.
    taken.until = std::max({taken.until, entry.created + std::max(window, kCountedRetention),
                            wall_time() + kReadRetention});
    return true;
}

// Claims the entry for the rule and keeps the claim while the entry may be read again.
bool claim_held(py::handle self, std::int64_t guild_id, const Entry& entry, std::uint64_t bit, double window) {
    if (!claim_entry(core::state_of(self), guild_id, entry, bit, window)) return false;
    arm_release(self, entry.created + std::max(window, kCountedRetention));
    return true;
}

}  // namespace

Task<std::optional<Entry>> EntrySearch::scan(Walk& walk, double until) {
    if (sought_.ban_event) {
        if (&walk == &top_) co_return co_await scan_history();
        co_return co_await scan_before_history(until);
    }
    std::optional<Entry> pick;
    while (auto entry = co_await step(walk, until)) {
        if (entry_taken(core::state_of(self_), guild_id_, *entry, sought_.rule_mask)) continue;
        pick = std::move(entry);
        if (!sought_.take_oldest) break;
    }
    co_return pick;
}

namespace {

// The user's entries of the actions in the history (bans and unbans) made since `floor_id`, as
// the history pairs them: in the order of their ids.
std::vector<const Entry*> entries_naming(const GuildAuditLog& log, std::int64_t user_id, std::int64_t floor_id) {
    std::vector<const Entry*> found;
    for (const int action : {action_number("ban"), action_number("unban")}) {
        const auto of_action = log.entries.find(action);
        if (of_action == log.entries.end()) continue;
        for (auto it = of_action->second.lower_bound(floor_id); it != of_action->second.end(); ++it)
            if (it->second.target_id == user_id) found.push_back(&it->second);
    }
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->id < b->id; });
    return found;
}

}  // namespace

const BanHistory* EntrySearch::own_history() const {
    const BanHistory* history = ban_history(self_, guild_id_, *sought_.target_id);
    if (!history || history->serial != sought_.ban_event->serial) return nullptr;
    return history;
}

Task<std::optional<Entry>> EntrySearch::scan_history() {
    // One judgment a look, on what a read sent since the event came holds: an older read may
    // lack an entry that changes which change is whose.
    top_.done = true;
    if (!conclusive_) co_return std::nullopt;
    const BanHistory* history = own_history();
    if (!history) {
        ended_ = true;
        co_return std::nullopt;
    }
    const std::int64_t floor_id = snowflake_at(history->floor);
    // Every ban and unban since the history's floor is held first: the changes before the event's
    // say which of its user's entries is the event's as much as the ones after it.
    for (const char* action : {"ban", "unban"}) {
        const Hold held = co_await hold_back_to(action, floor_id, kForever, true);
        // The next look reads again.
        if (held == Hold::pending) co_return std::nullopt;
        // What would place the event's entry cannot be read: none is taken.
        if (held == Hold::unknown) {
            ended_ = true;
            deep_.done = true;
            co_return std::nullopt;
        }
    }
    history = own_history();
    if (!history) {
        ended_ = true;
        co_return std::nullopt;
    }
    const GuildAuditLog& log = log_of(self_, guild_id_);
    const std::vector<const Entry*> entries = entries_naming(log, *sought_.target_id, floor_id);
    std::vector<model::LoggedChange> changes;
    for (const Entry* entry : entries) {
        const bool ban = entry->action == sought_.action_no;
        changes.push_back({entry->id, ban});
        if (ban) found_own_ = true;
    }
    const auto likeliest = model::likeliest_pairings(changes, history->events.front().ban, history->events.size());
    const model::SlotAnswer answer = model::entry_of(likeliest, sought_.ban_event->index);
    // Its entry may still land, where the likeliest histories leave its change without one: the
    // next look sees.
    if (!answer.settled && plan_look()) co_return std::nullopt;
    if (!answer.entry) co_return std::nullopt;
    Entry entry = *entries[*answer.entry];
    // The one entry of its change is taken: another run of the same event took it.
    if (entry_taken(core::state_of(self_), guild_id_, entry, sought_.rule_mask)) {
        ended_ = true;
        co_return std::nullopt;
    }
    entry.author = author_of(guild_, entry);
    co_return entry;
}

Task<std::optional<Entry>> EntrySearch::scan_before_history(double until) {
    // Only the history's first change can be older than what it spans: a ban replayed minutes late.
    const BanHistory* history = own_history();
    if (!history || sought_.ban_event->index != 0) {
        deep_.done = true;
        co_return std::nullopt;
    }
    const double floor = history->floor;
    while (auto entry = co_await step(deep_, until)) {
        if (entry->created >= floor) continue;
        if (entry_taken(core::state_of(self_), guild_id_, *entry, sought_.rule_mask)) continue;
        // No event of what came there was heard: a ban an unban lifted since is history, and so
        // is every older one (each was lifted before the next).
        const Proof proof = co_await followed(*entry, until, false);
        if (proof == Proof::pending) {
            // The next look is due: the entry is checked again after it.
            deep_.cursor = entry->id + 1;
            co_return std::nullopt;
        }
        if (proof != Proof::standing) {
            deep_.done = true;
            co_return std::nullopt;
        }
        co_return entry;
    }
    co_return std::nullopt;
}

Task<std::optional<Entry>> EntrySearch::find_untaken() {
    if (ended_) co_return std::nullopt;
    if (!started_) {
        start();
        conclusive_ = co_await first_look();
        rewind();
    } else if (sought_.take_oldest) {
        // The oldest untaken entry is chosen from all that are held: another run took the one
        // chosen last time meanwhile.
        rewind();
    }
    while (true) {
        if (auto pick = co_await scan(top_, kForever)) co_return pick;
        if (ended_) co_return std::nullopt;
        if (!conclusive_) {
            // What a read sent before the event gave does not hold its entry: a newer read may.
            co_await refresh();
            conclusive_ = true;
            rewind();
            continue;
        }
        const bool more_looks = plan_look();
        if (looked_again_ && !deep_.done) {
            // Until the next look is due; once there is none, to its end.
            double until = kForever;
            if (more_looks) until = next_look_;
            if (auto pick = co_await scan(deep_, until)) co_return pick;
            if (ended_) co_return std::nullopt;
        }
        if (!more_looks) co_return std::nullopt;
        co_await look_again();
    }
}

Task<std::optional<Entry>> EntrySearch::untaken() {
    try {
        co_return co_await find_untaken();
    } catch (const ReadsStopped&) {
        stopped_ = true;
    }
    co_return std::nullopt;
}

Task<Taken> take_entry(py::object self, const EntrySearch& search, const Entry& entry, Judge judge) {
    const std::int64_t guild_id = search.guild_id();
    const std::uint64_t rule = search.sought().rule_mask;
    if (entry_taken(core::state_of(self), guild_id, entry, rule)) co_return Taken{};
    bool exempt = search.by_bot(entry);
    py::object author = entry.author;
    if (!exempt && judge == Judge::as_member) {
        author = co_await self_call::resolve_member(self, search.guild(), entry.author);
        if (!author.is_none()) exempt = co_await self_call::is_authorized(self, author);
    } else if (!exempt) {
        exempt = co_await self_call::is_authorized(self, author);
    }
    // Another run may have taken it while this one asked who its author is.
    if (!claim_held(self, guild_id, entry, rule, search.sought().window)) co_return Taken{};
    if (exempt) co_return Taken{Verdict::exempt, py::none()};
    co_return Taken{Verdict::counts, std::move(author)};
}

bool take_for(py::handle self, std::int64_t guild_id, const Entry& entry, const char* rule, double window) {
    return claim_held(self, guild_id, entry, std::uint64_t{1} << name_index(rule), window);
}

Task<std::optional<Owned>> own_entry(py::object self, py::object guild, Sought sought, Judge judge) {
    const char* action = sought.action;
    const std::optional<std::int64_t> target = sought.target_id;
    EntrySearch search(self, guild, std::move(sought));
    while (true) {
        std::optional<Entry> own = co_await search.untaken();
        if (!own) break;
        Taken taken = co_await take_entry(self, search, *own, judge);
        // Another run took it while this one judged its author: look on.
        if (taken.verdict == Verdict::taken_before) continue;
        if (taken.verdict != Verdict::counts) co_return std::nullopt;
        co_return Owned{std::move(*own), std::move(taken.author)};
    }
    if (!search.found_own() && !search.stopped()) {
        if (target)
            log_debug(cat("AntiNuke: No ", action, " audit log entry names ", *target, " in guild ", id_of(guild),
                          "; not counted"));
        else
            log_debug(cat("AntiNuke: No ", action, " audit log entry is the event's own in guild ", id_of(guild),
                          "; not counted"));
    }
    co_return std::nullopt;
}

}  // namespace qm::detection::support
