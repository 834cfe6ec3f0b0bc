// Placeholder until the punishment executor lands.
#include "qm_antinuke/punishment/punishment.hpp"

namespace qm::punishment {
Task<bool> apply_punishment(py::object, py::object, py::object) { co_return false; }
void add_executor_methods(ClassBuilder&) {}
}  // namespace qm::punishment
