#pragma once
// Administrator and @everyone pings: what a role lends an offender that the bot cannot take
// from them with the role (a bot's own role; a managed role, which Discord does not let anyone
// take away), so those two are cleared on the role itself instead.
#include <cstdint>
#include <string>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::punishment {

struct RolePowers {
    bool mention_everyone = false;
    bool administrator = false;
    bool any() const { return mention_everyone || administrator; }
};

RolePowers role_powers(py::handle role);

// Whether a member other than `holder_id` holds the role (as the guild's cache knows it):
// clearing its powers would strip them too.
bool held_by_others(py::handle role, std::int64_t holder_id);

// Edits the role's permissions: mention_everyone cleared, administrator too when
// `administrator`, every other permission as it was.
Task<void> clear_role_powers(py::object role, bool administrator, std::string reason);

}  // namespace qm::punishment
