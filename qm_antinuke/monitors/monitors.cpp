// Placeholder until the privilege, server-identity and invite monitors land.
#include "qm_antinuke/monitors/monitors.hpp"

namespace qm::monitors {
Task<void> on_guild_role_update(py::object, py::object, py::object) { co_return; }
Task<void> on_guild_update(py::object, py::object, py::object) { co_return; }
Task<void> on_member_update(py::object, py::object, py::object) { co_return; }
Task<void> on_invite_create(py::object, py::object) { co_return; }
void add_methods(ClassBuilder&) {}
}  // namespace qm::monitors
