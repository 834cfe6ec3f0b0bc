#include <gtest/gtest.h>

#include "qm_antinuke/backup/model/document.hpp"

namespace qm::model {
namespace {

TEST(BackupDocument, SkeletonHasTheFourteenKeysInFileOrder) {
    Json doc = backup_skeleton("2025-03-01T12:30:45", 123456789012345678, Json("Caf\xc3\xa9"));
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "guild_id", "guild_name", "guild_icon", "roles",
                                              "categories", "text_channels", "voice_channels", "thread_channels",
                                              "forum_channels", "emojis", "stickers", "webhooks", "bans"}));
    const std::string head =
        "{\n    \"timestamp\": \"2025-03-01T12:30:45\",\n    \"guild_id\": 123456789012345678,\n    "
        "\"guild_name\": \"Caf\\u00e9\",\n    \"guild_icon\": null,\n    \"roles\": [],";
    EXPECT_EQ(dump_json(doc).substr(0, head.size()), head);
    EXPECT_NE(dump_json(doc).find("\"bans\": []\n}"), std::string::npos);
    EXPECT_EQ(backup_file_name(42), "backup_42.json");
}

TEST(BackupDocument, Base64MatchesTheStandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\xfd\x00\x01", 5), "//79AAE="},  // '/' and '+' side, not the URL-safe one
        {"\xfb\xef", "++8="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << out;
}

TEST(BackupDocument, PermissionNamesFollowTheFlagTableAndSkipUnnamedBits) {
    const std::vector<PermissionFlag> flags = {{"create_instant_invite", 1}, {"kick_members", 2}, {"view_channel", 1024},
                                               {"use_external_apps", 1ull << 50}};
    EXPECT_EQ(permission_names(0, flags), std::vector<std::string>{});
    EXPECT_EQ(permission_names(1024 | 1 | (1ull << 60), flags),
              (std::vector<std::string>{"create_instant_invite", "view_channel"}));
    EXPECT_EQ(permission_names(1ull << 50, flags), std::vector<std::string>{"use_external_apps"});
}

TEST(BackupDocument, WebhookTokensAreRedacted) {
    const std::pair<std::string, std::string> cases[] = {
        {"POST https://discord.com/api/webhooks/123/abc-DEF_g.h failed",
         "POST https://discord.com/api/webhooks/123/[redacted] failed"},
        {"/webhooks/1/x and /webhooks/2/y", "/webhooks/1/[redacted] and /webhooks/2/[redacted]"},
        {"GET /guilds/5/webhooks: 403", "GET /guilds/5/webhooks: 403"},
        {"/webhooks/123", "/webhooks/123"},
        {"/webhooks/abc/def", "/webhooks/abc/def"},
        {"no address", "no address"},
        // Addresses overlapping another occurrence of the marker.
        {"/webhooks/webhooks/1/secret", "/webhooks/webhooks/1/[redacted]"},
        {"/webhooks/1/webhooks/2/secret", "/webhooks/1/[redacted]/2/[redacted]"},
        {"api/webhooks/x/webhooks/7/a.b?wait=true", "api/webhooks/x/webhooks/7/[redacted]?wait=true"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_webhook_tokens(in), out) << in;
}

TEST(BackupDocument, HoursShowOneDecimal) {
    EXPECT_EQ(format_hours(23.96), "24.0");
    EXPECT_EQ(format_hours(25.0), "25.0");
    EXPECT_EQ(format_hours(-0.5), "-0.5");
    EXPECT_EQ(format_hours(0.04), "0.0");
}

}  // namespace
}  // namespace qm::model
