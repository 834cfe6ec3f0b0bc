#include "qm_antinuke/commands/model/texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qm::commands::text {
namespace {

TEST(CommandTexts, SizeHasTwoDecimals) {
    const std::vector<std::pair<std::uintmax_t, std::string>> cases = {
        {1536, "1.50 KB"}, {2048, "2.00 KB"}, {100, "0.10 KB"}, {0, "0.00 KB"}, {1048576, "1024.00 KB"}};
    for (const auto& [bytes, shown] : cases) EXPECT_EQ(size_kb(bytes), shown) << bytes;
}

TEST(CommandTexts, SwitchLinesAndMonitoringList) {
    EXPECT_EQ(switch_line(true, "Auto-Recovery"), "<:check:1328304584464273449> Auto-Recovery");
    EXPECT_EQ(monitor_lines({true, false, true, false}),
              "<:check:1328304584464273449> Bot Additions\n<:close:1328304559860482070> Webhook Creation\n"
              "<:check:1328304584464273449> Integration Changes\n<:close:1328304559860482070> Mass Mentions");
    EXPECT_EQ(monitoring_bullets({false, false, false, false}), "None");
    EXPECT_EQ(monitoring_bullets({false, false, false, true}), "• Mass Mentions");
    EXPECT_EQ(interval_text(1), "Every 1 hours");
}

TEST(CommandTexts, PunishmentLabels) {
    EXPECT_EQ(punishment_long_label("kick"), "👢 Kick (Remove from server)");
    EXPECT_EQ(punishment_short_label("quarantine"), "🔒 Quarantine");
    for (const char* other : {"", "mute", "Kick"}) {
        EXPECT_EQ(punishment_long_label(other), "Unknown");
        EXPECT_FALSE(is_punishment_type(other));
    }
    EXPECT_EQ(punishment_options(), "`quarantine`, `kick`, `ban`");
}

TEST(CommandTexts, WhitelistPreviewShortensAfterFive) {
    std::vector<std::string> lines;
    EXPECT_EQ(whitelist_preview(lines), "No users whitelisted");
    for (int i = 1; i <= 5; ++i) lines.push_back(std::string("u").append(std::to_string(i)));
    EXPECT_EQ(whitelist_preview(lines), "u1\nu2\nu3\nu4\nu5");
    lines.push_back("u6");
    lines.push_back("u7");
    EXPECT_EQ(whitelist_preview(lines), "u1\nu2\nu3\nu4\nu5\n... and 2 more");
}

TEST(CommandTexts, ChunksOfTen) {
    std::vector<std::string> lines(21, "x");
    const auto groups = chunk(lines, 10);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[2].size(), 1u);
    EXPECT_TRUE(chunk({}, 10).empty());
}

TEST(CommandTexts, ThresholdNumbers) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"5", 5},
        {" +07\t", 7},
        {"-2", -2},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"5 7", std::nullopt},
        {"2.5", std::nullopt},
        {"five", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1_000", std::nullopt},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(parse_threshold(input), expected) << "'" << input << "'";
}

TEST(CommandTexts, BackupFileNameAndTime) {
    EXPECT_EQ(backup_file("/data/backups", 42).string(), "/data/backups/backup_42.json");
    const auto path = std::filesystem::temp_directory_path() / "qm_commands_mtime_test.json";
    std::ofstream(path) << "{}";
    const std::string shown = mtime_text(path);
    EXPECT_EQ(shown.size(), 19u);
    EXPECT_EQ(shown[4], '-');
    EXPECT_EQ(shown[13], ':');
    std::filesystem::remove(path);
    EXPECT_THROW(mtime_text(path), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace qm::commands::text
