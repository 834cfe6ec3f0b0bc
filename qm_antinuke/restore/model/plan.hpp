#pragma once
// The Python-free parts of a restore run: reading the backup document's records, the order in
// which each list is walked, which emojis and stickers are tried, which icon branch applies,
// and the summary text.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qm_antinuke/core/model/json_text.hpp"

namespace qm::model {

// A document that does not have the shape a restore needs: a missing key, a list that is
// not a list, a position that is not an integer. Its text is shown to the administrator.
struct BackupShapeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// rec[key], or BackupShapeError "backup record has no 'key'" when the record lacks it (or is
// not an object).
const Json& required(const Json& rec, std::string_view key);

// doc[key] when it holds a list; BackupShapeError when it is missing or is not a list.
const Json& required_list(const Json& doc, std::string_view key);

// Python truth of rec[key], false when the key is absent: "present and set".
bool is_set(const Json& rec, std::string_view key);

// The integer id a record names, or nothing when the value is not an integer (such an id
// never matches a live object). A missing "id" throws.
std::optional<std::int64_t> record_id(const Json& rec);

// Stable orders of a document list, as pointers into it.
// By "position" ascending (roles, categories, forum channels).
std::vector<const Json*> by_position(const Json& list);
// By (category id, 0 when absent/null/0; position): text and voice channels.
std::vector<const Json*> by_category_then_position(const Json& list);

// The emojis or stickers a pass tries: the entries whose id the guild no longer has, in
// document order, as many as the free slots allow (none when slots <= 0).
std::vector<const Json*> expression_candidates(const Json& list, const std::unordered_set<std::int64_t>& live,
                                               std::int64_t slots);

// A sticker's description: its "description" when that is a non-empty text, else "".
std::string sticker_description(const Json& rec);

enum class IconBranch { restore, remove, nothing };
// Which server-icon step applies for the document's "guild_icon" and the guild's icon now.
IconBranch icon_branch(const Json& doc, bool guild_has_icon);

struct RestoreCounts {
    std::int64_t created_roles = 0;
    std::int64_t created_channels = 0;
    std::int64_t errors = 0;
    std::int64_t position_fixes = 0;
};

// The answer text of a finished run.
std::string restore_summary(const RestoreCounts& counts, std::string_view file_name);

}  // namespace qm::model
