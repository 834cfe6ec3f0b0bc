// Placeholder bodies until the structural monitors land.
#include "qm_antinuke/detection/detection.hpp"

namespace qm::detection {
Task<void> on_guild_channel_create(py::object, py::object) { co_return; }
Task<void> on_guild_channel_delete(py::object, py::object) { co_return; }
Task<void> on_guild_role_create(py::object, py::object) { co_return; }
Task<void> on_guild_role_delete(py::object, py::object) { co_return; }
Task<void> on_member_ban(py::object, py::object, py::object) { co_return; }
Task<void> on_member_remove(py::object, py::object) { co_return; }
Task<void> on_member_join(py::object, py::object) { co_return; }
Task<void> on_webhooks_update(py::object, py::object) { co_return; }
Task<void> on_guild_channel_update(py::object, py::object, py::object) { co_return; }
Task<void> on_guild_integrations_update(py::object, py::object) { co_return; }
Task<void> clear_old_actions(py::object) { co_return; }
void add_methods(ClassBuilder&) {}
}  // namespace qm::detection
