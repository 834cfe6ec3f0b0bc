#include "qm_antinuke/detection/monitor_support.hpp"

#include <optional>

#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

py::object audit_log(py::handle guild, int limit, const char* action) {
    return guild.attr("audit_logs")(py::arg("limit") = limit,
                                    py::arg("action") = rt().AuditLogAction.attr(action));
}

bool younger_than(py::handle entry, double window) {
    py::object now = rt().datetime.attr("now")(rt().timezone_utc);
    const double age = (now - entry.attr("created_at")).attr("total_seconds")().cast<double>();
    return age < window;
}

std::int64_t own_user_id(py::handle self) { return id_of(self.attr("bot").attr("user")); }

Task<void> guarded(std::int64_t guild_id, std::string what, Task<void> work) {
    try {
        co_await std::move(work);
    } catch (...) {
        CaughtError e = caught();
        if (e.is(rt().Forbidden))
            log_warning(cat("Missing permissions to check audit logs in guild ", guild_id));
        else
            log_error(cat("Error in ", what, " monitoring: ", e.text));
    }
}

}  // namespace qm::detection::support
