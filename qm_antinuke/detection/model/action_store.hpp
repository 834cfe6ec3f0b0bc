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

}  // namespace qm::model
