#pragma once
// Python-free text building of the administrative commands: switch lines, backup file facts,
// list paging and the threshold dialog's number reading.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/core/model/emoji.hpp"

namespace qm::commands::text {

using emoji::kBackup;
using emoji::kCheck;
using emoji::kClose;
using emoji::kDocs;
using emoji::kFireball;
using emoji::kSync;
using emoji::kWarning;
inline constexpr const char* kClock = emoji::kWallClock;

// "<check> label" when on, "<close> label" when off.
std::string switch_line(bool on, std::string_view label);
// "<check> Enabled" / "<close> Disabled".
std::string enabled_text(bool on);

// The monitor switches in display order.
struct MonitorSwitches {
    bool bots, webhooks, integrations, mentions;
};
// The four switch lines joined by "\n".
std::string monitor_lines(const MonitorSwitches& s);
// The overview's list: "• label" for each switch that is on, or "None".
std::string monitoring_bullets(const MonitorSwitches& s);

// "Every {hours} hours", also for 1.
std::string interval_text(std::int64_t hours);
// Bytes / 1024 with two decimals and " KB": 1536 -> "1.50 KB".
std::string size_kb(std::uintmax_t bytes);
// A file's modification time as local "%Y-%m-%d %H:%M:%S"; throws std::filesystem_error
// when the file cannot be queried.
std::string mtime_text(const std::filesystem::path& file);
// backup_dir / "backup_{guild_id}.json"
std::filesystem::path backup_file(const std::filesystem::path& backup_dir, std::int64_t guild_id);

// "`quarantine`, `kick`, `ban`"
std::string punishment_options();
// The description shown once the type is set; empty for anything else.
std::string punishment_description(std::string_view type);
bool is_punishment_type(std::string_view type);
// The overview's label ("👢 Kick (Remove from server)") and the status report's ("👢 Kick");
// "Unknown" for other values.
std::string punishment_long_label(std::string_view type);
std::string punishment_short_label(std::string_view type);

// Consecutive groups of `size` lines.
std::vector<std::vector<std::string>> chunk(const std::vector<std::string>& lines, std::size_t size);
std::string join(const std::vector<std::string>& lines, std::string_view sep);

// The status report's whitelist text: the first five lines, then "... and {n} more";
// "No users whitelisted" when empty.
std::string whitelist_preview(const std::vector<std::string>& lines);

// The threshold dialog's number: decimal digits with an optional sign, surrounding
// whitespace ignored. nullopt for anything else, and for values beyond 64 bits.
std::optional<std::int64_t> parse_threshold(std::string_view text);

}  // namespace qm::commands::text
