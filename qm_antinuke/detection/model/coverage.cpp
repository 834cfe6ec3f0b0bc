#include "qm_antinuke/detection/model/coverage.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace qm::model {

void Coverage::add(std::int64_t low, std::int64_t high) {
    if (high < low) return;
    low = std::max<std::int64_t>(low, 0);
    // Stretches that overlap the new one or touch it become one: ids are integers, so
    // [a, b] and [b + 1, c] leave nothing between them.
    auto it = spans_.upper_bound(low);
    if (it != spans_.begin()) {
        auto before = std::prev(it);
        if (before->second >= low - 1) {
            low = before->first;
            high = std::max(high, before->second);
            it = spans_.erase(before);
        }
    }
    const std::int64_t reach = high == std::numeric_limits<std::int64_t>::max() ? high : high + 1;
    while (it != spans_.end() && it->first <= reach) {
        high = std::max(high, it->second);
        it = spans_.erase(it);
    }
    spans_.emplace(low, high);
}

std::optional<std::int64_t> Coverage::stretch_start(std::int64_t id) const {
    auto it = spans_.upper_bound(id);
    if (it == spans_.begin()) return std::nullopt;
    --it;
    if (it->second < id) return std::nullopt;
    return it->first;
}

void Coverage::forget_before(std::int64_t keep_from) {
    auto it = spans_.begin();
    while (it != spans_.end() && it->first < keep_from) {
        const std::int64_t high = it->second;
        it = spans_.erase(it);
        if (high >= keep_from) {
            spans_.emplace(keep_from, high);
            break;
        }
    }
}

std::optional<std::int64_t> highest_gap(const Coverage& a, const Coverage* b, std::int64_t from) {
    std::int64_t at = from;
    while (at >= 0) {
        std::optional<std::int64_t> start = a.stretch_start(at);
        if (!start && b) start = b->stretch_start(at);
        if (!start) return at;
        if (*start == 0) return std::nullopt;
        at = *start - 1;
    }
    return std::nullopt;
}

}  // namespace qm::model
