// The external-app lock-down run when protection is switched on: no role but the default
// role keeps the permission to use external apps.
#include <optional>
#include <string>

#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/punishment/punishment.hpp"

namespace qm::punishment {

Task<void> disable_external_app_permissions(py::object /*self*/, py::object guild) {
    std::optional<std::string> failure;
    try {
        int disabled_count = 0;
        py::list roles(guild.attr("roles"));
        for (py::handle h : roles) {
            py::object role = py::reinterpret_borrow<py::object>(h);
            if (role.attr("is_default")().cast<bool>()) continue;
            if (!role.attr("permissions").attr("use_external_apps").cast<bool>()) continue;
            std::optional<std::string> forbidden, other;
            try {
                py::object new_perms = rt().Permissions(role.attr("permissions").attr("value"));
                new_perms.attr("use_external_apps") = false;
                co_await py_await(role.attr("edit")(py::arg("permissions") = new_perms,
                                                    py::arg("reason") = "AntiNuke: Disabling external app permissions for security"));
            } catch (...) {
                CaughtError e = caught();
                (e.is(rt().Forbidden) ? forbidden : other) = e.text;
            }
            if (forbidden)
                log_warning(cat("No permission to edit role: ", role.attr("name")));
            else if (other)
                log_error(cat("Error editing role ", role.attr("name"), ": ", *other));
            else {
                ++disabled_count;
                log_info(cat("Disabled external app permissions for role: ", role.attr("name")));
            }
        }
        if (disabled_count > 0)
            log_info(cat("Disabled external app permissions for ", disabled_count, " roles in guild ", guild.attr("name")));
    } catch (...) {
        failure = caught().text;
    }
    if (failure) log_error(cat("Error disabling external app permissions: ", *failure));
}

}  // namespace qm::punishment
