/*
 * Checks how a recovery is reported: action strings are counted, summarised and listed up to a
 * cap, and permission masks are compared and put into words. Counts pass from
 * count_recovery_actions to recovery_summary_field, and differences from permission_changes to
 * permission_changes_text, so those tests cover both halves of each path. One test stands apart
 * and looks up role records in a parsed backup document, where missing and wrongly shaped data end
 * differently.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "qm_antinuke/recovery/model/report.hpp"

namespace qm::model {
namespace {

TEST(RecoveryReport, CountsBySubstringWithOverlaps) {
    const std::vector<std::string> actions = {
        "Deleted malicious channel: spam",
        "Deleted malicious role: raid",
        "Unbanned user: bob",
        "Restored deleted text channel: memes",
        "Restored deleted category: Voice",          // no "channel" in it: counted nowhere
        "Restored deleted category: channel-stuff",  // a category whose name says channel
        "Restored deleted role: channel-mods",       // a role counted twice
        "Cleaned up 3 malicious messages",
        "Reverted permissions for channel: general",
        "Failed to revert permissions for role: Mods (error)",
    };
    // The three restored channels are memes, channel-stuff and channel-mods. Holding the word
    // alone is not enough: the "Reverted" line also says "channel", yet it adds to no count, and
    // neither do the message clean-up and the failed revert.
    const auto c = count_recovery_actions(actions);
    EXPECT_EQ(c.deleted_channels, 1);
    EXPECT_EQ(c.deleted_roles, 1);
    EXPECT_EQ(c.unbanned_users, 1);
    EXPECT_EQ(c.restored_channels, 3);
    EXPECT_EQ(c.restored_roles, 1);
    EXPECT_EQ(recovery_summary_field(c),
              "\u2022 Deleted 1 malicious channels\n\u2022 Deleted 1 malicious roles\n\u2022 Unbanned 1 users\n"
              "\u2022 Restored 3 channels\n\u2022 Restored 1 roles");
}

TEST(RecoveryReport, ActionsFieldShowsTenThenCountsTheRest) {
    const struct {
        std::size_t n;
        std::string tail;
    } cases[] = {{1, "\u2022 a0"}, {10, "\u2022 a9"}, {11, "\u2022 ... and 1 more actions"},
                 {25, "\u2022 ... and 15 more actions"}};
    for (const auto& c : cases) {
        std::vector<std::string> actions;
        for (std::size_t i = 0; i < c.n; ++i) actions.push_back(std::string("a").append(std::to_string(i)));
        const std::string field = recovery_actions_field(actions);
        // No newline follows the last line, so lines are newlines plus one: 10 actions give 10
        // lines, and 25 give 10 plus the closing count, 11.
        const auto lines = std::count(field.begin(), field.end(), '\n') + 1;
        EXPECT_EQ(lines, static_cast<long>(std::min<std::size_t>(c.n, 10) + (c.n > 10 ? 1 : 0))) << c.n;
        EXPECT_EQ(field.substr(field.rfind('\n') == std::string::npos ? 0 : field.rfind('\n') + 1), c.tail) << c.n;
    }
}

TEST(RecoveryReport, RecordLookupInTheBackupDocument) {
    const Json doc = parse_json(R"({"roles": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 2, "name": "c"},
                                               {"name": "no id"}],
                                    "broken": {"id": 1}})");
    const Json& roles = document_list(doc, "roles");
    ASSERT_NE(find_record(roles, 2), nullptr);
    EXPECT_EQ((*find_record(roles, 2))["name"], "b");  // the first of two with one id
    EXPECT_THROW(find_record(roles, 3), std::out_of_range);  // reaches the record without "id"
    // A missing key reads as an empty list, so a backup without that section is no error; a key
    // that holds something else, or a document that is no object, throws.
    EXPECT_TRUE(document_list(doc, "categories").empty());
    EXPECT_THROW(document_list(doc, "broken"), std::runtime_error);
    EXPECT_THROW(document_list(Json::array(), "roles"), std::runtime_error);
    try {
        required(roles[0], "permissions");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "'permissions'");
    }
}

TEST(RecoveryReport, PermissionDifferenceBySortedNameWithValue) {
    const std::vector<NamedPermission> names = {
        {"manage_roles", 1u << 28}, {"manage_permissions", 1u << 28}, {"administrator", 1u << 3},
        {"kick_members", 1u << 1}, {"view_channel", 1u << 10}};
    // The attacker swapped kick for administrator: the revert takes administrator away.
    auto c = permission_changes((1u << 3) | (1u << 10), (1u << 1) | (1u << 10), names);
    // The first mask is the current state and the second the one to return to: bit 3 is only in
    // the first, bit 1 only in the second, and bit 10 is in both and so in neither list.
    EXPECT_EQ(c.removed, (std::vector<std::string>{"Administrator"}));
    EXPECT_EQ(c.restored, (std::vector<std::string>{"Kick Members"}));
    EXPECT_EQ(permission_changes_text(c), "Removed: Administrator; Restored: Kick Members");

    // Everything taken away: the aliases and "Value" come back too, in spelling order.
    c = permission_changes(0, (1u << 28) | (1u << 1), names);
    EXPECT_TRUE(c.removed.empty());
    // Bit 28 has two names in the table and both are listed. "Value" is no table entry; of the
    // mask pairs here it shows only for the one with an empty mask.
    EXPECT_EQ(c.restored, (std::vector<std::string>{"Kick Members", "Manage Permissions", "Manage Roles", "Value"}));
    EXPECT_EQ(permission_changes_text(c), "Restored: Kick Members, Manage Permissions, Manage Roles, Value");

    // Bits no name covers differ: nothing to show.
    EXPECT_EQ(permission_changes_text(permission_changes(1ull << 60, 1ull << 61, names)), "");
    EXPECT_EQ(permission_display_name("use_external_apps"), "Use External Apps");
    EXPECT_EQ(permission_display_name("MENTION_everyone"), "Mention Everyone");
}

}  // namespace
}  // namespace qm::model
