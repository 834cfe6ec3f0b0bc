#include "qm_antinuke/commands/model/texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qm::commands::text {
namespace {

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

TEST(CommandTexts, IntervalBackupFileNameAndTime) {
    EXPECT_EQ(interval_text(1), "Every 1 hours");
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
