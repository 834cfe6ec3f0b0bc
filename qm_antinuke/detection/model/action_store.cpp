#include "qm_antinuke/detection/model/action_store.hpp"

#include <algorithm>

namespace qm::model {

long long count_after(const std::vector<double>& times, double cutoff) {
    return std::count_if(times.begin(), times.end(), [cutoff](double t) { return t > cutoff; });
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
        const std::vector<double>* times = user.find(key);
        const long long recent = times ? count_after(*times, cutoff) : 0;
        if (recent >= *type_limit) return {Crossed::per_type, recent};
    }
    const long long total = total_after(user, cutoff);
    if (total >= combined_limit) return {Crossed::combined, total};
    return {};
}

void prune_actions(ActionStore& store, double cutoff) {
    std::vector<std::int64_t> guild_ids;
    for (const auto& [gid, users] : store) guild_ids.push_back(gid);
    for (const std::int64_t gid : guild_ids) {
        auto& users = store.at(gid);
        std::vector<std::int64_t> user_ids;
        for (const auto& [uid, entry] : users) user_ids.push_back(uid);
        for (const std::int64_t uid : user_ids) {
            UserActions& entry = users.at(uid);
            // Lists are rebuilt rather than trimmed in place; emptied ones go. The set and
            // the status map hold no times and stay while anything else does.
            std::vector<std::pair<std::string, std::vector<double>>> kept;
            for (auto& [key, times] : entry.lists) {
                std::vector<double> fresh;
                for (const double t : times)
                    if (t > cutoff) fresh.push_back(t);
                if (!fresh.empty()) kept.emplace_back(std::move(key), std::move(fresh));
            }
            entry.lists = std::move(kept);
            if (entry.lists.empty()) users.erase(uid);
        }
        if (users.empty()) store.erase(gid);
    }
}

void prune_contents(ContentRecords& records, double cutoff) {
    std::vector<std::int64_t> guild_ids;
    for (const auto& [gid, authors] : records) guild_ids.push_back(gid);
    for (const std::int64_t gid : guild_ids) {
        auto& authors = records.at(gid);
        std::vector<std::int64_t> author_ids;
        for (const auto& [aid, list] : authors) author_ids.push_back(aid);
        for (const std::int64_t aid : author_ids) {
            auto& list = authors.at(aid);
            std::deque<ContentRecord> fresh;
            for (auto& record : list)
                if (record.timestamp > cutoff) fresh.push_back(std::move(record));
            if (fresh.empty())
                authors.erase(aid);
            else
                list = std::move(fresh);
        }
        if (authors.empty()) records.erase(gid);
    }
}

}  // namespace qm::model
