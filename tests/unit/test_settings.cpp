/*
 * Pins the guild settings record against its stored JSON form. There are two sets of defaults, one
 * from the constructor and one for keys a stored map lacks, and both are checked. Values enter
 * through from_json or set as raw JSON and leave unchanged through to_json and dump; the typed
 * readers, such as threshold and is_whitelisted, do the interpreting, and stored values they
 * cannot use end in an empty answer instead of an error. Output follows the order of field_names,
 * because the saved text is compared byte for byte.
 */
#include "qm_antinuke/core/model/settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::model {
namespace {

// json.dumps(indent=4) of a new record's map, from Python's json module.
constexpr const char* kDefaultFile = R"({
    "enabled": false,
    "log_channel_id": null,
    "quarantine_role_id": null,
    "whitelist": [],
    "punishment": "kick",
    "backup_interval": 24,
    "backups_enabled": true,
    "thresholds": {
        "channel_create": 3,
        "channel_delete": 3,
        "role_create": 3,
        "role_delete": 3,
        "ban": 4,
        "kick": 4,
        "bot_add": 1,
        "webhook_create": 3,
        "permissions_update": 3,
        "dangerous_permissions": 2,
        "mass_mentions": 8,
        "everyone_ping": 3,
        "multiple_actions": 5,
        "server_name_change": 2,
        "nickname_change": 3,
        "admin_grant": 2,
        "mass_timeout": 3,
        "invite_create": 5
    },
    "monitor_bots": true,
    "monitor_webhooks": true,
    "monitor_integrations": true,
    "monitor_mentions": true,
    "auto_recover": true,
    "notify_staff": true
})";

// Gives the keys in the order the object iterates them, so comparing two results checks order as
// well as presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(GuildConfig, ConstructorWritesTheDefaultFile) {
    EXPECT_EQ(GuildConfig().dump(), kDefaultFile);
    EXPECT_EQ(keys_of(GuildConfig().to_json()), GuildConfig::field_names());
}

TEST(GuildConfig, FromEmptyMapUsesStoredDefaults) {
    const GuildConfig config = GuildConfig::from_json(Json::object());
    // The stored map's defaults differ from the constructor's in exactly three values.
    Json expected = GuildConfig().to_json();
    expected["punishment"] = "quarantine";
    expected["thresholds"]["mass_mentions"] = 5;
    expected["thresholds"]["everyone_ping"] = 2;
    EXPECT_EQ(config.to_json(), expected);
    // Limits may differ between the two default sets, but the threshold keys and their order may
    // not.
    EXPECT_EQ(keys_of(config.thresholds), keys_of(GuildConfig().thresholds));
}

TEST(GuildConfig, FromPartialMap) {
    const GuildConfig config = GuildConfig::from_json(parse_json(R"({
        "unknown": 1, "enabled": true, "log_channel_id": null,
        "thresholds": {"ban": 2, "custom": 9}, "notify_staff": false})"));
    EXPECT_EQ(config.enabled, true);
    EXPECT_TRUE(config.log_channel_id.is_null());
    EXPECT_EQ(config.punishment, "quarantine");
    EXPECT_EQ(config.notify_staff, false);
    // A stored thresholds map replaces the defaults whole, foreign entries included.
    EXPECT_EQ(dump_json(config.thresholds), "{\n    \"ban\": 2,\n    \"custom\": 9\n}");
    const Json out = config.to_json();
    // Unknown keys are dropped at the top level, though "custom" inside thresholds survives,
    // because that map is kept as one value.
    EXPECT_FALSE(out.contains("unknown"));
    EXPECT_EQ(keys_of(out), GuildConfig::field_names());
}

TEST(GuildConfig, FullStoredMapRoundTripsByteForByte) {
    // Keys out of field order, values of unexpected types and an odd layout: the record
    // keeps every value as stored, and writes the fields in field order.
    const char* stored = R"({"notify_staff": false, "auto_recover": 0, "monitor_mentions": "yes",
        "monitor_integrations": null, "monitor_webhooks": false, "monitor_bots": true,
        "thresholds": {"kick": 1, "ban": 2.5}, "backups_enabled": false,
        "backup_interval": 6, "punishment": "ban",
        "whitelist": [1234567890123456789, 18446744073709551615, "x"],
        "quarantine_role_id": 1098765432109876543, "log_channel_id": -1, "enabled": true})";
    const Json map = parse_json(stored);
    const GuildConfig config = GuildConfig::from_json(map);
    Json expected = Json::object();
    // Puts the shuffled input into field order without touching the values; at() would throw if
    // the sample lacked a field.
    for (const auto& name : GuildConfig::field_names()) expected[name] = map.at(name);
    EXPECT_EQ(config.to_json(), expected);
    EXPECT_EQ(config.dump(), dump_json(expected));
    EXPECT_EQ(GuildConfig::from_json(parse_json(config.dump())).dump(), config.dump());
}

