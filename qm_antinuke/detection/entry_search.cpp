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
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

namespace {

// How many reads further back one search makes at most: far more than Discord lets a guild
// write in any monitor's window, and a bound however a server answers.
constexpr int kMostPages = 50;
// An entry made this long before its event came may be history: only then is it tested for
// what came after it (an unban after a ban).
constexpr double kFreshSlack = 2.0;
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

namespace {

// Whether no entry of its action read after `entry` names its object.
bool newest_naming(const GuildAuditLog& log, const Entry& entry) {
    const auto of_action = log.entries.find(entry.action);
    if (of_action == log.entries.end()) return true;
    for (auto it = of_action->second.upper_bound(entry.id); it != of_action->second.end(); ++it)
        if (it->second.target_id == entry.target_id) return false;
    return true;
}

// The newest entry of `action` read before `before` that names `target`; none when none was.
const Entry* newest_before(const GuildAuditLog& log, int action, std::optional<std::int64_t> target,
                           std::int64_t before) {
    const auto of_action = log.entries.find(action);
    if (!target || of_action == log.entries.end()) return nullptr;
    for (auto it = std::make_reverse_iterator(of_action->second.lower_bound(before)); it != of_action->second.rend();
         ++it)
        if (it->second.target_id == target) return &it->second;
    return nullptr;
}

// Whether the gateway reported an unban of the user after `arrived`. The gateway delivers a
// guild's events in the order their changes were made: a ban event that came before an unban
// event of its user reports the ban that unban lifted.
bool unbanned_after(const GuildAuditLog& log, std::optional<std::int64_t> user, double arrived) {
    if (!user) return false;
    const auto unbanned = log.unbanned.find(*user);
    return unbanned != log.unbanned.end() && unbanned->second > arrived;
}

// The ban of the user that an unban lifted, as the entries read show it: the newest ban read
// before it, unless another unban of theirs lies between the two. None where none was read.
const Entry* lifted_by(const GuildAuditLog& log, const Entry& unban, int ban) {
    const Entry* before = newest_before(log, ban, unban.target_id, unban.id);
    if (!before) return nullptr;
    const Entry* unbanned = newest_before(log, unban.action, unban.target_id, unban.id);
    return unbanned && unbanned->id > before->id ? nullptr : before;
}

// For a ban no unban followed: an older ban of the user made since `floor`, lifted by an unban
// before this one, where the gateway has reported no unban of theirs since that older ban was
// made. The gateway may lag behind the log, and the event be that older ban's: its unban's event,
// still to come, tells. Answers the older ban, and how long after the event its unban's event
// may come: the gateway delivers in order, about as far apart as the changes were made (an unban
// event the bot missed, while it was away, never comes).
struct Unsettled {
    const Entry* earlier = nullptr;
    double wait = 0;
};
Unsettled earlier_ban_unsettled(const GuildAuditLog& log, const Entry& ban, int unban, double floor) {
    const Entry* unbanned = newest_before(log, unban, ban.target_id, ban.id);
    if (!unbanned) return {};
    const Entry* earlier = lifted_by(log, *unbanned, ban.action);
    if (!earlier || earlier->created < floor) return {};
    const auto reported = log.unbanned.find(*ban.target_id);
    if (reported != log.unbanned.end() && reported->second >= earlier->created) return {};
    return {earlier, std::max(0.0, unbanned->created - earlier->created) + kFreshSlack};
}

}  // namespace

Task<EntrySearch::Proof> EntrySearch::followed(const Entry& entry, double until, bool window) {
    const char* action = sought_.followed_by;
    const int action_no = action_number(action);
    // Every entry of that action from this one up to the newest read is held first.
    while (true) {
        const GuildAuditLog& log = log_of(self_, guild_id_);
        const auto one = log.one.find(action_no);
        const auto gap = model::highest_gap(log.every, one == log.one.end() ? nullptr : &one->second, log.newest);
        if (!gap || *gap <= entry.id) break;
        // What would show the entry is history cannot be read: it is not taken.
        if (proof_pages_ >= kMostPages) co_return Proof::unknown;
        const bool ended = co_await read_back(action, action_no, *gap + 1, until, window);
        if (!ended) co_return Proof::pending;
        ++proof_pages_;
    }
    const GuildAuditLog& log = log_of(self_, guild_id_);
    const auto later = log.entries.find(action_no);
    if (later == log.entries.end()) co_return Proof::standing;
    bool unbanned_since = false;
    for (auto it = later->second.upper_bound(entry.id); it != later->second.end(); ++it)
        if (it->second.target_id == entry.target_id) unbanned_since = true;
    if (!unbanned_since) co_return Proof::standing;
    // Discord may write an unban a second late, after the next ban's entry: its id then says
    // nothing of which came first, and the order of the gateway's events does. The newest ban of
    // a user whose last ban event came after their last unban event is the ban the guild holds
    // now: that unban came before it.
    if (entry.target_id && newest_naming(log, entry)) {
        const auto banned = log.banned.find(*entry.target_id);
        const auto unbanned = log.unbanned.find(*entry.target_id);
        if (banned != log.banned.end() && unbanned != log.unbanned.end() && banned->second > unbanned->second)
            co_return Proof::standing;
    }
    co_return Proof::lifted;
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

// Whether a ban of the user that the rule has not taken was read before `ban`, with no unban of
// theirs between the two: the unban that lifted that one was written late, after `ban`, which
// came after it.
bool follows_untaken_ban(core::CogState& st, std::int64_t guild_id, const GuildAuditLog& log, const Entry& ban,
                         int unban, std::uint64_t rule) {
    const Entry* before = newest_before(log, ban.action, ban.target_id, ban.id);
    if (!before || entry_taken(st, guild_id, *before, rule)) return false;
    const Entry* unbanned = newest_before(log, unban, ban.target_id, ban.id);
    return !unbanned || unbanned->id < before->id;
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
    std::optional<Entry> pick;
    // For an event that came before an unban event of its user: the newest entry that is no ban an
    // unban lifted, taken only where the walk found no such ban (the unban's entry was not read,
    // or the ban's own was written late, after it).
    std::optional<Entry> otherwise;
    bool stopped = false;
    const bool window = &walk == &top_;
    while (auto entry = co_await step(walk, until)) {
        if (entry_taken(core::state_of(self_), guild_id_, *entry, sought_.rule_mask)) continue;
        if (sought_.followed_by) {
            const int unban = action_number(sought_.followed_by);
            // The gateway delivers a guild's events in the order their changes were made: a ban
            // event that came before an unban event of its user reports the ban before that unban,
            // not the ban the guild holds now nor any made since, however fresh.
            const bool before_unban = unbanned_after(log_of(self_, guild_id_), entry->target_id, arrived_);
            if (before_unban || entry->created < arrived_ - kFreshSlack) {
                const Proof proof = co_await followed(*entry, until, window);
                if (proof == Proof::pending) {
                    // The next look is due: the entry is checked again after it.
                    walk.cursor = entry->id + 1;
                    stopped = true;
                    break;
                }
                if (proof == Proof::unknown || (proof == Proof::lifted && !before_unban)) {
                    // History, and so is everything older (each ban was lifted before the next); or
                    // what would show it is history could not be read, nor then for anything older:
                    // the event's entry, if any, is still to land.
                    walk.done = true;
                    deep_.done = true;
                    stopped = true;
                    break;
                }
                if (before_unban &&
                    (proof != Proof::lifted || follows_untaken_ban(core::state_of(self_), guild_id_,
                                                                   log_of(self_, guild_id_), *entry, unban,
                                                                   sought_.rule_mask))) {
                    if (!otherwise) otherwise = std::move(entry);
                    continue;
                }
            }
            // Two bans of the user inside the window, an unban between them, and the gateway has
            // not said yet whether this event came before that unban: the looks wait for its
            // event while it may come. Then the ban that stands is taken.
            if (!before_unban && window) {
                const Unsettled unsettled =
                    earlier_ban_unsettled(log_of(self_, guild_id_), *entry, unban, top_.floor);
                if (unsettled.earlier && wall_time() < arrived_ + unsettled.wait &&
                    !entry_taken(core::state_of(self_), guild_id_, *unsettled.earlier, sought_.rule_mask) &&
                    plan_look()) {
                    walk.cursor = entry->id + 1;
                    stopped = true;
                    break;
                }
            }
        }
        pick = std::move(entry);
        if (!sought_.take_oldest) break;
    }
    if (!pick && !stopped && walk.done) pick = std::move(otherwise);
    co_return pick;
}

Task<std::optional<Entry>> EntrySearch::find_untaken() {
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
