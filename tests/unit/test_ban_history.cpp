// One user's bans and unbans paired as one history: which entry is each change's, where the ids of
// the entries (when Discord wrote them) do not follow the order the changes were made in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qm_antinuke/detection/model/ban_history.hpp"

using namespace qm::model;

namespace {

// Entries as "B5 U7 B9": a ban written at 5, an unban at 7, a ban at 9.
std::vector<LoggedChange> entries(const std::string& text) {
    std::vector<LoggedChange> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        out.push_back({std::stoll(word.substr(1)), word[0] == 'B'});
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The best history, as "B5 U7 B?": each change with the id of its entry, "?" where none landed.
std::string shown(const std::vector<LoggedChange>& given, const Pairing& pairing) {
    std::string out;
    for (const HistorySlot& slot : pairing.slots) {
        if (!out.empty()) out += ' ';
        out += slot.ban ? 'B' : 'U';
        out += slot.entry ? std::to_string(given[*slot.entry].id) : "?";
    }
    return out;
}

struct HistoryCase {
    const char* name;
    const char* logged;
    bool first_ban;
    std::size_t delivered;
    const char* best;
    std::size_t event;  // the change an event asks for
    bool settled;       // whether its entry is known
};

class Pairings : public testing::TestWithParam<HistoryCase> {};

TEST_P(Pairings, TheBestHistoryAndTheEventsEntry) {
    const HistoryCase& c = GetParam();
    const auto given = entries(c.logged);
    const auto likeliest = likeliest_pairings(given, c.first_ban, c.delivered);
    ASSERT_FALSE(likeliest.empty());
    EXPECT_EQ(shown(given, likeliest.front()), c.best);
    EXPECT_EQ(entry_of(likeliest, c.event).settled, c.settled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pairings,
    testing::Values(
        // Written at once: the k-th ban event is the k-th ban, however far the gateway lags.
        HistoryCase{"at_once_gateway_behind", "B1 U2 B3 U4 B5 U6 B7", true, 1, "B1 U2 B3 U4 B5 U6 B7", 0, true},
        HistoryCase{"at_once_third_ban", "B1 U2 B3 U4 B5 U6 B7", true, 5, "B1 U2 B3 U4 B5 U6 B7", 4, true},
        // The first ban's entry is written late, after the unban and the ban again: until it lands,
        // the first ban event waits for it (one of the likeliest ways leaves its change without
        // an entry), and the ban again takes its own.
        HistoryCase{"first_ban_still_to_land", "U6 B9", true, 1, "B9 U6", 0, false},
        HistoryCase{"ban_again_takes_its_own", "U6 B9", true, 3, "B? U6 B9", 2, true},
        HistoryCase{"first_ban_landed_late", "U6 B9 B25", true, 3, "B25 U6 B9", 0, true},
        // The unban between two bans is written late, after the second ban.
        HistoryCase{"unban_still_to_land", "B1 B9", true, 1, "B1 U? B9", 0, true},
        HistoryCase{"unban_landed_late", "B1 B9 U28", true, 3, "B1 U28 B9", 2, true},
        // Nothing landed yet: every delivered change waits for its entry.
        HistoryCase{"nothing_landed", "", true, 3, "B? U? B?", 2, false},
        // A history the gateway began with an unban (the ban came before the cog heard any).
        HistoryCase{"begins_with_an_unban", "U3 B5", false, 2, "U3 B5", 1, true}),
    [](const testing::TestParamInfo<HistoryCase>& info) { return info.param.name; });

TEST(Pairings, OnlyTheNewestEntriesMayBeLate) {
    // Twenty alternating entries and one late unban among the newest: the bound on the entries
    // that may be late leaves the older ones in the order of their ids.
    std::string text;
    for (int i = 0; i < 20; ++i) {
        text += i % 2 ? "U" : "B";
        text += std::to_string(i + 1);
        text += ' ';
    }
    text += "B30 B32 U31";
    const auto given = entries(text);
    const auto likeliest = likeliest_pairings(given, true, 0);
    ASSERT_FALSE(likeliest.empty());
    EXPECT_EQ(likeliest.front().late + likeliest.front().missing, 1);
    EXPECT_EQ(likeliest.front().slots.back().ban, true);
}

}  // namespace
