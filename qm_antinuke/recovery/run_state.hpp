#pragma once
// What one recovery run shares with its undoing steps. Lives for the run only.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/id_map.hpp"
#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::recovery {

// Ids in the order the audit log named them first; each once.
class IdSet {
public:
    void add(std::int64_t id) {
        if (seen_.insert(id).second) order_.push_back(id);
    }
    bool contains(std::int64_t id) const { return seen_.count(id) != 0; }
    const std::vector<std::int64_t>& ids() const { return order_; }

private:
    std::vector<std::int64_t> order_;
    std::unordered_set<std::int64_t> seen_;
};

struct RunState {
    py::object self, guild, member;
    model::Json backup;
    model::IdMap<py::object> current_channels;  // snapshot at the run's start, plus recreations
    model::IdMap<py::object> current_roles;
    model::IdMap<py::object> recreated_roles;  // deleted id -> the role made again for it
    py::object cutoff_time;  // aware UTC datetime: the start of the recovery window
    IdSet deleted_channel_ids, deleted_role_ids, created_channel_ids, created_role_ids, banned_user_ids;
    // The ids of the attacker's ban entries naming each user he banned, oldest first: where the
    // gateway's events of the user are not kept, the log is read from his first.
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> ban_entries;
    // What the attacker's role edits and overwrite changes name, one id per entry in the order
    // the audit log gave them: the scan reads the window once for the two revert steps too.
    std::vector<std::int64_t> edited_role_ids, overwritten_channel_ids;
    std::vector<std::string> recovery_actions;
};
using Run = std::shared_ptr<RunState>;

// Whether a recovery run of the guild is under way on this cog. A step the run awaits through
// the cog (the message clean-up, a repost), stopped too, leaves the line saying so to the run.
bool run_active(const core::CogState& st, std::int64_t guild_id);

// The undoing steps, in the run's order.
Task<void> undo_created(Run run);         // created channels and roles, bans, messages
Task<void> recreate_channels(Run run);    // deleted text and voice channels, categories
Task<void> recreate_roles(Run run);       // deleted roles
Task<void> revert_role_permissions(Run run);
Task<void> revert_channel_overwrites(Run run);

// The backup's overwrite records as a map from live role or member to overwrite; records
// whose target the guild no longer has are dropped. `unresolved`, when given, maps ids of
// targets the library could not resolve on a live channel to those target objects.
py::dict overwrite_map(py::handle guild, const model::Json& records, py::handle unresolved = py::handle());

}  // namespace qm::recovery
