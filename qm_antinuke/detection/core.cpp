// Placeholder: authorisation, attribution, counting and the log embed land with detection.
#include "qm_antinuke/detection/detection.hpp"

namespace qm::detection {
bool is_authorized(py::handle, py::handle) { return true; }
Task<py::object> resolve_member(py::object, py::object, py::object) { co_return py::none(); }
bool record_action(py::handle, std::int64_t, std::int64_t, std::string_view) { return false; }
Task<void> log_action(py::object, py::object, std::string, std::string, py::object, py::object, py::object) { co_return; }
Task<void> clear_old_actions(py::object) { co_return; }
void add_methods(ClassBuilder&) {}
}  // namespace qm::detection
