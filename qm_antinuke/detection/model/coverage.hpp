#pragma once
// Which stretches of a guild's audit log the bot has read whole. Ids are snowflakes, so a
// stretch of ids is a stretch of time: a read of the newest entries holds every entry from the
// oldest it returned up to the newest, and a read further back holds every entry from the
// oldest it returned up to where it started. Entries never change once written, so what a read
// held stays held: a search reads only the gaps between what earlier reads gave.
#include <cstdint>
#include <map>
#include <optional>

namespace qm::model {

class Coverage {
public:
    // Every entry with `low` <= id <= `high` is held (`low` 0: from the log's beginning).
    void add(std::int64_t low, std::int64_t high);
    // The lowest id of the held stretch `id` lies in; nullopt when `id` is not held.
    std::optional<std::int64_t> stretch_start(std::int64_t id) const;
    bool holds(std::int64_t id) const { return stretch_start(id).has_value(); }
    // Forgets what lies before `keep_from`: those ids count as not held from now on.
    void forget_before(std::int64_t keep_from);
    void clear() { spans_.clear(); }
    bool empty() const { return spans_.empty(); }
    std::size_t stretches() const { return spans_.size(); }

private:
    std::map<std::int64_t, std::int64_t> spans_;  // low -> high: apart, never touching
};

// The highest id at or below `from` that neither `a` nor `b` holds: where a walk down the log
// from `from` meets the first entry it has not read. Nullopt when everything down to the log's
// beginning is held.
std::optional<std::int64_t> highest_gap(const Coverage& a, const Coverage* b, std::int64_t from);

}  // namespace qm::model
