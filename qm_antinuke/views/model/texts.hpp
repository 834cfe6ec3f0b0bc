#pragma once
// The panels' texts that depend on nothing but values: switch lines, labels, the shortened
// whitelist and the backup size. Kept free of Python so they are unit-tested on their own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/core/model/emoji.hpp"

namespace qm::views::texts {

inline constexpr std::string_view kCheck = emoji::kCheck;
inline constexpr std::string_view kClose = emoji::kClose;
inline constexpr std::string_view kWarn = emoji::kWarning;
inline constexpr std::string_view kClock = emoji::kWallClock;
inline constexpr std::string_view kFire = emoji::kFireball;

// "<check> Bot Additions" / "<close> Bot Additions".
std::string switch_line(std::string_view label, bool on);

// One switch of the settings record with the label it is shown under.
struct Switch {
    std::string_view field;
    std::string_view label;
};
// The monitor switches in display order, then auto-recovery.
const std::vector<Switch>& monitor_switches();
const Switch& recovery_switch();

// The setup panel's "Punishment" value: "🔒 Quarantine", "👢 Kick", "🔨 Ban" or "Unknown".
std::string punishment_label(std::string_view key);

// The three punishments in the order the refusal lists them, and their descriptions.
const std::vector<std::string>& punishment_types();
bool is_punishment_type(std::string_view word);
std::string punishment_description(std::string_view word);  // "" for any other word
// "`quarantine`, `kick`, `ban`"
std::string punishment_options();

// The whitelist field's value: "No users whitelisted", or at most ten lines followed by
// "\n... and {n} more".
std::string whitelist_text(const std::vector<std::string>& lines);

// Bytes as kilobytes with exactly two decimals (1536 -> "1.50").
std::string size_kb(std::uint64_t bytes);

}  // namespace qm::views::texts
