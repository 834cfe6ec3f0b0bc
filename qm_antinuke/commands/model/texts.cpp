#include "qm_antinuke/commands/model/texts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "qm_antinuke/core/model/texts.hpp"

namespace qm::commands::text {

std::string interval_text(std::int64_t hours) { return "Every " + std::to_string(hours) + " hours"; }

std::string mtime_text(const std::filesystem::path& file) {
    struct stat sb {};
    if (::stat(file.c_str(), &sb) != 0)
        throw std::filesystem::filesystem_error("cannot read the file's time", file,
                                                std::error_code(errno, std::generic_category()));
    return texts::local_time_text(sb.st_mtime);
}

std::filesystem::path backup_file(const std::filesystem::path& backup_dir, std::int64_t guild_id) {
    return backup_dir / ("backup_" + std::to_string(guild_id) + ".json");
}

std::vector<std::vector<std::string>> chunk(const std::vector<std::string>& lines, std::size_t size) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < lines.size(); i += size)
        out.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(i),
                         lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + size)));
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
