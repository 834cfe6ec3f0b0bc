#pragma once
// The per-guild, per-user action store: for each action-type key the times (epoch seconds)
// at which the user did it, plus the message monitor's own per-user values.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_antinuke/core/model/id_map.hpp"
#include "qm_antinuke/messages/model/content_record.hpp"

namespace qm::model {

struct BotStatus {
    bool is_bot = false;
    bool is_webhook = false;
};

struct UserActions {
    // Time lists in the order their keys were first used; every list counts toward the
    // combined total, whatever wrote it.
    std::vector<std::pair<std::string, std::vector<double>>> lists;
    std::optional<std::set<std::int64_t>> channel_ids;  // the message monitor's, holds no times
    std::optional<BotStatus> bot_status;                // written once by the message monitor

    std::vector<double>* find(std::string_view key);
    const std::vector<double>* find(std::string_view key) const;
    std::vector<double>& list(std::string_view key);  // creates an empty list when missing
    bool empty() const { return lists.empty() && !channel_ids && !bot_status; }
};

using ActionStore = IdMap<IdMap<UserActions>>;

inline std::vector<double>* UserActions::find(std::string_view key) {
    for (auto& [k, v] : lists)
        if (k == key) return &v;
    return nullptr;
}
inline const std::vector<double>* UserActions::find(std::string_view key) const {
    for (const auto& [k, v] : lists)
        if (k == key) return &v;
    return nullptr;
}
inline std::vector<double>& UserActions::list(std::string_view key) {
    if (auto* v = find(key)) return *v;
    lists.emplace_back(std::string(key), std::vector<double>{});
    return lists.back().second;
}

// ---- counting ------------------------------------------------------------------------------

// How far back an action counts toward a threshold, and how long any history is kept.
inline constexpr double kActionWindow = 3600.0;
inline constexpr double kHistoryHorizon = 86400.0;
// The combined limit of a guild whose thresholds lack "multiple_actions".
inline constexpr long long kDefaultCombinedLimit = 8;

// Times strictly after `cutoff`: a time exactly at the window's old end no longer counts.
long long count_after(const std::vector<double>& times, double cutoff);
// Every list of the entry counted together (the message monitor's lists included).
long long total_after(const UserActions& user, double cutoff);
// The keys with at least one time after `cutoff`, in the entry's order, with their counts.
std::vector<std::pair<std::string, long long>> counts_after(const UserActions& user, double cutoff);

enum class Crossed { none, per_type, combined };

struct ThresholdVerdict {
    Crossed crossed = Crossed::none;
    long long count = 0;  // the per-type count, or the combined total when that tripped
};

// The threshold test for a user's newest action of `key` at `now` (already stamped into the
// entry). `type_limit` is absent when the guild sets no limit for the key. The per-type
// limit is tested first; the combined total is only summed when it does not trip.
ThresholdVerdict test_thresholds(const UserActions& user, std::string_view key, double now,
                                 std::optional<long long> type_limit, long long combined_limit);

// ---- pruning -------------------------------------------------------------------------------

// Drops every time at or before `cutoff`, then every key, user and guild left with nothing
// that counts; a user holding only the message monitor's "channel_ids"/"bot_status" goes too.
void prune_actions(ActionStore& store, double cutoff);
// Drops message content records at or before `cutoff`, then emptied authors and guilds.
void prune_contents(ContentRecords& records, double cutoff);

}  // namespace qm::model
