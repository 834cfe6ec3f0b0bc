// Placeholder until message monitoring lands.
#include "qm_antinuke/messages/messages.hpp"

namespace qm::messages {
Task<void> on_message(py::object, py::object) { co_return; }
void add_methods(ClassBuilder&) {}
}  // namespace qm::messages
