#include "qm_antinuke/detection/monitor_support.hpp"

#include <optional>

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

py::object audit_log(py::handle guild, int limit, const char* action) {
    return guild.attr("audit_logs")(py::arg("limit") = limit,
                                    py::arg("action") = rt().AuditLogAction.attr(action));
}

bool names(py::handle entry, std::int64_t target_id) {
    py::object target = entry.attr("target");
    return py::bool_(target) && id_of(target) == target_id;
}

namespace {

// Reads wide enough for a burst by many accounts: a few entries first, as the event's entry is
// usually among the newest, then one full page.
constexpr int kNearEntries = 5;
constexpr int kFarEntries = 100;
constexpr double kLateEntryWait = 1.0;

Task<py::object> first_naming(py::object guild, int limit, const char* action, std::int64_t target_id) {
    AsyncIter entries(audit_log(guild, limit, action));
    while (auto entry = co_await entries.next()) {
        if (names(*entry, target_id)) {
            co_await entries.close();
            co_return std::move(*entry);
        }
    }
    co_return py::none();
}

}  // namespace

Task<py::object> entry_naming(py::object guild, const char* action, std::int64_t target_id) {
    py::object entry = co_await first_naming(guild, kNearEntries, action, target_id);
    if (entry.is_none()) entry = co_await first_naming(guild, kFarEntries, action, target_id);
    if (entry.is_none()) {
        co_await sleep(kLateEntryWait);
        entry = co_await first_naming(guild, kFarEntries, action, target_id);
    }
    if (entry.is_none())
        log_debug(cat("AntiNuke: No ", action, " audit log entry names ", target_id, " in guild ", id_of(guild),
                      "; not counted"));
    co_return entry;
}

bool younger_than(py::handle entry, double window) {
    py::object now = rt().datetime.attr("now")(rt().timezone_utc);
    const double age = (now - entry.attr("created_at")).attr("total_seconds")().cast<double>();
    return age < window;
}

std::int64_t own_user_id(py::handle self) { return id_of(self.attr("bot").attr("user")); }

Task<void> guarded(std::int64_t guild_id, std::string what, Task<void> work) {
    auto done = co_await attempt(std::move(work));
    if (done) co_return;
    if (done.error().is(rt().Forbidden))
        log_warning(cat("Missing permissions to check audit logs in guild ", guild_id));
    else
        log_error(cat("Error in ", what, " monitoring: ", done.error().text));
}

}  // namespace qm::detection::support
