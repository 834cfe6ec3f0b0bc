#include "qm_antinuke/restore/model/plan.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace qm::model {

namespace {

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

std::int64_t integer_key(const Json& rec, std::string_view key) {
    const Json& v = required(rec, key);
    auto n = json_int64(v);
    if (!n) throw BackupShapeError("backup record has a " + quoted(key) + " that is not an integer");
    return *n;
}

template <class Key>
std::vector<const Json*> stable_order(const Json& list, Key key_of) {
    using K = decltype(key_of(list.front()));
    std::vector<std::pair<K, const Json*>> keyed;
    keyed.reserve(list.size());
    for (const Json& rec : list) keyed.emplace_back(key_of(rec), &rec);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Json*> out;
    out.reserve(keyed.size());
    for (auto& [k, rec] : keyed) out.push_back(rec);
    return out;
}

}  // namespace

const Json& required(const Json& rec, std::string_view key) {
    if (rec.is_object()) {
        auto it = rec.find(key);
        if (it != rec.end()) return *it;
    }
    throw BackupShapeError("backup record has no " + quoted(key));
}

const Json& required_list(const Json& doc, std::string_view key) {
    if (doc.is_object()) {
        auto it = doc.find(key);
        if (it != doc.end()) {
            if (!it->is_array()) throw BackupShapeError("backup entry " + quoted(key) + " is not a list");
            return *it;
        }
    }
    throw BackupShapeError("backup has no " + quoted(key));
}

bool is_set(const Json& rec, std::string_view key) {
    if (!rec.is_object()) return false;
    auto it = rec.find(key);
    return it != rec.end() && json_truthy(*it);
}

std::optional<std::int64_t> record_id(const Json& rec) { return json_int64(required(rec, "id")); }

std::vector<const Json*> by_position(const Json& list) {
    return stable_order(list, [](const Json& rec) { return integer_key(rec, "position"); });
}

std::vector<const Json*> by_category_then_position(const Json& list) {
    return stable_order(list, [](const Json& rec) {
        std::int64_t category = 0;
        if (is_set(rec, "category_id")) {
            auto n = json_int64(rec["category_id"]);
            if (!n) throw BackupShapeError("backup record has a 'category_id' that is not an integer");
            category = *n;
        }
        return std::pair<std::int64_t, std::int64_t>(category, integer_key(rec, "position"));
    });
}

std::vector<const Json*> expression_candidates(const Json& list, const std::unordered_set<std::int64_t>& live,
                                               std::int64_t slots) {
    std::vector<const Json*> out;
    for (const Json& rec : list) {
        if (slots <= 0 || static_cast<std::int64_t>(out.size()) >= slots) break;
        auto id = record_id(rec);
        if (id && live.contains(*id)) continue;
        out.push_back(&rec);
    }
    return out;
}

std::string sticker_description(const Json& rec) {
    const Json& d = required(rec, "description");
    if (d.is_string()) return d.get<std::string>();
    return "";
}

IconBranch icon_branch(const Json& doc, bool guild_has_icon) {
    if (!doc.is_object()) return IconBranch::nothing;
    auto it = doc.find("guild_icon");
    if (it == doc.end()) return IconBranch::nothing;
    if (json_truthy(*it)) return IconBranch::restore;
    if (it->is_null() && guild_has_icon) return IconBranch::remove;
    return IconBranch::nothing;
}

std::string restore_summary(const RestoreCounts& c, std::string_view file_name) {
    std::string s = "Server restoration completed!\n\n";
    s += "\u2022 Created " + std::to_string(c.created_roles) + " roles\n";
    s += "\u2022 Created " + std::to_string(c.created_channels) + " channels\n";
    s += "\u2022 Fixed " + std::to_string(c.position_fixes) + " channel positions and categories\n";
    if (c.errors > 0) s += "\u2022 Encountered " + std::to_string(c.errors) + " errors (see logs for details)\n";
    s += "\nRestoration performed from backup: ";
    s += file_name;
    return s;
}

}  // namespace qm::model
