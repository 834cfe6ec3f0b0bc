// Attack recovery arrives with its own subsystem; until then a recovery does nothing.
#include "qm_antinuke/recovery/recovery.hpp"

namespace qm::recovery {

Task<void> recover_changes(py::object, py::object, py::object) { co_return; }

void add_methods(ClassBuilder& cog) {
    cog.coroutine("recover_changes", {{"guild"}, {"member"}}, coro_impl<&recover_changes>());
}

}  // namespace qm::recovery
