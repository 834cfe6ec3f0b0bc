// The audit-log lookups the monitors share. Defined here rather than inline in the header:
// each translation unit would otherwise build its own coroutine frame type for them, which
// link-time optimisation reports as a One Definition Rule violation.
#include "qm_antinuke/monitors/common.hpp"

#include "qm_antinuke/core/self_calls.hpp"

namespace qm::monitors {

Task<py::object> unauthorised_member_update_author(py::object self, py::object member, const char* key) {
    auto sought = detection::support::Sought("member_update", kEntryWindow).naming(id_of(member)).where(
        [key](const detection::support::Entry& entry) { return entry.change(key).has_value(); });
    auto owned = co_await detection::support::own_entry(self, member.attr("guild"), std::move(sought),
                                                        detection::support::Judge::as_given);
    if (!owned) co_return py::none();
    co_return std::move(owned->author);
}

}  // namespace qm::monitors
