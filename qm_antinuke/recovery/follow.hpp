#pragma once
// What a channel or role made again by a recovery or a restore takes from the settings. The
// settings that name one of the guild's channels or roles (the log channel, the quarantine
// role) follow it: the new one has a new id, and a setting left naming the deleted one would
// send every later notice nowhere. And a channel made again denies the quarantine role, as
// every channel did when the role was made: its backup may predate the role.
#include <cstdint>

#include "qm_antinuke/core/model/id_map.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::recovery {

// When the guild's settings name `old_id` as the log channel, they name `channel` from now on,
// saved as every settings change is: on the cog loaded now, or in the settings file when none
// is (the extension was unloaded while the channel was being made; the cog loaded next reads it).
Task<void> follow_log_channel(py::object cog, py::object guild, std::int64_t old_id, py::object channel);

// The same for the quarantine role. The role made again has none of the old one's channel
// overwrites (they went with it), and a quarantine uses the named role as it is: the role is
// first denied on every channel, as a new quarantine role is, and named only once that pass
// got through every channel. Once the client is closed the pass cannot be made, and the role
// is left unnamed: the next quarantine makes a whole one.
Task<void> follow_quarantine_role(py::object cog, py::object guild, std::int64_t old_id, py::object role);

// follow_quarantine_role for the role of `remade` (deleted id -> the role made again for it)
// that the guild's settings name, if any. A run calls it however it ended, a stop or a failure
// included: the role exists either way.
Task<void> follow_remade_quarantine_role(py::object cog, py::object guild, model::IdMap<py::object> remade);

// Adds to `overwrites` (target -> overwrite, as a channel's creation takes them) the quarantine
// overwrite for the quarantine role the guild's settings name, when the guild has that role and
// the map holds no overwrite for it already (a backup taken after the role was made holds the
// channel's own). Nothing when the settings name no role of the guild.
void deny_quarantine_role(py::handle cog, py::handle guild, py::dict& overwrites);

}  // namespace qm::recovery
