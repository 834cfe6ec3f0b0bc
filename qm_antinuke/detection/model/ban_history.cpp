#include "qm_antinuke/detection/model/ban_history.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

namespace qm::model {

namespace {

// The history the entries not written late give in the order of their ids, with a change still
// without an entry wherever the alternation leaves a place open; then each entry written late
// goes, in the order of the ids, to the first such place of its kind before the place its id
// gives it (it records a change made before the entries written after it). Nullopt where one
// finds no place.
std::optional<Pairing> place(const std::vector<LoggedChange>& entries, std::size_t older, std::uint64_t choice,
                             bool first_ban, std::size_t delivered) {
    // The entries written late: of the newest, those `choice` names.
    const auto late = [&](std::size_t i) { return i >= older && (choice >> (i - older) & 1u); };
    Pairing pairing;
    std::vector<std::size_t> at(entries.size(), 0);  // an on-time entry's slot
    bool expected = first_ban;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (late(i)) continue;
        if (entries[i].ban != expected) pairing.slots.push_back({expected, std::nullopt});
        at[i] = pairing.slots.size();
        pairing.slots.push_back({entries[i].ban, i});
        expected = !entries[i].ban;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!late(i)) continue;
        // The place its id gives it: before the first on-time entry written after it.
        std::size_t limit = pairing.slots.size();
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (!late(j)) {
                limit = at[j];
                break;
            }
        bool placed = false;
        for (std::size_t s = 0; s < limit && !placed; ++s) {
            HistorySlot& slot = pairing.slots[s];
            if (slot.entry || slot.ban != entries[i].ban) continue;
            slot.entry = i;
            placed = true;
        }
        if (!placed) return std::nullopt;
        ++pairing.late;
        pairing.late_ids.push_back(entries[i].id);
    }
    // Every change the gateway delivered is one of the history's, its entry landed or not.
    while (pairing.slots.size() < delivered) {
        const bool ban = pairing.slots.empty() ? first_ban : !pairing.slots.back().ban;
        pairing.slots.push_back({ban, std::nullopt});
    }
    for (const HistorySlot& slot : pairing.slots)
        if (!slot.entry) ++pairing.missing;
    std::sort(pairing.late_ids.begin(), pairing.late_ids.end(), std::greater<>());
    return pairing;
}

// Whether `a` is likelier than `b`, both with as many entries late or missing.
bool likelier(const Pairing& a, const Pairing& b) {
    if (a.missing != b.missing) return a.missing < b.missing;
    return std::lexicographical_compare(b.late_ids.begin(), b.late_ids.end(), a.late_ids.begin(), a.late_ids.end());
}

}  // namespace

std::vector<Pairing> likeliest_pairings(const std::vector<LoggedChange>& entries, bool first_ban,
                                        std::size_t delivered) {
    // Only the newest entries may have been written late: the older ones stand in the order of
    // their ids.
    const std::size_t older = entries.size() > kMostPairedEntries ? entries.size() - kMostPairedEntries : 0;
    const std::size_t newest = entries.size() - older;
    std::vector<Pairing> best;
    int fewest = 0;
    for (std::uint64_t choice = 0; choice < (std::uint64_t{1} << newest); ++choice) {
        auto pairing = place(entries, older, choice, first_ban, delivered);
        if (!pairing) continue;
        const int cost = pairing->late + pairing->missing;
        if (!best.empty() && cost > fewest) continue;
        if (best.empty() || cost < fewest) best.clear();
        fewest = cost;
        best.push_back(std::move(*pairing));
    }
    std::stable_sort(best.begin(), best.end(), likelier);
    return best;
}

SlotAnswer entry_of(const std::vector<Pairing>& likeliest, std::size_t index) {
    SlotAnswer answer{true, std::nullopt};
    for (const Pairing& pairing : likeliest)
        if (index >= pairing.slots.size() || !pairing.slots[index].entry) answer.settled = false;
    if (!likeliest.empty() && index < likeliest.front().slots.size()) answer.entry = likeliest.front().slots[index].entry;
    return answer;
}

}  // namespace qm::model
