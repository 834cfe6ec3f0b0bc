/*
 * Turns settings, punishment words and backup facts into the strings shown to users. Constant
 * tables carry the wording, pairing a settings field with its label or a punishment word with its
 * three texts, and the functions look up, join and format. None of them keeps state between calls.
 * Switches are read through GuildConfig::flag, so one stored as something other than a bool counts
 * by its truthiness.
 */
#include "qm_antinuke/core/model/texts.hpp"

#include <cstdio>

#include "qm_antinuke/core/model/emoji.hpp"

namespace qm::texts {

namespace {

// A switch of the settings record and the label it is shown under.
struct Switch {
    // Must be a name GuildConfig knows, or flag throws std::out_of_range when the line is built.
    std::string_view field;
    std::string_view label;
};
constexpr Switch kMonitors[] = {
    {"monitor_bots", "Bot Additions"},
    {"monitor_webhooks", "Webhook Creation"},
    {"monitor_integrations", "Integration Changes"},
    {"monitor_mentions", "Mass Mentions"},
};
constexpr Switch kRecovery = {"auto_recover", "Auto-Recovery"};

struct Punishment {
    std::string_view key;
    std::string_view description;
    std::string_view label;
    std::string_view long_label;
};
// In the order the refusal lists them.
constexpr Punishment kPunishments[] = {
    {"quarantine", "Users will have their roles removed and a quarantine role applied", "🔒 Quarantine",
     "🔒 Quarantine (Remove roles and restrict access)"},
    {"kick", "Users will be kicked from the server", "👢 Kick", "👢 Kick (Remove from server)"},
    {"ban", "Users will be banned from the server", "🔨 Ban", "🔨 Ban (Permanently remove from server)"},
};

// The match is exact, so "Kick" finds nothing. The pointer leads into the constant table and stays
// valid.
const Punishment* find_punishment(std::string_view word) {
    for (const auto& p : kPunishments)
        if (p.key == word) return &p;
    return nullptr;
}

// The break goes in before the line, so none trails the last one; this relies on the first line
// not being empty.
void add_line(std::string& out, std::string_view line) {
    if (!out.empty()) out += '\n';
    out += line;
}

}  // namespace

std::string switch_line(bool on, std::string_view label) {
    std::string out = on ? emoji::kCheck : emoji::kClose;
    out += ' ';
    out += label;
    return out;
}

std::string enabled_text(bool on) { return switch_line(on, on ? "Enabled" : "Disabled"); }

std::string monitor_lines(const model::GuildConfig& config) {
    std::string out;
    for (const auto& s : kMonitors) add_line(out, switch_line(config.flag(s.field), s.label));
    return out;
}

std::string recovery_line(const model::GuildConfig& config) {
    return switch_line(config.flag(kRecovery.field), kRecovery.label);
}

std::string monitoring_bullets(const model::GuildConfig& config) {
    std::string out;
    for (const auto& s : kMonitors)
        if (config.flag(s.field)) add_line(out, std::string("• ").append(s.label));
    return out.empty() ? "None" : out;
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Tests the index rather than out, so an empty first line still gets its separator: {"",
        // "a"} with "," gives ",a".
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

bool is_punishment_type(std::string_view word) { return find_punishment(word) != nullptr; }

std::string punishment_options() {
    std::string out;
    for (const auto& p : kPunishments) {
        if (!out.empty()) out += ", ";
        out.append("`").append(p.key).append("`");
    }
    return out;
}

std::string punishment_description(std::string_view word) {
    const auto* p = find_punishment(word);
    return p ? std::string(p->description) : "";
}

std::string punishment_label(std::string_view word) {
    const auto* p = find_punishment(word);
    return p ? std::string(p->label) : "Unknown";
}

std::string punishment_long_label(std::string_view word) {
    const auto* p = find_punishment(word);
    return p ? std::string(p->long_label) : "Unknown";
}

std::string whitelist_text(const std::vector<std::string>& lines, std::size_t shown) {
    if (lines.empty()) return "No users whitelisted";
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < shown; ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    // The subtraction is unsigned and runs only when lines are left over: 5 lines with 3 shown end
    // in "... and 2 more".
    if (lines.size() > shown) out += "\n... and " + std::to_string(lines.size() - shown) + " more";
    return out;
}

std::string size_kb(std::uintmax_t bytes) {
    // printf rounds the exact binary value half-to-even, as Python's format does.
    char buf[64];
    // Dividing by 1024 is exact in binary, so the rounding to two decimals is left to printf: 128
    // gives 0.125, then "0.12".
    std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(bytes) / 1024.0);
    return buf;
}

std::string local_time_text(std::time_t when) {
    std::tm local{};
    // localtime_r fills the caller's struct, where localtime would use a static buffer that
    // threads share.
    localtime_r(&when, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

}  // namespace qm::texts
