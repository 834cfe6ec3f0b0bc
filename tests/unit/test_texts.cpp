/*
 * Pins the exact user-facing strings that the core text helpers build from a guild configuration,
 * a punishment word, a list of users or a byte count. Most tests walk a table of inputs beside the
 * full expected text, so a changed space, emoji or newline fails. The tests share two emoji
 * prefixes and a builder for configuration records, but no mutable state, so they can run in any
 * order. Where a table drives the checks, the input is streamed into the failure message to show
 * which row broke.
 */
#include "qm_antinuke/core/model/texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm::texts {
namespace {

// The trailing space is part of the prefix, so expected lines append the label directly. Dropping
// it here would break each expectation built from it.
constexpr const char* kOn = "<:check:1328304584464273449> ";
constexpr const char* kOff = "<:close:1328304559860482070> ";

TEST(Texts, SwitchLines) {
    struct Case {
        bool on;
        const char* label;
        std::string shown;
    };
    for (const Case& c : {Case{true, "Bot Additions", std::string(kOn) + "Bot Additions"},
                          Case{false, "Auto-Recovery", std::string(kOff) + "Auto-Recovery"}}) {
        EXPECT_EQ(switch_line(c.on, c.label), c.shown) << c.label;
    }
    EXPECT_EQ(enabled_text(true), std::string(kOn) + "Enabled");
    EXPECT_EQ(enabled_text(false), std::string(kOff) + "Disabled");
}

// The five flags are positional and share one type, so swapping two still compiles and sets the
// wrong fields. The order is bots, webhooks, integrations, mentions, recovery.
model::GuildConfig record(bool bots, bool webhooks, bool integrations, bool mentions, bool recover) {
    model::GuildConfig config;
    config.monitor_bots = bots;
    config.monitor_webhooks = webhooks;
    config.monitor_integrations = integrations;
    config.monitor_mentions = mentions;
    config.auto_recover = recover;
    return config;
}

// Each switch is on in one record and off in the other: every line reads its own field.
TEST(Texts, SwitchesOfARecord) {
    const auto one = record(true, false, true, false, false);
    const auto other = record(false, true, false, true, true);
    const std::string on(kOn), off(kOff);
    // Lines are joined by newlines with none after the last, and a switch that is off still gets
    // its line, marked with the other emoji.
    EXPECT_EQ(monitor_lines(one), on + "Bot Additions\n" + off + "Webhook Creation\n" + on + "Integration Changes\n" +
                                      off + "Mass Mentions");
    EXPECT_EQ(monitor_lines(other), off + "Bot Additions\n" + on + "Webhook Creation\n" + off +
                                        "Integration Changes\n" + on + "Mass Mentions");
    // Unlike the switch lines, the bullets leave out whatever is off, so this record yields two
    // bullets instead of four lines.
    EXPECT_EQ(monitoring_bullets(one), "• Bot Additions\n• Integration Changes");
    EXPECT_EQ(monitoring_bullets(other), "• Webhook Creation\n• Mass Mentions");
    // Recovery is on here and the answer is still "None": only the four monitor flags count as
    // monitoring.
    EXPECT_EQ(monitoring_bullets(record(false, false, false, false, true)), "None");
    EXPECT_EQ(recovery_line(one), off + "Auto-Recovery");
    EXPECT_EQ(recovery_line(other), on + "Auto-Recovery");
}

TEST(Texts, PunishmentWordsAreExact) {
    struct Case {
        const char* word;
        const char* label;
        const char* long_label;
        const char* description;
    };
    // Matching is exact: "Ban" and " ban" fall through to "Unknown", so neither case nor
    // surrounding space is normalised.
    for (const Case& c : {
             Case{"quarantine", "🔒 Quarantine", "🔒 Quarantine (Remove roles and restrict access)",
                  "Users will have their roles removed and a quarantine role applied"},
             Case{"kick", "👢 Kick", "👢 Kick (Remove from server)", "Users will be kicked from the server"},
             Case{"ban", "🔨 Ban", "🔨 Ban (Permanently remove from server)", "Users will be banned from the server"},
             Case{"Ban", "Unknown", "Unknown", ""},
             Case{"Kick", "Unknown", "Unknown", ""},
             Case{" ban", "Unknown", "Unknown", ""},
             Case{"", "Unknown", "Unknown", ""},
             Case{"mute", "Unknown", "Unknown", ""},
         }) {
        EXPECT_EQ(punishment_label(c.word), c.label) << c.word;
        EXPECT_EQ(punishment_long_label(c.word), c.long_label) << c.word;
        EXPECT_EQ(punishment_description(c.word), c.description) << c.word;
        // Validity is derived from the description column: "ban" has text, so true is expected,
        // while "mute" has an empty one, so false. A row for a valid word therefore needs a
        // non-empty description.
        EXPECT_EQ(is_punishment_type(c.word), *c.description != '\0') << c.word;
    }
    EXPECT_EQ(punishment_options(), "`quarantine`, `kick`, `ban`");
}

// The panels show ten whitelisted users, the status report five.
TEST(Texts, WhitelistIsShortenedAfterTheShownLines) {
    // Numbering starts at 1, so lines(3) gives u1, u2, u3, and lines(0) gives an empty list.
    auto lines = [](int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i) out.push_back(std::string("u").append(std::to_string(i)));
        return out;
    };
    struct Case {
        int count;
        std::size_t shown;
        const char* text;
    };
    // The rows sit on both sides of the limit. Exactly 10 users with 10 shown add no closing line,
    // while 11 give 11 - 10 = 1 more and 7 with 5 shown give 2 more. An empty list gets its own
    // sentence whatever the limit.
    for (const Case& c : {
             Case{0, 10, "No users whitelisted"},
             Case{1, 10, "u1"},
             Case{10, 10, "u1\nu2\nu3\nu4\nu5\nu6\nu7\nu8\nu9\nu10"},
             Case{11, 10, "u1\nu2\nu3\nu4\nu5\nu6\nu7\nu8\nu9\nu10\n... and 1 more"},
             Case{25, 10, "u1\nu2\nu3\nu4\nu5\nu6\nu7\nu8\nu9\nu10\n... and 15 more"},
             Case{0, 5, "No users whitelisted"},
             Case{5, 5, "u1\nu2\nu3\nu4\nu5"},
             Case{7, 5, "u1\nu2\nu3\nu4\nu5\n... and 2 more"},
         }) {
        EXPECT_EQ(whitelist_text(lines(c.count), c.shown), c.text) << c.count << " shown " << c.shown;
    }
}

// Python's f"{n / 1024:.2f} KB" for the same sizes: an exact tie goes to the even digit
// (128 bytes are 0.125 KB), and a carry reaches the whole part.
TEST(Texts, SizeIsShownAsPythonFormatsIt) {
    struct Case {
        std::uintmax_t bytes;
        const char* shown;
    };
    // Ties separate the rounding rules: 640 bytes are 0.625 KB and give 0.62, where rounding half
    // up would give 0.63. 384 bytes are 0.375 KB and go up to 0.38, so plain truncation fails too.
    for (const Case& c : {Case{0, "0.00 KB"}, Case{128, "0.12 KB"}, Case{384, "0.38 KB"}, Case{640, "0.62 KB"},
                          Case{15, "0.01 KB"}, Case{1023, "1.00 KB"}, Case{1048575, "1024.00 KB"},
                          Case{123456789, "120563.27 KB"}}) {
        EXPECT_EQ(size_kb(c.bytes), c.shown) << c.bytes;
    }
}

}  // namespace
}  // namespace qm::texts
