#include "qm_antinuke/punishment/role_powers.hpp"

#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::punishment {

RolePowers role_powers(py::handle role) {
    py::object perms = role.attr("permissions");
    return {py::bool_(perms.attr("mention_everyone")), py::bool_(perms.attr("administrator"))};
}

bool held_by_others(py::handle role, std::int64_t holder_id) {
    for (py::handle holder : role.attr("members"))
        if (id_of(holder) != holder_id) return true;
    return false;
}

Task<void> clear_role_powers(py::object role, bool administrator, std::string reason) {
    py::object copy = rt().Permissions(role.attr("permissions").attr("value"));
    copy.attr("mention_everyone") = false;
    if (administrator) copy.attr("administrator") = false;
    co_await py_await(role.attr("edit")(py::arg("permissions") = copy, py::arg("reason") = reason));
}

}  // namespace qm::punishment
