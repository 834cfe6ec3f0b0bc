#pragma once
// Python-free text building of the administrative commands alone: backup file facts, list
// paging and the threshold dialog's number reading. What the panels show too is in
// core/model/texts.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/model/texts.hpp"

namespace qm::commands::text {

using emoji::kBackup;
using emoji::kCheck;
using emoji::kClose;
using emoji::kDocs;
using emoji::kFireball;
using emoji::kSync;
using emoji::kWarning;
inline constexpr const char* kClock = emoji::kWallClock;

// "Every {hours} hours", also for 1.
std::string interval_text(std::int64_t hours);
// A file's modification time as local "%Y-%m-%d %H:%M:%S"; throws std::filesystem_error
// when the file cannot be queried.
std::string mtime_text(const std::filesystem::path& file);
// backup_dir / "backup_{guild_id}.json"
std::filesystem::path backup_file(const std::filesystem::path& backup_dir, std::int64_t guild_id);

// Consecutive groups of `size` lines.
std::vector<std::vector<std::string>> chunk(const std::vector<std::string>& lines, std::size_t size);
using texts::join;

// The threshold dialog's number: decimal digits with an optional sign, surrounding
// whitespace ignored. nullopt for anything else, and for values beyond 64 bits.
std::optional<std::int64_t> parse_threshold(std::string_view text);

}  // namespace qm::commands::text
