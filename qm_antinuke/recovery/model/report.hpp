#pragma once
// The Python-free parts of an attack recovery: counting the recovery-action texts the way
// the summary and the owner alert do, the summary's two field values, the lookup of a
// record in the backup document, and the permission-name difference of a reverted role.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_antinuke/core/model/json_text.hpp"

namespace qm::model {

// Five substring counts over every text; one text may count under several heads.
struct RecoveryCounts {
    int deleted_channels = 0;
    int deleted_roles = 0;
    int unbanned_users = 0;
    int restored_channels = 0;
    int restored_roles = 0;
};
RecoveryCounts count_recovery_actions(const std::vector<std::string>& actions);

// The "Recovery Actions" field: the first ten texts as "• " lines, then one line counting
// the rest when there are more.
std::string recovery_actions_field(const std::vector<std::string>& actions);
// The "Summary" field: the five counted lines, zeros included.
std::string recovery_summary_field(const RecoveryCounts& counts);

// The list `key` of the backup document; an absent key is an empty list. Throws
// std::runtime_error when the document is not an object or the value is not a list.
const Json& document_list(const Json& document, const char* key);

// The first record of `list` whose "id" equals `id`, or nullptr. Records are compared in
// order; a compared record without "id" throws std::out_of_range("'id'"), as a dict lookup
// would, so a damaged document ends the caller's run rather than being half-read.
const Json* find_record(const Json& list, std::int64_t id);

// A required key of a record: throws std::out_of_range("'<key>'") when it is missing.
const Json& required(const Json& record, const char* key);

// "manage_roles" -> "Manage Roles": underscores become blanks, then each word starts with an
// upper-case letter and goes on in lower case.
std::string permission_display_name(std::string_view name);

// A permission name with its bits (aliases listed under their own names).
using NamedPermission = std::pair<std::string, std::uint64_t>;

// What reverting a role's permissions from `current` to `saved` takes away and gives back,
// by display name, over every name (and "value", the whole integer) sorted by spelling.
struct PermissionChanges {
    std::vector<std::string> removed;
    std::vector<std::string> restored;
};
PermissionChanges permission_changes(std::uint64_t current, std::uint64_t saved,
                                     std::vector<NamedPermission> names);
// "Removed: A, B; Restored: C"; empty when neither list has a name.
std::string permission_changes_text(const PermissionChanges& changes);

}  // namespace qm::model
