#include "qm_antinuke/commands/model/texts.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace qm::commands::text {

std::string switch_line(bool on, std::string_view label) {
    std::string out = on ? kCheck : kClose;
    out += ' ';
    out += label;
    return out;
}

std::string enabled_text(bool on) { return on ? std::string(kCheck) + " Enabled" : std::string(kClose) + " Disabled"; }

namespace {
constexpr const char* kLabels[] = {"Bot Additions", "Webhook Creation", "Integration Changes", "Mass Mentions"};
}

std::string monitor_lines(const MonitorSwitches& s) {
    const bool on[] = {s.bots, s.webhooks, s.integrations, s.mentions};
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) lines.push_back(switch_line(on[i], kLabels[i]));
    return join(lines, "\n");
}

std::string monitoring_bullets(const MonitorSwitches& s) {
    const bool on[] = {s.bots, s.webhooks, s.integrations, s.mentions};
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i)
        if (on[i]) lines.push_back(std::string("• ") + kLabels[i]);
    return lines.empty() ? "None" : join(lines, "\n");
}

std::string interval_text(std::int64_t hours) { return "Every " + std::to_string(hours) + " hours"; }

std::string size_kb(std::uintmax_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(bytes) / 1024.0);
    return buf;
}

std::string mtime_text(const std::filesystem::path& file) {
    struct stat sb {};
    if (::stat(file.c_str(), &sb) != 0)
        throw std::filesystem::filesystem_error("cannot read the file's time", file,
                                                std::error_code(errno, std::generic_category()));
    std::tm local{};
    const std::time_t t = sb.st_mtime;
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

std::filesystem::path backup_file(const std::filesystem::path& backup_dir, std::int64_t guild_id) {
    return backup_dir / ("backup_" + std::to_string(guild_id) + ".json");
}

namespace {
struct PunishmentType {
    const char* key;
    const char* description;
    const char* long_label;
    const char* short_label;
};
constexpr PunishmentType kTypes[] = {
    {"quarantine", "Users will have their roles removed and a quarantine role applied",
     "🔒 Quarantine (Remove roles and restrict access)", "🔒 Quarantine"},
    {"kick", "Users will be kicked from the server", "👢 Kick (Remove from server)", "👢 Kick"},
    {"ban", "Users will be banned from the server", "🔨 Ban (Permanently remove from server)", "🔨 Ban"},
};
const PunishmentType* find_type(std::string_view type) {
    for (const auto& t : kTypes)
        if (type == t.key) return &t;
    return nullptr;
}
}  // namespace

std::string punishment_options() { return "`quarantine`, `kick`, `ban`"; }
bool is_punishment_type(std::string_view type) { return find_type(type) != nullptr; }
std::string punishment_description(std::string_view type) {
    const auto* t = find_type(type);
    return t ? t->description : "";
}
std::string punishment_long_label(std::string_view type) {
    const auto* t = find_type(type);
    return t ? t->long_label : "Unknown";
}
std::string punishment_short_label(std::string_view type) {
    const auto* t = find_type(type);
    return t ? t->short_label : "Unknown";
}

std::vector<std::vector<std::string>> chunk(const std::vector<std::string>& lines, std::size_t size) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < lines.size(); i += size)
        out.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(i),
                         lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + size)));
    return out;
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

std::string whitelist_preview(const std::vector<std::string>& lines) {
    if (lines.empty()) return "No users whitelisted";
    std::vector<std::string> head(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, lines.size())));
    std::string out = join(head, "\n");
    if (lines.size() > 5) out += "\n... and " + std::to_string(lines.size() - 5) + " more";
    return out;
}

std::optional<std::int64_t> parse_threshold(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
    if (magnitude > limit) return std::nullopt;
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace qm::commands::text
