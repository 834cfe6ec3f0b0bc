#pragma once
// The phrases the administrative commands and the panels both show: switch lines, the
// punishment names, the whitelist preview and a backup file's facts; and the joining of lines,
// which the recovery report uses too. One place, so a command and a panel never word the same
// thing differently; kept free of Python so they are unit-tested on their own.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/core/model/settings.hpp"

namespace qm::texts {

// The lines one after another, `sep` between each two.
std::string join(const std::vector<std::string>& lines, std::string_view sep);

// "<check> label" when on, "<close> label" when off.
std::string switch_line(bool on, std::string_view label);
// "<check> Enabled" / "<close> Disabled".
std::string enabled_text(bool on);

// The switch lines of the four monitors (bots, webhooks, integrations, mentions) in display
// order, joined by "\n".
std::string monitor_lines(const model::GuildConfig& config);
// The switch line of auto-recovery.
std::string recovery_line(const model::GuildConfig& config);
// "• label" for each monitor that is on, joined by "\n"; "None" when none is.
std::string monitoring_bullets(const model::GuildConfig& config);

// The punishments are exactly "quarantine", "kick" and "ban"; any other word is none of them.
bool is_punishment_type(std::string_view word);
// "`quarantine`, `kick`, `ban`"
std::string punishment_options();
// What the punishment does, shown once it is set; "" for any other word.
std::string punishment_description(std::string_view word);
// "👢 Kick"; "Unknown" for any other word.
std::string punishment_label(std::string_view word);
// "👢 Kick (Remove from server)"; "Unknown" for any other word.
std::string punishment_long_label(std::string_view word);

// The first `shown` lines, then "\n... and {n} more" for the rest; "No users whitelisted"
// when there are none.
std::string whitelist_text(const std::vector<std::string>& lines, std::size_t shown);

// Bytes / 1024 with two decimals and " KB", rounded as Python's format rounds: 1536 ->
// "1.50 KB", 128 -> "0.12 KB".
std::string size_kb(std::uintmax_t bytes);
// A time as local "%Y-%m-%d %H:%M:%S".
std::string local_time_text(std::time_t when);

}  // namespace qm::texts
