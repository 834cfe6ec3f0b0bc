#include "qm_antinuke/detection/monitor_support.hpp"

#include <optional>
#include <string>
#include <utility>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/audit_release.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

py::object audit_log(py::handle guild, int limit, const char* action) {
    return guild.attr("audit_logs")(py::arg("limit") = limit,
                                    py::arg("action") = rt().AuditLogAction.attr(action));
}

std::optional<std::int64_t> as_int(py::handle value) {
    if (value.is_none() || py::isinstance<py::bool_>(value)) return std::nullopt;
    try {
        return py::int_(py::reinterpret_borrow<py::object>(value)).cast<std::int64_t>();
    } catch (...) {
        caught();
        return std::nullopt;
    }
}

void note_ban(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    log_of(self, guild_id).banned[user_id] = wall_time();
    arm_release(self, wall_time() + kReadRetention);
}

void note_unban(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    log_of(self, guild_id).unbanned[user_id] = wall_time();
    arm_release(self, wall_time() + kReadRetention);
}

bool ban_seen(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    const auto* log = core::state_of(self).audit_logs.find(guild_id);
    return log && log->banned.contains(user_id);
}

std::int64_t own_user_id(py::handle self) {
    // bot.user is the bot's connection state's user (see CogState::bot_connection).
    const py::object connection = core::state_of(self).bot_connection.get();
    return id_of(connection ? connection.attr("user"_py) : self.attr("bot"_py).attr("user"_py));
}

Task<void> guarded(py::object self, std::int64_t guild_id, std::string what, Task<void> work) {
    auto done = co_await attempt(std::move(work));
    if (done) co_return;
    // The cog was unloaded, or the bot left the guild: the reads it would need were not sent.
    bool stopped = false;
    try {
        done.error().rethrow();
    } catch (const ReadsStopped&) {
        stopped = true;
    } catch (...) {
    }
    if (stopped) {
        log_debug(cat("AntiNuke: ", what, " monitoring in guild ", guild_id,
                      " stopped: the extension was unloaded or the bot left the guild"));
        co_return;
    }
    // A read or a request that failed because the bot is shutting down is no fault of the guild.
    if (core::client_closed(self.attr("bot"_py))) {
        log_debug(cat("AntiNuke: ", what, " monitoring in guild ", guild_id, " stopped: the client is closed"));
        co_return;
    }
    if (done.error().is(rt().Forbidden))
        log_warning(cat("Missing permissions to check audit logs in guild ", guild_id));
    else
        log_error(cat("Error in ", what, " monitoring: ", done.error().text));
}

}  // namespace qm::detection::support
