#include "qm_antinuke/detection/model/action_store.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace qm::model {

long long count_after(const TimeList& times, double cutoff) {
    const auto inside = [cutoff](double t) { return t > cutoff; };
    if (times.ascending()) return static_cast<long long>(times.size() - times.first_inside(inside));
    return std::count_if(times.begin(), times.end(), inside);
}

std::size_t count_within(const TimeList* times, double now, double window) {
    if (!times) return 0;
    const auto inside = [&](double t) { return now - t < window; };
    // now - t falls as t rises (rounding keeps that order), so in an ascending list the
    // times inside the window are a tail.
    if (times->ascending()) return times->size() - times->first_inside(inside);
    return static_cast<std::size_t>(std::count_if(times->begin(), times->end(), inside));
}

long long total_after(const UserActions& user, double cutoff) {
    long long total = 0;
    for (const auto& [key, times] : user.lists) total += count_after(times, cutoff);
    return total;
}

std::vector<std::pair<std::string, long long>> counts_after(const UserActions& user, double cutoff) {
    std::vector<std::pair<std::string, long long>> out;
    for (const auto& [key, times] : user.lists) {
        if (const long long n = count_after(times, cutoff)) out.emplace_back(key, n);
    }
    return out;
}

ThresholdVerdict test_thresholds(const UserActions& user, std::string_view key, double now,
                                 std::optional<long long> type_limit, long long combined_limit) {
    const double cutoff = now - kActionWindow;
    if (type_limit) {
        const TimeList* times = user.find(key);
        const long long recent = times ? count_after(*times, cutoff) : 0;
        if (recent >= *type_limit) return {Crossed::per_type, recent};
    }
    const long long total = total_after(user, cutoff);
    if (total >= combined_limit) return {Crossed::combined, total};
    return {};
}

bool prune_entry(UserActions& entry, double cutoff) {
    // Emptied lists go; the set and the status map hold no times and stay while anything
    // else does. Everything is cut in place: a pass over a large store allocates nothing.
    for (auto& [key, times] : entry.lists) {
        if (times.ascending())
            times.drop_front(static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), cutoff) - times.begin()));
        else
            times.keep_if([cutoff](double t) { return t > cutoff; });
    }
    entry.erase_lists_if([](const std::string&, const TimeList& times) { return times.empty(); });
    return entry.lists.empty();
}

bool prune_records(std::deque<ContentRecord>& records, double cutoff) {
    std::erase_if(records, [cutoff](const ContentRecord& record) { return !(record.timestamp > cutoff); });
    return records.empty();
}

namespace {

// Prunes each guild's entries with `prune`, which answers whether an entry is left empty;
// emptied entries go, then emptied guilds. The ids are copied before anything is erased.
template <class Store, class Prune>
void prune_nested(Store& store, double cutoff, Prune prune) {
    std::vector<std::int64_t> guild_ids;
    for (const auto& [gid, entries] : store) guild_ids.push_back(gid);
    for (const std::int64_t gid : guild_ids) {
        auto& entries = store.at(gid);
        std::vector<std::int64_t> entry_ids;
        for (const auto& [id, entry] : entries) entry_ids.push_back(id);
        for (const std::int64_t id : entry_ids)
            if (prune(entries.at(id), cutoff)) entries.erase(id);
        if (entries.empty()) store.erase(gid);
    }
}

}  // namespace

void prune_actions(ActionStore& store, double cutoff) { prune_nested(store, cutoff, prune_entry); }

void prune_contents(ContentRecords& records, double cutoff) { prune_nested(records, cutoff, prune_records); }

}  // namespace qm::model
