// Placeholder until this monitor lands.
#include "qm_antinuke/detection/detection.hpp"

namespace qm::detection {
Task<void> on_webhooks_update(py::object, py::object) { co_return; }
}  // namespace qm::detection
