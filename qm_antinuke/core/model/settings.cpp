/*
 * Holds one guild's settings as raw JSON values and reads typed answers out of them. A single
 * table pairs each field name with its member, and loading, saving, comparing and access by name
 * all go through it, so they agree on names and order. A stored map enters through from_json and
 * leaves through to_json or dump, and its values are interpreted only when a typed reader is
 * called. Those readers leave the record unchanged and fall back to nullopt, false, an empty
 * string or 24 for a value they cannot use.
 */
#include "qm_antinuke/core/model/settings.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qm::model {
namespace {

struct ThresholdDefault {
    const char* key;
    int constructed;  // a guild without a file
    int stored;       // a stored map that lacks "thresholds"
};

// In the order the default map lists them.
constexpr std::array<ThresholdDefault, 18> kThresholds{{
    {"channel_create", 3, 3},
    {"channel_delete", 3, 3},
    {"role_create", 3, 3},
    {"role_delete", 3, 3},
    {"ban", 4, 4},
    {"kick", 4, 4},
    {"bot_add", 1, 1},
    {"webhook_create", 3, 3},
    {"permissions_update", 3, 3},
    {"dangerous_permissions", 2, 2},
    {"mass_mentions", 8, 5},
    {"everyone_ping", 3, 2},
    {"multiple_actions", 5, 5},
    {"server_name_change", 2, 2},
    {"nickname_change", 3, 3},
    {"admin_grant", 2, 2},
    {"mass_timeout", 3, 3},
    {"invite_create", 5, 5},
}};

// The member pointer picks the column, so both default maps come from the same rows and hold the
// same keys.
Json default_thresholds(int ThresholdDefault::*column) {
    Json map = Json::object();
    for (const auto& entry : kThresholds) map[entry.key] = entry.*column;
    return map;
}

struct Field {
    std::string_view name;
    Json GuildConfig::*member;
};

// A member missing here would be neither loaded, saved nor compared. The array size must match the
// rows: a spare slot would hold an empty name and a null member pointer, which the loops below
// would dereference.
constexpr std::array<Field, 14> kFields{{
    {"enabled", &GuildConfig::enabled},
    {"log_channel_id", &GuildConfig::log_channel_id},
    {"quarantine_role_id", &GuildConfig::quarantine_role_id},
    {"whitelist", &GuildConfig::whitelist},
    {"punishment", &GuildConfig::punishment},
    {"backup_interval", &GuildConfig::backup_interval},
    {"backups_enabled", &GuildConfig::backups_enabled},
    {"thresholds", &GuildConfig::thresholds},
    {"monitor_bots", &GuildConfig::monitor_bots},
    {"monitor_webhooks", &GuildConfig::monitor_webhooks},
    {"monitor_integrations", &GuildConfig::monitor_integrations},
    {"monitor_mentions", &GuildConfig::monitor_mentions},
    {"auto_recover", &GuildConfig::auto_recover},
    {"notify_staff", &GuildConfig::notify_staff},
}};

}  // namespace

// get, set and flag resolve their names here, so a misspelled name throws instead of reading as an
// off switch.
Json GuildConfig::*GuildConfig::field_member(std::string_view field) {
    for (const auto& f : kFields) {
        if (f.name == field) return f.member;
    }
    throw std::out_of_range("GuildConfig has no field \"" + std::string(field) + "\"");
}

GuildConfig::GuildConfig()
    : enabled(false),
      log_channel_id(nullptr),
      quarantine_role_id(nullptr),
      whitelist(Json::array()),
      punishment("kick"),
      backup_interval(24),
      backups_enabled(true),
      thresholds(default_thresholds(&ThresholdDefault::constructed)),
      monitor_bots(true),
      monitor_webhooks(true),
      monitor_integrations(true),
      monitor_mentions(true),
      auto_recover(true),
      notify_staff(true) {}

// Defaults go in first and stored values over them, so a key that is present wins even when it
// holds null: {"punishment": null} leaves null, not "quarantine", and punishment_key then gives an
// empty string.
GuildConfig GuildConfig::from_json(const Json& object) {
    GuildConfig config;
    config.punishment = "quarantine";
    config.thresholds = default_thresholds(&ThresholdDefault::stored);
    for (const auto& f : kFields) {
        if (const auto it = object.find(f.name); it != object.end()) config.*f.member = *it;
    }
    return config;
}

