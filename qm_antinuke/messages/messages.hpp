#pragma once
// Message and mention monitoring, with its own punishment path.
#include <optional>

#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::messages {

// The listener (registered by antinuke.cpp first among the cog's listeners). It runs at the
// call up to the point where it must wait on Python (a hand-over to the punishment path, the
// monitoring alert), and answers the Task that goes on from there; nothing in the common
// case. Nothing before that point suspends, so no other message interleaves with it.
std::optional<Task<void>> on_message_now(py::object self, py::object message);

// Adds _handle_ping_punishment and _check_message_similarity to the cog.
void add_methods(ClassBuilder& cog);

}  // namespace qm::messages
