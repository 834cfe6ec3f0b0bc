// The external-app lock-down run when protection is switched on: no role but the default
// role keeps the permission to use external apps.
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/punishment/punishment.hpp"

namespace qm::punishment {

namespace {

// Takes the permission to use external apps away from one role.
Task<void> drop_external_apps(py::object role) {
    py::object new_perms = rt().Permissions(role.attr("permissions").attr("value"));
    new_perms.attr("use_external_apps") = false;
    co_await py_await(role.attr("edit")(py::arg("permissions") = new_perms,
                                        py::arg("reason") = "AntiNuke: Disabling external app permissions for security"));
}

Task<void> drop_external_apps_everywhere(py::object guild) {
    int disabled_count = 0;
    py::list roles(guild.attr("roles"));
    for (py::handle h : roles) {
        py::object role = py::reinterpret_borrow<py::object>(h);
        if (role.attr("is_default")().cast<bool>()) continue;
        if (!role.attr("permissions").attr("use_external_apps").cast<bool>()) continue;
        auto dropped = co_await attempt(drop_external_apps(role));
        if (!dropped && dropped.error().is(rt().Forbidden))
            log_warning(cat("No permission to edit role: ", role.attr("name")));
        else if (!dropped)
            log_error(cat("Error editing role ", role.attr("name"), ": ", dropped.error().text));
        else {
            ++disabled_count;
            log_info(cat("Disabled external app permissions for role: ", role.attr("name")));
        }
    }
    if (disabled_count > 0)
        log_info(cat("Disabled external app permissions for ", disabled_count, " roles in guild ", guild.attr("name")));
}

}  // namespace

Task<void> disable_external_app_permissions(py::object /*self*/, py::object guild) {
    // Undoing an attacker's change goes before any other request of the bot.
    RequestsFirst first;
    auto done = co_await attempt(drop_external_apps_everywhere(guild));
    if (!done) log_error(cat("Error disabling external app permissions: ", done.error().text));
}

}  // namespace qm::punishment
