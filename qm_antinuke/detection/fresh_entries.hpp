#pragma once
// The monitors whose event names no one object (a guild's webhooks, its channels' overwrites, its
// integrations) count every fresh entry of their actions, each for its own author and once,
// whichever run reads it first: two members at once are both counted, and one creation that
// several events read counts once. Yet each event also waits for an entry of its own, as the
// monitors that take one entry do (entry_search.hpp): Discord may write it seconds late, after
// the event's first look, and the last event of a burst, or one that comes alone, has no later
// event to read it. So each event takes one entry as its own (one that may record its change),
// apart from the counting, and its run looks again while it has none and one could still land.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "qm_antinuke/detection/entry_search.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// What one event of such a monitor reads.
struct FreshSought {
    // The actions whose fresh entries are counted, each under its own name as the rule.
    std::vector<const char*> counted;
    // Actions whose entries count for nothing yet may be the event's own (a deletion's).
    std::vector<const char*> also_own;
    // Entries made more than this long before the event came are not fresh; and an event looks
    // for an entry of its own until this long after it came.
    double window = 10.0;
    double arrived = 0;       // when the event came (time.time())
    double first_wait = 1.0;  // before the first look again: the monitors wait a second before they read
    // The rule an event takes its own entry under, and whether an entry may be its own.
    const char* own_rule = nullptr;
    std::function<bool(const Entry&)> own;
};

// One event's run: the fresh entries of the counted actions that no run counted yet, each taken
// by this run, look after look, until it has taken an entry of its own (counted or not, the bot's
// or an exempt author's too) or its window has ended.
class FreshEntries {
public:
    FreshEntries(py::object self, py::object guild, FreshSought sought);
    // The next fresh entry no run counted yet, by an author who is not exempt (judged as the
    // entry gives them), counted by this run alone; nullopt at the end of the run.
    Task<std::optional<Owned>> next();
    // Every fresh entry of the counted actions read so far, whoever made it, each once.
    const std::vector<Entry>& read() const { return read_; }

private:
    // Walks every action once through what is held (reading back where no read held a stretch of
    // the window): takes the event's own entry where one is, and queues the entries to count.
    Task<void> walk();

    py::object self_, guild_;
    std::int64_t guild_id_ = 0;
    FreshSought sought_;
    std::vector<EntrySearch> searches_;  // the counted actions first; the first one plans the looks
    std::vector<std::pair<std::size_t, Entry>> queued_;  // (which search, entry) to count, in walk order
    std::size_t next_queued_ = 0;
    std::vector<Entry> read_;
    std::set<std::int64_t> read_ids_;
    bool walked_ = false, own_taken_ = false;
};

// For the overwrite and integration monitors: every fresh entry this run counts goes to its
// author under `key`; an author past a threshold is punished, once a run.
Task<void> count_fresh_entries(py::object self, py::object guild, FreshSought sought, const char* key);

}  // namespace qm::detection::support
