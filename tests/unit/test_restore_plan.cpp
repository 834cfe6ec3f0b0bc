/*
 * Exercises the decisions behind a restore, taken from parsed backup JSON: creation order, which
 * expressions to add, what to do with the icon, and the closing message. The ordering and
 * selecting functions hand back pointers to records, which names() turns into plain names for
 * comparison. Records or sections of the wrong shape raise BackupShapeError in the ordering,
 * selecting and required-read tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_antinuke/restore/model/plan.hpp"

namespace qm::model {
namespace {

// The records are reached through pointers, so the Json they belong to must still be alive here;
// the tests keep their filled lists in locals for that.
std::vector<std::string> names(const std::vector<const Json*>& order) {
    std::vector<std::string> out;
    for (const Json* r : order) out.push_back((*r)["name"].get<std::string>());
    return out;
}

TEST(RestorePlan, PositionOrderIsStableAndNeedsIntegerPositions) {
    Json roles = parse_json(R"([{"name":"c","position":3},{"name":"a","position":1},
                                {"name":"b1","position":2},{"name":"b2","position":2}])");
    // b1 and b2 share position 2 and keep their input order, which a sort that is not stable would
    // not promise.
    EXPECT_EQ(names(by_position(roles)), (std::vector<std::string>{"a", "b1", "b2", "c"}));
    EXPECT_EQ(names(by_position(Json::array())), std::vector<std::string>{});

    for (const char* bad : {R"([{"name":"a","position":1},{"name":"x"}])", R"([{"name":"x","position":"1"}])",
                            R"([{"name":"x","position":null}])", R"([3])"}) {
        EXPECT_THROW(by_position(parse_json(bad)), BackupShapeError) << bad;
    }
    try {
        by_position(parse_json(R"([{"name":"x"}])"));
    } catch (const BackupShapeError& e) {
        EXPECT_STREQ(e.what(), "backup record has no 'position'");
    }
}

TEST(RestorePlan, ChannelsWithoutCategoryComeFirstThenByCategoryIdThenPosition) {
    Json list = parse_json(R"([
        {"name":"s2","category_id":900,"position":2},
        {"name":"s1","category_id":900,"position":1},
        {"name":"top","category_id":null,"position":5},
        {"name":"a0","category_id":100,"position":7},
        {"name":"zero","category_id":0,"position":1},
        {"name":"absent","position":0},
        {"name":"s1-twin","category_id":900,"position":1}])");
    // Missing, null and 0 category ids sort alike, so absent (0), zero (1) and top (5) are ordered
    // by position alone. a0 then precedes s1 despite position 7 against 1, since category 100 is
    // below 900.
    EXPECT_EQ(names(by_category_then_position(list)),
              (std::vector<std::string>{"absent", "zero", "top", "a0", "s1", "s1-twin", "s2"}));
    EXPECT_THROW(by_category_then_position(parse_json(R"([{"name":"x","category_id":"9","position":1}])")),
                 BackupShapeError);
}

TEST(RestorePlan, ExpressionCandidatesSkipLiveEntriesBeforeCountingSlots) {
    Json list = parse_json(R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"},
                               {"id":4,"name":"d"},{"id":"5","name":"e"}])");
    // With ids 1 and 2 live and 2 slots, a and b are skipped first, then c and d fill the slots;
    // taking two entries before skipping would leave nothing to create.
    struct Case {
        std::unordered_set<std::int64_t> live;
        // Signed, so that a guild above its limit can be given as -3, which selects nothing; an
        // unsigned count would wrap to a huge one.
        std::int64_t slots;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{}, 10, {"a", "b", "c", "d", "e"}},  // more slots than entries
        {{}, 2, {"a", "b"}},
        {{1, 2}, 2, {"c", "d"}},  // live ones hold no slot of their own
        {{1, 2, 3, 4}, 5, {"e"}},  // an id that is not an integer never matches a live one
        {{}, 0, {}},
        {{}, -3, {}},  // a guild above its limit
    };
    for (const auto& c : cases) EXPECT_EQ(names(expression_candidates(list, c.live, c.slots)), c.want);
    EXPECT_THROW(expression_candidates(parse_json(R"([{"name":"no id"}])"), {}, 1), BackupShapeError);
}

TEST(RestorePlan, StickerDescriptionAndSetValues) {
    EXPECT_EQ(sticker_description(parse_json(R"({"description":"Hi"})")), "Hi");
    EXPECT_EQ(sticker_description(parse_json(R"({"description":null})")), "");
    EXPECT_EQ(sticker_description(parse_json(R"({"description":""})")), "");
    EXPECT_THROW(sticker_description(parse_json(R"({})")), BackupShapeError);

    Json rec = parse_json(R"({"a":"x","b":"","c":null,"d":0,"e":5})");
    EXPECT_TRUE(is_set(rec, "a"));
    EXPECT_TRUE(is_set(rec, "e"));
    // Empty text, null, 0 and an absent key all count as unset, as in a Python truth test; an
    // absent key does not throw here.
    for (const char* k : {"b", "c", "d", "missing"}) EXPECT_FALSE(is_set(rec, k)) << k;
}

TEST(RestorePlan, IconBranchFollowsTheSavedRecordAndTheLiveIcon) {
    struct Case {
        const char* doc;
        bool live_icon;
        IconBranch want;
    };
    // A filled record restores whatever the live icon is. Of these values only an explicit null
    // leads to removal, and only when there is an icon to remove; an absent key, {} and false
    // leave things as they are.
    const Case cases[] = {
        {R"({"guild_icon":{"hash":"h","url":"u"}})", false, IconBranch::restore},
        {R"({"guild_icon":{"hash":"h","url":"u"}})", true, IconBranch::restore},
        {R"({"guild_icon":null})", true, IconBranch::remove},
        {R"({"guild_icon":null})", false, IconBranch::nothing},
        {R"({})", true, IconBranch::nothing},
        {R"({"guild_icon":{}})", true, IconBranch::nothing},
        {R"({"guild_icon":false})", true, IconBranch::nothing},
    };
    for (const auto& c : cases) EXPECT_EQ(icon_branch(parse_json(c.doc), c.live_icon), c.want) << c.doc;
}

TEST(RestorePlan, SummaryKeepsItsCountLinesAndAddsErrorsOnlyWhenThereAreSome) {
    EXPECT_EQ(restore_summary({0, 0, 0, 0}, "backup_1.json"),
              "Server restoration completed!\n\n\u2022 Created 0 roles\n\u2022 Created 0 channels\n"
              "\u2022 Fixed 0 channel positions and categories\n\nRestoration performed from backup: backup_1.json");
    // The third number is the error count and the fourth the fixed positions, though the text
    // prints them the other way round.
    EXPECT_EQ(restore_summary({2, 5, 1, 3}, "b.json"),
              "Server restoration completed!\n\n\u2022 Created 2 roles\n\u2022 Created 5 channels\n"
              "\u2022 Fixed 3 channel positions and categories\n\u2022 Encountered 1 errors (see logs for details)\n"
              "\nRestoration performed from backup: b.json");
}

TEST(RestorePlan, RequiredReads) {
    Json doc = parse_json(R"({"roles":[],"categories":{},"name":"x"})");
    EXPECT_TRUE(required_list(doc, "roles").empty());
    EXPECT_THROW(required_list(doc, "categories"), BackupShapeError);
    EXPECT_THROW(required_list(doc, "text_channels"), BackupShapeError);
    EXPECT_THROW(required(Json::array(), "id"), BackupShapeError);
}

}  // namespace
}  // namespace qm::model
