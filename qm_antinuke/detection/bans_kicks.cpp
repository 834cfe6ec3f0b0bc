// Placeholder until this monitor lands.
#include "qm_antinuke/detection/detection.hpp"

namespace qm::detection {
Task<void> on_member_ban(py::object, py::object, py::object) { co_return; }
Task<void> on_member_remove(py::object, py::object) { co_return; }
}  // namespace qm::detection
