// The audit-log lookups the monitors share. Defined here rather than inline in the header:
// each translation unit would otherwise build its own coroutine frame type for them, which
// link-time optimisation reports as a One Definition Rule violation.
#include "qm_antinuke/monitors/common.hpp"

#include "qm_antinuke/core/self_calls.hpp"

namespace qm::monitors {

Task<std::optional<py::object>> newest_entry(py::object guild, const char* action) {
    AsyncIter entries(detection::support::audit_log(guild, 1, action));
    co_return co_await entries.next();
}

Task<py::object> unauthorised_member_update_author(py::object self, py::object member) {
    py::object guild = member.attr("guild");
    py::object entry =
        co_await detection::support::recent_entry_naming(guild, "member_update", id_of(member), kEntryWindow);
    if (entry.is_none()) co_return py::none();
    py::object author = entry.attr("user");
    if (id_of(author) == detection::support::own_user_id(self)) co_return py::none();
    const bool authorized = co_await self_call::is_authorized(self, author);
    if (authorized) co_return py::none();
    co_return author;
}

}  // namespace qm::monitors
