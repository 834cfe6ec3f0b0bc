// Placeholder: the channel and role create/delete monitors.
#include "qm_antinuke/detection/detection.hpp"

namespace qm::detection {
Task<void> on_guild_channel_create(py::object, py::object) { co_return; }
Task<void> on_guild_channel_delete(py::object, py::object) { co_return; }
Task<void> on_guild_role_create(py::object, py::object) { co_return; }
Task<void> on_guild_role_delete(py::object, py::object) { co_return; }
}  // namespace qm::detection
