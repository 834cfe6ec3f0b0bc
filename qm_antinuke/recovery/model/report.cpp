#include "qm_antinuke/recovery/model/report.hpp"

#include <algorithm>
#include <stdexcept>

#include "qm_antinuke/core/model/texts.hpp"

namespace qm::model {

namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

constexpr std::size_t kShownActions = 10;

}  // namespace

RecoveryCounts count_recovery_actions(const std::vector<std::string>& actions) {
    RecoveryCounts c;
    for (const auto& t : actions) {
        if (has(t, "Deleted malicious channel")) ++c.deleted_channels;
        if (has(t, "Deleted malicious role")) ++c.deleted_roles;
        if (has(t, "Unbanned user")) ++c.unbanned_users;
        if (has(t, "Restored deleted") && has(t, "channel")) ++c.restored_channels;
        if (has(t, "Restored deleted role")) ++c.restored_roles;
    }
    return c;
}

std::string recovery_actions_field(const std::vector<std::string>& actions) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < actions.size() && i < kShownActions; ++i) lines.push_back("\u2022 " + actions[i]);
    std::string out = texts::join(lines, "\n");
    if (actions.size() > kShownActions)
        out += "\n\u2022 ... and " + std::to_string(actions.size() - kShownActions) + " more actions";
    return out;
}

std::string recovery_summary_field(const RecoveryCounts& c) {
    return "\u2022 Deleted " + std::to_string(c.deleted_channels) + " malicious channels\n" +
           "\u2022 Deleted " + std::to_string(c.deleted_roles) + " malicious roles\n" +
           "\u2022 Unbanned " + std::to_string(c.unbanned_users) + " users\n" +
           "\u2022 Restored " + std::to_string(c.restored_channels) + " channels\n" +
           "\u2022 Restored " + std::to_string(c.restored_roles) + " roles";
}

const Json& document_list(const Json& document, const char* key) {
    static const Json empty = Json::array();
    if (!document.is_object()) throw std::runtime_error("backup document is not an object");
    auto it = document.find(key);
    if (it == document.end()) return empty;
    if (!it->is_array()) throw std::runtime_error(std::string("backup list \"") + key + "\" is not a list");
    return *it;
}

const Json& required(const Json& record, const char* key) {
    if (record.is_object()) {
        auto it = record.find(key);
        if (it != record.end()) return *it;
    }
    throw std::out_of_range(std::string("'") + key + "'");
}

const Json* find_record(const Json& list, std::int64_t id) {
    for (const auto& record : list) {
        const auto value = json_int64(required(record, "id"));
        if (value && *value == id) return &record;
    }
    return nullptr;
}

std::string permission_display_name(std::string_view name) {
    std::string out;
    bool word_start = true;
    for (char ch : name) {
        if (ch == '_') ch = ' ';
        const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (letter) {
            if (word_start && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            else if (!word_start && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        word_start = !letter;
        out += ch;
    }
    return out;
}

PermissionChanges permission_changes(std::uint64_t current, std::uint64_t saved, std::vector<NamedPermission> names) {
    names.emplace_back("value", 0);  // stands for the whole integer
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto on = [](std::uint64_t bits, const NamedPermission& p) {
        if (p.first == "value" && p.second == 0) return bits != 0;
        return p.second != 0 && (bits & p.second) == p.second;
    };
    PermissionChanges out;
    for (const auto& p : names) {
        const bool now = on(current, p), before = on(saved, p);
        if (now && !before) out.removed.push_back(permission_display_name(p.first));
        if (!now && before) out.restored.push_back(permission_display_name(p.first));
    }
    return out;
}

std::string permission_changes_text(const PermissionChanges& changes) {
    std::vector<std::string> parts;
    if (!changes.removed.empty()) parts.push_back("Removed: " + texts::join(changes.removed, ", "));
    if (!changes.restored.empty()) parts.push_back("Restored: " + texts::join(changes.restored, ", "));
    return texts::join(parts, "; ");
}

}  // namespace qm::model
