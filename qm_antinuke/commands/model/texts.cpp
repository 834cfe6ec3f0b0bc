/*
 * Builds the short texts and the backup path that the commands show or look up, and reads a typed
 * threshold. The functions share no state; a caller takes the path from backup_file, checks that
 * the file exists, then passes it to mtime_text.
 */
#include "qm_antinuke/commands/model/texts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/core/model/texts.hpp"

namespace qm::commands::text {

std::string interval_text(std::int64_t hours) { return "Every " + std::to_string(hours) + " hours"; }

std::string mtime_text(const std::filesystem::path& file) {
    struct stat sb {};
    // errno is read straight after the failed call, before anything else can overwrite it.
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
    // `size` must be above 0, or `i` would not advance. The last group takes what is left: 7 lines
    // with size 3 give groups of 3, 3 and 1, and no lines give no groups.
    for (std::size_t i = 0; i < lines.size(); i += size)
        out.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(i),
                         lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + size)));
    return out;
}

std::optional<std::int64_t> parse_threshold(std::string_view text) {
    // What int() reads, without the underscores it also allows between digits.
    if (text.find('_') != std::string_view::npos) return std::nullopt;
    return model::parse_decimal_id(text);
}

}  // namespace qm::commands::text
