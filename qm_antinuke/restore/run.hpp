#pragma once
// The state one restore run shares between its steps, and the steps themselves. Each step
// adds to the guild what it lacks from the backup document; none deletes anything.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"
#include "qm_antinuke/restore/model/plan.hpp"

namespace qm::restore {

using model::Json;

// A text or voice channel this run created, kept for the position correction.
struct RestoredChannel {
    py::object channel;                       // as the create call returned it
    std::int64_t target_position;             // the backup record's "position"
    std::optional<std::int64_t> category_id;  // the parent's id at backup time (not remapped)
    std::string original_name;
};

struct Run {
    py::object self;  // the cog
    py::object guild;
    Json backup;
    model::RestoreCounts counts;
    std::vector<RestoredChannel> restored_text_channels;
    std::vector<RestoredChannel> restored_voice_channels;
    model::IdMap<py::object> restored_roles;  // saved id -> the role made again for it
};
using RunPtr = std::shared_ptr<Run>;

Task<void> restore_roles(RunPtr run);
Task<void> restore_categories(RunPtr run);
Task<void> restore_channels(RunPtr run);
Task<void> restore_expressions(RunPtr run);
Task<void> restore_icon(RunPtr run);
Task<void> correct_positions(RunPtr run);

// ---- helpers shared by the steps ----

// One GET of `url` in its own client session; the body when the status is 200. The
// response and the session are closed on every path. `status` receives the HTTP status.
Task<std::optional<py::bytes>> download(py::object url, std::shared_ptr<int> status);

// The overwrite map of a backup record's "overwrites" list for the live guild: targets are
// found by their saved id in the guild's cache, and records whose target is gone are dropped.
// The overwrites keep every saved bit, also those the library has no name for.
py::dict overwrite_map(py::handle guild, const Json& records);

// A Python value for a JSON one.
py::object py_of(const Json& value);

// The ids of the live objects listed by `objects` (the guild's roles, categories, channels).
std::unordered_set<std::int64_t> ids_of(py::handle objects);

// Creates one saved record again.
using RestoreOne = std::function<Task<void>(RunPtr run, const Json& record)>;

// Creates again, in `order`, each saved record whose id is not among `existing`. A record that
// fails is logged as `error_text`, its saved name and the error, and counted; the pass goes on.
// (A lambda handed in as `restore_one` is named before the co_await: in a statement holding
// co_await, GCC 12 destroys twice what a lambda captures by copy.)
Task<void> restore_missing(RunPtr run, std::vector<const Json*> order, std::unordered_set<std::int64_t> existing,
                           const char* error_text, RestoreOne restore_one);
// restore_missing over the saved list `key`, lowest saved position first, against the guild's
// live list of the same name (its roles, its categories).
Task<void> restore_by_position(RunPtr run, const char* key, const char* error_text, RestoreOne restore_one);

}  // namespace qm::restore
