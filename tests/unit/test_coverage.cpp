// Which stretches of an audit log a guild's reads hold: where a walk down the log meets the
// first entry no read gave, and what is forgotten once past its retention.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "qm_antinuke/detection/model/coverage.hpp"

using namespace qm::model;

namespace {

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

Coverage of(const Spans& spans) {
    Coverage c;
    for (const auto& [low, high] : spans) c.add(low, high);
    return c;
}

struct GapCase {
    const char* name;
    Spans every, one;
    std::int64_t from;
    std::optional<std::int64_t> gap;
    std::size_t stretches;  // of `every` once added
};

class HighestGap : public testing::TestWithParam<GapCase> {};

TEST_P(HighestGap, IsWhereTheWalkMeetsWhatNoReadHeld) {
    const GapCase& c = GetParam();
    const Coverage every = of(c.every), one = of(c.one);
    EXPECT_EQ(highest_gap(every, &one, c.from), c.gap);
    EXPECT_EQ(every.stretches(), c.stretches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HighestGap,
    testing::Values(
        GapCase{"nothing_read", {}, {}, 50, 50, 0},
        GapCase{"from_inside_a_stretch", {{10, 60}}, {}, 50, 9, 1},
        GapCase{"from_the_log_beginning", {{0, 60}}, {}, 50, std::nullopt, 1},
        GapCase{"above_what_was_read", {{10, 60}}, {}, 70, 70, 1},
        // Touching stretches leave no id between them: one stretch.
        GapCase{"touching_stretches_join", {{10, 20}, {21, 60}}, {}, 60, 9, 1},
        GapCase{"overlapping_stretches_join", {{30, 60}, {10, 40}}, {}, 60, 9, 1},
        GapCase{"apart_stretches_stay_apart", {{10, 20}, {30, 60}}, {}, 60, 29, 2},
        GapCase{"a_new_stretch_swallows_several", {{10, 20}, {30, 40}, {50, 60}, {15, 55}}, {}, 60, 9, 1},
        // A read of one action further back fills the gap between two reads of every action.
        GapCase{"one_action_fills_the_gap", {{10, 20}, {30, 60}}, {{18, 31}}, 60, 9, 2},
        GapCase{"one_action_reaches_the_beginning", {{30, 60}}, {{0, 29}}, 60, std::nullopt, 1},
        GapCase{"one_action_leaves_a_gap_below", {{30, 60}}, {{15, 29}}, 60, 14, 1}),
    [](const testing::TestParamInfo<GapCase>& info) { return info.param.name; });

TEST(Coverage, ForgetsWhatLiesBeforeTheRetention) {
    Coverage c = of({{10, 20}, {30, 60}, {70, 80}});
    c.forget_before(35);
    EXPECT_FALSE(c.holds(20));
    EXPECT_FALSE(c.holds(34));
    EXPECT_EQ(c.stretch_start(40), 35);
    EXPECT_TRUE(c.holds(75));
    EXPECT_EQ(highest_gap(c, nullptr, 80), 69);
    c.forget_before(100);
    EXPECT_TRUE(c.empty());
}

TEST(Coverage, TheHighestIdsJoinWithoutOverflow) {
    constexpr std::int64_t top = INT64_MAX;
    Coverage c = of({{top - 5, top}, {top - 10, top - 6}});
    EXPECT_EQ(c.stretches(), 1u);
    EXPECT_EQ(c.stretch_start(top), top - 10);
}

}  // namespace
