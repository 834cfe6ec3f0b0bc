#include "qm_antinuke/views/model/texts.hpp"

#include <cstdio>

namespace qm::views::texts {

std::string switch_line(std::string_view label, bool on) {
    std::string out(on ? kCheck : kClose);
    out += ' ';
    out += label;
    return out;
}

const std::vector<Switch>& monitor_switches() {
    static const std::vector<Switch> list = {
        {"monitor_bots", "Bot Additions"},
        {"monitor_webhooks", "Webhook Creation"},
        {"monitor_integrations", "Integration Changes"},
        {"monitor_mentions", "Mass Mentions"},
    };
    return list;
}

const Switch& recovery_switch() {
    static const Switch s{"auto_recover", "Auto-Recovery"};
    return s;
}

std::string punishment_label(std::string_view key) {
    if (key == "quarantine") return "🔒 Quarantine";
    if (key == "kick") return "👢 Kick";
    if (key == "ban") return "🔨 Ban";
    return "Unknown";
}

const std::vector<std::string>& punishment_types() {
    static const std::vector<std::string> types = {"quarantine", "kick", "ban"};
    return types;
}

bool is_punishment_type(std::string_view word) {
    for (const auto& t : punishment_types())
        if (t == word) return true;
    return false;
}

std::string punishment_description(std::string_view word) {
    if (word == "quarantine") return "Users will have their roles removed and a quarantine role applied";
    if (word == "kick") return "Users will be kicked from the server";
    if (word == "ban") return "Users will be banned from the server";
    return "";
}

std::string punishment_options() {
    std::string out = "`";
    const auto& types = punishment_types();
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) out += "`, `";
        out += types[i];
    }
    return out + "`";
}

std::string whitelist_text(const std::vector<std::string>& lines) {
    if (lines.empty()) return "No users whitelisted";
    constexpr std::size_t shown = 10;
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < shown; ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    if (lines.size() > shown) out += "\n... and " + std::to_string(lines.size() - shown) + " more";
    return out;
}

std::string size_kb(std::uint64_t bytes) {
    // printf rounds the exact binary value half-to-even, as Python's format does.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1024.0);
    return buf;
}

}  // namespace qm::views::texts