Json GuildConfig::to_json() const {
    Json out = Json::object();
    for (const auto& f : kFields) out[std::string(f.name)] = this->*f.member;
    return out;
}

std::string GuildConfig::dump() const { return dump_json(to_json()); }

// The model:: prefix below is needed because this member hides the free function of the same name.
bool GuildConfig::same_text(const GuildConfig& other) const {
    for (const auto& f : kFields)
        if (!model::same_text(this->*f.member, other.*f.member)) return false;
    return true;
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::vector<std::string>& GuildConfig::field_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& f : kFields) out.emplace_back(f.name);
        return out;
    }();
    return names;
}

const Json& GuildConfig::get(std::string_view field) const { return this->*field_member(field); }

void GuildConfig::set(std::string_view field, Json value) {
    this->*field_member(field) = std::move(value);
}

bool GuildConfig::enabled_on() const { return json_truthy(enabled); }

std::optional<std::int64_t> GuildConfig::log_channel() const { return json_int64(log_channel_id); }

std::optional<std::int64_t> GuildConfig::quarantine_role() const {
    return json_int64(quarantine_role_id);
}

bool GuildConfig::is_whitelisted(std::int64_t user_id) const {
    if (!whitelist.is_array()) return false;
    for (const auto& element : whitelist) {
        if (element.is_number_float()) {
            // Python compares int and float exactly, so only an integral float of the
            // same value matches.
            const double d = element.get<double>();
            // The range test comes before the cast, which is undefined for a double outside int64;
            // NaN fails it too. 5.0 matches id 5, while 5.5 truncates to 5 and is turned down.
            if (d >= -0x1p63 && d < 0x1p63 && std::trunc(d) == d &&
                static_cast<std::int64_t>(d) == user_id) {
                return true;
            }
        } else if (element.is_boolean()) {
            // Python holds True equal to 1 and False to 0, so true matches user id 1.
            if (static_cast<std::int64_t>(element.get<bool>()) == user_id) return true;
        } else if (json_int64(element) == user_id) {
            return true;
        }
    }
    return false;
}

std::optional<long long> GuildConfig::threshold(std::string_view key) const {
    if (!thresholds.is_object()) return std::nullopt;
    const auto it = thresholds.find(key);
    if (it == thresholds.end()) return std::nullopt;
    const Json& value = *it;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Beyond 64 bits: a count never reaches a positive one and always reaches a negative one.
    if (is_big_int(value))
        return big_int_digits(value).front() == '-' ? std::numeric_limits<long long>::min()
                                                    : std::numeric_limits<long long>::max();
    // Tested before is_number_integer, which also holds for unsigned values; there a value above
    // int64 would wrap on conversion.
    if (value.is_number_unsigned()) {
        // Beyond int64 no count ever reaches it.
        return json_int64(value).value_or(std::numeric_limits<long long>::max());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // 2.5 becomes 3: a count of 2 reaches neither and a count of 3 reaches both.
        const double d = std::ceil(value.get<double>());
        // NaN and +inf are never reached by a count, just like an absent key.
        if (std::isnan(d) || d >= 0x1p63) return std::nullopt;
        // Negative infinity ends here too. Every count reaches the lowest limit, and the cast
        // below stays in range.
        if (d < -0x1p63) return std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::string GuildConfig::punishment_key() const {
    return punishment.is_string() ? punishment.get<std::string>() : std::string();
}

bool GuildConfig::flag(std::string_view field) const { return json_truthy(get(field)); }

std::int64_t GuildConfig::backup_hours() const {
    if (const auto hours = json_int64(backup_interval)) return *hours;
    if (backup_interval.is_boolean()) return backup_interval.get<bool>() ? 1 : 0;
    if (backup_interval.is_number_float()) {
        // Truncates towards zero where threshold rounds up, so 1.5 gives 1. NaN, infinities and
        // values beyond int64 fail the test and fall through to 24.
        const double d = backup_interval.get<double>();
        if (d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
    }
    return 24;
}

}  // namespace qm::model
