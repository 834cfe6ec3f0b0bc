// Placeholder until the owner alert and lock-down land.
#include "qm_antinuke/punishment/punishment.hpp"

namespace qm::punishment {
Task<void> send_owner_alert(py::object, py::object, py::object, py::object) { co_return; }
Task<void> disable_external_app_permissions(py::object, py::object) { co_return; }
void add_alert_methods(ClassBuilder&) {}
}  // namespace qm::punishment
