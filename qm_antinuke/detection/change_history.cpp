#include "qm_antinuke/detection/change_history.hpp"

#include <utility>
#include <vector>

#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/interop/objects.hpp"

namespace qm::detection::support {

namespace {

// Whether the author is exempt, judged as the monitor judges; the member it resolves to goes
// into `member` (as_member).
Task<bool> exempt_author(py::object self, py::object guild, py::object author, Judge judge, py::object* member) {
    if (judge == Judge::as_member) {
        py::object resolved = co_await self_call::resolve_member(self, guild, author);
        if (member) *member = resolved;
        if (resolved.is_none()) co_return false;
        co_return co_await self_call::is_authorized(self, resolved);
    }
    co_return co_await self_call::is_authorized(self, author);
}

}  // namespace

Task<bool> changed_since_by_exempt(py::object self, py::object guild, const char* action, const Entry& entry,
                                   std::function<bool(const Entry&)> touches, Judge judge) {
    const std::int64_t guild_id = id_of(guild), own_id = own_user_id(self);
    std::vector<Entry> later;
    {
        const GuildAuditLog& log = log_of(self, guild_id);
        const auto of_action = log.entries.find(action_number(action));
        if (of_action != log.entries.end())
            for (auto it = of_action->second.upper_bound(entry.id); it != of_action->second.end(); ++it) {
                const Entry& other = it->second;
                if (entry.target_id && other.target_id != entry.target_id) continue;
                later.push_back(other);
            }
    }
    // Tested once taken out: a test reads the entry's changes, which runs Python.
    for (Entry& other : later) {
        if (!touches(other)) continue;
        if (other.user_id == own_id) co_return true;
        other.author = author_of(guild, other);
        const bool exempt = co_await exempt_author(self, guild, other.author, judge, nullptr);
        if (exempt) co_return true;
    }
    co_return false;
}

std::optional<Entry> newest_change(py::handle self, std::int64_t guild_id, const char* action, const Entry& entry,
                                   std::function<bool(const Entry&)> touches) {
    std::vector<Entry> since;  // newest first
    {
        const GuildAuditLog& log = log_of(self, guild_id);
        const auto of_action = log.entries.find(action_number(action));
        if (of_action != log.entries.end())
            for (auto it = of_action->second.end(); it != of_action->second.begin();) {
                --it;
                if (it->first < entry.id) break;
                if (entry.target_id && it->second.target_id != entry.target_id) continue;
                since.push_back(it->second);
            }
    }
    // Tested once taken out: a test reads the entry's changes, which runs Python.
    for (Entry& other : since)
        if (touches(other)) return std::move(other);
    return std::nullopt;
}

Task<py::object> value_before_changes(py::object self, py::object guild, const char* action, const Entry& entry,
                                      const char* key, double since, Judge judge,
                                      std::function<bool(py::handle, py::handle)> same,
                                      std::optional<std::int64_t> only_by) {
    const std::int64_t own_id = own_user_id(self);
    auto own_change = entry.change(key);
    py::object value = own_change ? own_change->first : py::object(py::none());
    std::vector<Entry> older;  // newest first
    {
        const GuildAuditLog& log = log_of(self, id_of(guild));
        const auto of_action = log.entries.find(action_number(action));
        if (of_action != log.entries.end())
            for (auto it = of_action->second.lower_bound(entry.id); it != of_action->second.begin();) {
                --it;
                if (it->second.created < since) break;
                if (entry.target_id && it->second.target_id != entry.target_id) continue;
                older.push_back(it->second);
            }
    }
    for (Entry& other : older) {
        auto change = other.change(key);
        if (!change || !same(change->second, value)) continue;
        if (other.user_id == own_id) break;
        if (only_by) {
            if (other.user_id != only_by) break;
        } else {
            other.author = author_of(guild, other);
            const bool exempt = co_await exempt_author(self, guild, other.author, judge, nullptr);
            if (exempt) break;
        }
        value = change->first;
    }
    co_return value;
}

}  // namespace qm::detection::support
