#include "qm_antinuke/detection/change_history.hpp"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/audit_release.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/objects.hpp"

namespace qm::detection::support {

namespace {

// The rule of the walk's own searches: it reads entries and takes none, so every entry is
// untaken for it, whichever monitor took it.
constexpr const char* kWalkRule = "change walk";

// The reported changes of the field since `since`, in the order the gateway delivered them.
std::vector<ReportedChange> reported(py::handle self, std::int64_t guild_id, const WatchedField& field, double since) {
    std::vector<ReportedChange> out;
    const auto* log = core::state_of(self).audit_logs.find(guild_id);
    if (!log) return out;
    for (const ReportedChange& change : log->changes)
        if (change.object == field.object && std::strcmp(change.key, field.key) == 0 && change.arrived >= since)
            out.push_back(change);
    return out;
}

// Whether the entry records the change: the field taken from its value before to its value after.
bool records(const WatchedField& field, const Entry& entry, const ReportedChange& change) {
    const auto recorded = entry.change(field.key);
    return recorded && field.same(recorded->first, change.before) && field.same(recorded->second, change.after);
}

// The held entries of the field's action that name its object, newest first, but those in `used`.
std::vector<Entry> held_entries(py::handle self, std::int64_t guild_id, const WatchedField& field,
                                const std::set<std::int64_t>& used) {
    std::vector<Entry> out;
    const GuildAuditLog& log = log_of(self, guild_id);
    const auto of_action = log.entries.find(action_number(field.action));
    if (of_action == log.entries.end()) return out;
    for (auto it = of_action->second.rbegin(); it != of_action->second.rend(); ++it)
        if (it->second.target_id == field.object && !used.contains(it->first)) out.push_back(it->second);
    return out;
}

// The entry of a reported change: the newest held one recording it that the walk has not matched
// to another change, or one that lands while it could still be the change's.
Task<std::optional<Entry>> entry_of(py::object self, py::object guild, const WatchedField& field,
                                    const ReportedChange& change, const std::set<std::int64_t>& used) {
    const double floor = change.arrived - field.window;
    // Tested once taken out: a test reads the entry's changes, which runs Python.
    for (Entry& entry : held_entries(self, id_of(guild), field, used)) {
        if (entry.created < floor || !records(field, entry, change)) continue;
        entry.author = author_of(guild, entry);
        co_return std::move(entry);
    }
    auto sought = Sought(field.action, field.window)
                      .naming(field.object)
                      .since(change.arrived)
                      .where([field, change, used](const Entry& entry) {
                          return !used.contains(entry.id) && records(field, entry, change);
                      })
                      .counted_as(kWalkRule)
                      .looking_for(field.window, 1.0);
    EntrySearch search(self, guild, std::move(sought));
    co_return co_await search.untaken();
}

// Whose the entry is, for the walk.
Task<Setter::By> author_kind(py::object self, py::object guild, const WatchedField& field, const Entry& entry,
                             std::optional<std::int64_t> run_author) {
    if (entry.user_id == own_user_id(self)) co_return Setter::By::exempt;
    py::object author = entry.author ? entry.author : author_of(guild, entry);
    bool exempt = false;
    if (field.judge == Judge::as_member) {
        py::object member = co_await self_call::resolve_member(self, guild, author);
        if (!member.is_none()) exempt = co_await self_call::is_authorized(self, member);
    } else {
        exempt = co_await self_call::is_authorized(self, author);
    }
    if (exempt) co_return Setter::By::exempt;
    if (run_author && entry.user_id != run_author) co_return Setter::By::other;
    co_return Setter::By::run;
}

// What the field held before the run goes on past the reported changes: an entry made since
// `since` that set `value`, by an author of the run, replaced the value it records as old, and so
// on back to a value someone else set.
Task<py::object> before_reported(py::object self, py::object guild, const WatchedField& field, py::object value,
                                 double since, std::optional<std::int64_t> run_author, std::set<std::int64_t>& used) {
    while (true) {
        std::optional<Entry> found;
        for (Entry& entry : held_entries(self, id_of(guild), field, used)) {
            if (entry.created < since) break;
            const auto recorded = entry.change(field.key);
            if (!recorded || !field.same(recorded->second, value) || field.same(recorded->first, value)) continue;
            found = std::move(entry);
            break;
        }
        if (!found) co_return value;
        used.insert(found->id);
        const Setter::By by = co_await author_kind(self, guild, field, *found, run_author);
        if (by != Setter::By::run) co_return value;
        value = found->change(field.key)->first;
    }
}

}  // namespace

std::uint64_t note_change(py::handle self, std::int64_t guild_id, std::int64_t object, const char* key,
                          py::object before, py::object after, bool changed) {
    static std::uint64_t reports = 0;
    // What the event read as the field's value after may be a later change's (discord.py's
    // `after` is the live object, read when the listener ran, and the gateway may have delivered
    // the next change by then), and an event that shows no change may have had one the next undid
    // before it was read. So while a field's changes are followed, every event of it is noted: the
    // value each one held before is the true value after the one before it.
    auto* held = core::state_of(self).audit_logs.find(guild_id);
    ReportedChange* last = nullptr;
    if (held)
        for (auto it = held->changes.rbegin(); it != held->changes.rend(); ++it)
            if (it->object == object && std::strcmp(it->key, key) == 0) {
                last = &*it;
                break;
            }
    if (!changed && !last) return 0;
    py::object replaced;
    if (last) replaced = std::exchange(last->after, before);
    ReportedChange change{++reports, object, key, std::move(before), std::move(after), wall_time()};
    const double expires = change.arrived + kReadRetention;
    log_of(self, guild_id).changes.push_back(std::move(change));
    arm_release(self, expires);
    return reports;
}

py::object reported_after(py::handle self, std::int64_t guild_id, std::uint64_t number) {
    const auto* log = core::state_of(self).audit_logs.find(guild_id);
    if (log)
        for (const ReportedChange& change : log->changes)
            if (change.number == number) return change.after;
    return py::object();
}

namespace {

// The walk back over the reported changes, on the cache's picture (`live`). `used`: the entries it
// matched to changes.
Task<Setter> walk_reported(py::object self, py::object guild, const WatchedField& field, py::object live, double since,
                           const std::vector<ReportedChange>& changes, std::optional<std::int64_t> run_author,
                           const std::function<bool(const ReportedChange&)>& relevant, std::set<std::int64_t>& used) {
    Setter out;
    if (changes.empty() || !field.same(changes.back().after, live)) co_return out;
    // Whether the run goes back past every reported change: its entries then go on by their values.
    bool reaches_first = true;
    for (std::size_t i = changes.size(); i-- > 0;) {
        const ReportedChange& change = changes[i];
        const bool found_setter = out.change != 0;
        // An event noted while the field was followed that changed nothing of it.
        if (field.same(change.before, change.after)) continue;
        if (!found_setter && relevant && !relevant(change)) continue;
        std::optional<Entry> entry = co_await entry_of(self, guild, field, change, used);
        // Nobody is known to have made it: the run is not walked past it.
        if (!entry) {
            reaches_first = false;
            break;
        }
        used.insert(entry->id);
        const Setter::By by = co_await author_kind(self, guild, field, *entry, run_author);
        if (!found_setter) {
            out.by = by;
            out.change = change.number;
            if (by != Setter::By::run) co_return out;
            out.before_run = change.before;
            if (relevant) co_return out;
            continue;
        }
        if (by != Setter::By::run) {
            reaches_first = false;
            break;
        }
        out.before_run = change.before;
    }
    // No change was walked, or the last one's entry never landed.
    if (out.change == 0) co_return Setter{};
    // The run reaches back past the first change reported (one the gateway delivered before the
    // cog listened, or one a later change undid before its listener read it): its entries go on
    // by their values, each taking the field to the value the next one replaced.
    if (reaches_first)
        out.before_run = co_await before_reported(self, guild, field, out.before_run, since, run_author, used);
    co_return out;
}

// The changes of the field the log holds since `since` that no reported change explains, newest
// first: changes the gateway has not delivered yet (or that the walk did not match).
std::vector<Entry> unreported(py::handle self, std::int64_t guild_id, const WatchedField& field, double since,
                              const std::vector<ReportedChange>& changes, const std::set<std::int64_t>& used) {
    std::vector<Entry> out;
    for (Entry& entry : held_entries(self, guild_id, field, used)) {
        if (entry.created < since) break;
        const auto recorded = entry.change(field.key);
        if (!recorded || field.same(recorded->first, recorded->second)) continue;
        bool explained = false;
        for (const ReportedChange& change : changes)
            if (records(field, entry, change)) {
                explained = true;
                break;
            }
        if (!explained) out.push_back(std::move(entry));
    }
    return out;
}

// Where the run that ends with `last` (a change of the run, among the chained changes the log is
// ahead of the cache by, oldest first) began: the value the change before it left, where someone
// else made that change. A revert goes back to the value someone else last set, never past it: the
// owner's value set between two of the attacker's changes is what his later run started from. Only
// where the run goes back past every chained change does the walk over the reported changes
// (`walked`, the value before the run that ends at what the cache shows) say where it began.
Task<py::object> run_start(py::object self, py::object guild, const WatchedField& field,
                           const std::vector<const Entry*>& chain, const Entry* last,
                           std::optional<std::int64_t> run_author, py::object walked) {
    std::size_t i = chain.size();
    while (i > 0 && chain[i - 1] != last) --i;
    py::object start;
    for (; i > 0; --i) {
        const Entry& entry = *chain[i - 1];
        const auto recorded = entry.change(field.key);
        if (field.same(recorded->first, recorded->second)) continue;
        if (&entry != last && co_await author_kind(self, guild, field, entry, run_author) != Setter::By::run)
            co_return start;
        start = recorded->first;
    }
    co_return walked;
}

// The walk's setter, checked against the guild where the log is ahead of the cache: the changes
// no reported change explains are chained by their values from what the cache shows (an entry's
// old value is the value it replaced), and the last of them that matters to the field decides,
// where the chain reaches what the guild shows.
Task<Setter> as_the_guild_shows(py::object self, py::object guild, const WatchedField& field, Setter walked,
                                double since, const std::vector<ReportedChange>& changes,
                                std::optional<std::int64_t> run_author,
                                const std::function<bool(const ReportedChange&)>& relevant,
                                const std::set<std::int64_t>& used) {
    const std::vector<Entry> ahead = unreported(self, id_of(guild), field, since, changes, used);
    // Neither the cache nor the log shows a change since: nothing to ask.
    if (ahead.empty()) co_return walked;
    Setter out;
    out.shown = walked.shown;
    auto read = co_await attempt(field.read());
    if (!read) {
        log_warning(cat("AntiNuke: Could not read the ", field.key, " of ", field.object, " in guild ", id_of(guild),
                        " from Discord before reverting it: ", read.error().text));
        co_return out;
    }
    out.shown = std::move(*read);
    auto matters = [&](py::object before, py::object after) {
        if (!relevant) return !field.same(before, after);
        return relevant(ReportedChange{0, field.object, field.key, std::move(before), std::move(after), 0});
    };
    // From the cache's value on, each next change the one that replaced the value the last set,
    // oldest first.
    std::vector<const Entry*> chain;
    std::set<std::int64_t> chained;
    py::object reached = walked.shown;
    while (true) {
        const Entry* next = nullptr;
        for (auto it = ahead.rbegin(); it != ahead.rend(); ++it)
            if (!chained.contains(it->id) && field.same(it->change(field.key)->first, reached)) {
                next = &*it;
                break;
            }
        if (!next) break;
        chain.push_back(next);
        chained.insert(next->id);
        reached = next->change(field.key)->second;
    }
    const Entry* last = nullptr;
    for (const Entry* entry : chain) {
        const auto recorded = entry->change(field.key);
        if (matters(recorded->first, recorded->second)) last = entry;
    }
    if (!last) {
        // Nothing the log holds since matters to the field: the walk stands, on what the guild
        // shows, unless the guild shows a change the log does not hold.
        if (matters(walked.shown, out.shown)) co_return out;
        walked.shown = out.shown;
        co_return walked;
    }
    // A link missing (an entry not landed yet): who set what the guild shows is not known.
    if (!field.same(reached, out.shown)) co_return out;
    out.by = co_await author_kind(self, guild, field, *last, run_author);
    if (out.by != Setter::By::run) co_return out;
    // A change that matters alone (a permission switched) has no run walked.
    if (relevant) {
        out.before_run = walked.before_run;
        co_return out;
    }
    out.before_run = co_await run_start(self, guild, field, chain, last, run_author, walked.before_run);
    co_return out;
}

}  // namespace

Task<Setter> live_setter(py::object self, py::object guild, WatchedField field, py::object live, double since,
                         std::optional<std::int64_t> run_author,
                         std::function<bool(const ReportedChange&)> relevant) {
    const std::vector<ReportedChange> changes = reported(self, id_of(guild), field, since);
    std::set<std::int64_t> used;
    Setter out = co_await walk_reported(self, guild, field, live, since, changes, run_author, relevant, used);
    out.shown = live;
    // Only a revert to follow asks the guild.
    if (out.by != Setter::By::run || !field.read) co_return out;
    co_return co_await as_the_guild_shows(self, guild, field, std::move(out), since, changes, run_author, relevant,
                                          used);
}

}  // namespace qm::detection::support
