#pragma once
// Message and mention monitoring, with its own punishment path.
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::messages {

// The listener (registered by antinuke.cpp first among the cog's listeners).
Task<void> on_message(py::object self, py::object message);

// Adds _handle_ping_punishment and _check_message_similarity to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::messages