TEST(GuildConfig, RecordsShareNoDefaults) {
    GuildConfig a = GuildConfig::from_json(Json::object());
    const GuildConfig b = GuildConfig::from_json(Json::object());
    // Changing a list and a map in place would show up in b, or in a record made afterwards, if
    // the defaults were shared.
    a.whitelist.push_back(7);
    a.thresholds["ban"] = 1;
    EXPECT_TRUE(b.whitelist.empty());
    EXPECT_EQ(b.thresholds["ban"], 4);
    EXPECT_EQ(GuildConfig().thresholds["ban"], 4);
}

TEST(GuildConfig, GenericAccessByName) {
    GuildConfig config;
    for (const auto& name : GuildConfig::field_names()) {
        SCOPED_TRACE(name);
        // Each field gets its own name as its value, so a name wired to the wrong member is
        // caught. It also shows that set does not check types: thresholds becomes a plain string.
        config.set(name, Json(name));
        EXPECT_EQ(config.get(name), name);
    }
    EXPECT_EQ(config.to_json()["thresholds"], "thresholds");
    EXPECT_THROW(config.get("nope"), std::out_of_range);
    EXPECT_THROW(config.set("nope", 1), std::out_of_range);
    // An unknown field name throws even from flag, while an unknown threshold name merely gives
    // nullopt.
    EXPECT_THROW(config.flag("nope"), std::out_of_range);
}

TEST(GuildConfig, TypedReaders) {
    GuildConfig config;
    EXPECT_FALSE(config.enabled_on());
    EXPECT_EQ(config.log_channel(), std::nullopt);
    EXPECT_EQ(config.quarantine_role(), std::nullopt);
    EXPECT_EQ(config.punishment_key(), "kick");
    EXPECT_EQ(config.backup_hours(), 24);
    EXPECT_TRUE(config.flag("monitor_bots"));
    EXPECT_EQ(config.threshold("mass_mentions"), 8);
    EXPECT_EQ(config.threshold("missing"), std::nullopt);

    // Values as a stored file may hold them; parsed non-negative integers are unsigned.
    config = GuildConfig::from_json(parse_json(R"({
        "enabled": 1, "log_channel_id": 1234567890123456789, "quarantine_role_id": "55",
        "whitelist": [1098765432109876543, 5.0, 9007199254740993.0, true],
        "punishment": 3, "backup_interval": 12, "monitor_bots": [],
        "thresholds": {"ban": 2, "kick": 2.5, "role_create": "3", "bot_add": null,
                       "huge": 18446744073709551615}})"));
    EXPECT_TRUE(config.enabled_on());
    EXPECT_EQ(config.log_channel(), 1234567890123456789);
    EXPECT_EQ(config.quarantine_role(), std::nullopt);
    EXPECT_EQ(config.punishment_key(), "");
    EXPECT_EQ(config.backup_hours(), 12);
    EXPECT_FALSE(config.flag("monitor_bots"));
    // Absent from the map above, so the stored default, true, applies.
    EXPECT_TRUE(config.flag("monitor_webhooks"));

    // Membership as Python's `in`: numeric equality, exact between int and float.
    EXPECT_TRUE(config.is_whitelisted(1098765432109876543));
    EXPECT_TRUE(config.is_whitelisted(5));
    EXPECT_TRUE(config.is_whitelisted(1));  // True == 1
    // 2^53 + 1 has no double of its own, so the stored number parses as 9007199254740992.0.
    // Turning the id into a double would round it the same way and match by mistake, hence the
    // exact comparison.
    EXPECT_FALSE(config.is_whitelisted(9007199254740993));  // the float is ...992
    // One below a listed id; converted to doubles, the two would be equal.
    EXPECT_FALSE(config.is_whitelisted(1098765432109876542));

    EXPECT_EQ(config.threshold("ban"), 2);
    EXPECT_EQ(config.threshold("kick"), 3);  // count >= 2.5 exactly when count >= 3
    EXPECT_EQ(config.threshold("role_create"), std::nullopt);
    EXPECT_EQ(config.threshold("bot_add"), std::nullopt);
    // 2^64 - 1 does not fit the result type and is clamped to its top value rather than wrapping
    // to -1.
    EXPECT_EQ(config.threshold("huge"), std::numeric_limits<long long>::max());
    EXPECT_EQ(config.threshold("channel_create"), std::nullopt);  // replaced map lacks it
    // A count never reaches NaN or +inf, just as with no limit at all.
    config.thresholds["never"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(config.threshold("never"), std::nullopt);
    config.thresholds["always"] = -std::numeric_limits<double>::infinity();
    // Any count is above -inf, so the smallest possible limit stands for one that is always
    // reached.
    EXPECT_EQ(config.threshold("always"), std::numeric_limits<long long>::min());

    // A container of the wrong kind acts as an empty one: the id is not whitelisted and no limit
    // applies.
    config.whitelist = Json::object();
    EXPECT_FALSE(config.is_whitelisted(5));
    config.thresholds = Json::array();
    EXPECT_EQ(config.threshold("ban"), std::nullopt);
}

}  // namespace
}  // namespace qm::model
