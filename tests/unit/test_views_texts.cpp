/*
 * Checks the text helpers of the views layer, which word switches, punishments, whitelists and
 * sizes for display. Their signatures differ from the core helpers of the same names: the label
 * comes before the state, the whitelist limit is not a parameter, and sizes come back without a
 * unit. Expected strings are written out in full, so these tests don't depend on the core ones.
 */
#include "qm_antinuke/views/model/texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::views::texts {
namespace {

TEST(ViewTexts, SwitchLinesAndOrder) {
    EXPECT_EQ(switch_line("Bot Additions", true), "<:check:1328304584464273449> Bot Additions");
    EXPECT_EQ(switch_line("Auto-Recovery", false), "<:close:1328304559860482070> Auto-Recovery");
    std::vector<std::string> fields, labels;
    // Fields and labels are collected in one pass, so equal positions belong to the same switch:
    // "monitor_bots" pairs with "Bot Additions". Reordering the switches fails both comparisons
    // below.
    for (const auto& s : monitor_switches()) {
        fields.emplace_back(s.field);
        labels.emplace_back(s.label);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"monitor_bots", "monitor_webhooks", "monitor_integrations",
                                                 "monitor_mentions"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"Bot Additions", "Webhook Creation", "Integration Changes",
                                                 "Mass Mentions"}));
    // Recovery is exposed separately and must not appear among the four monitor switches.
    EXPECT_EQ(recovery_switch().field, "auto_recover");
}

TEST(ViewTexts, PunishmentWordsAreExact) {
    struct Case {
        const char* key;
        const char* label;
        bool valid;
    };
    for (const Case& c : {Case{"quarantine", "🔒 Quarantine", true}, Case{"kick", "👢 Kick", true},
                          Case{"ban", "🔨 Ban", true}, Case{"Ban", "Unknown", false}, Case{" ban", "Unknown", false},
                          Case{"", "Unknown", false}, Case{"mute", "Unknown", false}}) {
        EXPECT_EQ(punishment_label(c.key), c.label) << c.key;
        EXPECT_EQ(is_punishment_type(c.key), c.valid) << c.key;
        // Only presence is checked, not wording: a description is empty exactly when the key is
        // invalid.
        EXPECT_EQ(punishment_description(c.key).empty(), !c.valid) << c.key;
    }
    EXPECT_EQ(punishment_options(), "`quarantine`, `kick`, `ban`");
}

TEST(ViewTexts, WhitelistIsShortenedAfterTen) {
    auto lines = [](int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i) out.push_back(std::string("u").append(std::to_string(i)));
        return out;
    };
    EXPECT_EQ(whitelist_text({}), "No users whitelisted");
    EXPECT_EQ(whitelist_text(lines(1)), "u1");
    EXPECT_EQ(whitelist_text(lines(10)), "u1\nu2\nu3\nu4\nu5\nu6\nu7\nu8\nu9\nu10");
    EXPECT_EQ(whitelist_text(lines(11)), "u1\nu2\nu3\nu4\nu5\nu6\nu7\nu8\nu9\nu10\n... and 1 more");
    // Keeps just the text after the last newline, the closing line, where 25 - 10 leaves 15.
    EXPECT_EQ(whitelist_text(lines(25)).substr(whitelist_text(lines(25)).rfind('\n') + 1), "... and 15 more");
}

TEST(ViewTexts, SizeInKilobytesTwoDecimals) {
    struct Case {
        std::uint64_t bytes;
        const char* shown;
    };
    // Python's f"{n / 1024:.2f}" for the same sizes.
    for (const Case& c : {Case{0, "0.00"}, Case{1536, "1.50"}, Case{1023, "1.00"}, Case{5, "0.00"},
                          Case{15, "0.01"}, Case{1048576, "1024.00"}, Case{123456789, "120563.27"}}) {
        // 5 bytes are about 0.0049 KB and show as 0.00, so a non-zero size can read as zero, while
        // 1023 bytes round up to 1.00.
        EXPECT_EQ(size_kb(c.bytes), c.shown) << c.bytes;
    }
}

}  // namespace
}  // namespace qm::views::texts
