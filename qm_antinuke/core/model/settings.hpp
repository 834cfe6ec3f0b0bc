#pragma once

// One guild's settings record. Fields are kept as the JSON values they are stored as, with
// no type check on the way in, so a file read from disk is written back byte for byte and
// the Python side sees exactly what was stored. The typed readers below interpret those
// values for the C++ paths the way the Python expressions over them would.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/core/model/json_text.hpp"

namespace qm::model {

struct GuildConfig {
    // Field order is the member order of the settings file.
    Json enabled;
    Json log_channel_id;
    Json quarantine_role_id;
    Json whitelist;
    Json punishment;
    Json backup_interval;
    Json backups_enabled;
    Json thresholds;
    Json monitor_bots;
    Json monitor_webhooks;
    Json monitor_integrations;
    Json monitor_mentions;
    Json auto_recover;
    Json notify_staff;

    // The settings of a guild that has no file yet.
    GuildConfig();

    // The record for a stored map (precondition: an object). Absent keys take the stored
    // map's own defaults, which differ from the constructor's in three places: punishment
    // "quarantine", mass_mentions 5 and everyone_ping 2. A stored "thresholds" replaces the
    // default map whole. Names that are not fields are dropped.
    static GuildConfig from_json(const Json& object);

    // The fourteen fields, in field order.
    Json to_json() const;
    std::string dump() const;  // the settings file's text
    // Whether dump() certainly gives the same text for both records (see same_text).
    bool same_text(const GuildConfig& other) const;

    // Generic access by field name, for the Python binding. Both throw std::out_of_range
    // for a name that is not a field.
    static const std::vector<std::string>& field_names();
    static Json GuildConfig::*field_member(std::string_view field);
    const Json& get(std::string_view field) const;
    void set(std::string_view field, Json value);

    bool enabled_on() const;  // truthiness, as `if config.enabled:` reads it
    std::optional<std::int64_t> log_channel() const;      // nullopt unless an integer
    std::optional<std::int64_t> quarantine_role() const;  // nullopt unless an integer
    bool is_whitelisted(std::int64_t user_id) const;      // `user_id in whitelist`
    // The limit stored under key, nullopt when absent or not a number. Limits are whole
    // numbers in every file this system writes; a fractional one is rounded up, which keeps
    // `count >= limit` unchanged for whole counts.
    std::optional<long long> threshold(std::string_view key) const;
    std::string punishment_key() const;  // "" unless a string
    bool flag(std::string_view field) const;  // truthiness of a field, e.g. "monitor_bots"
    std::int64_t backup_hours() const;  // backup_interval; 24 unless a number
};

}  // namespace qm::model
