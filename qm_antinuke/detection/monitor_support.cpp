#include "qm_antinuke/detection/monitor_support.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/audit_release.hpp"
#include "qm_antinuke/detection/entry_search.hpp"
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

namespace {

// The user's history, begun where none is kept: its entries were written since the cog began to
// hear bans, since the history before it ended, and no longer ago than an event's entry is first
// looked for (`kLateEventWindow`) before its first event came. Whatever came before that, no event
// of it will come.
std::uint64_t serials = 0;

BanHistory& history_of(py::handle self, std::int64_t guild_id, std::int64_t user_id, double now) {
    auto& histories = log_of(self, guild_id).ban_histories;
    auto it = histories.find(user_id);
    if (it != histories.end() && it->second.last + kReadRetention > now) return it->second;
    const double heard_since = core::state_of(self).bans_heard_since;
    const double after_last = it == histories.end() ? 0.0 : it->second.last;
    BanHistory fresh;
    fresh.serial = ++serials;
    fresh.floor = std::max({heard_since, after_last, now - kLateEventWindow});
    fresh.last = now;
    return histories[user_id] = std::move(fresh);
}

BanEventRef note_event(py::handle self, std::int64_t guild_id, std::int64_t user_id, bool ban) {
    const double now = wall_time();
    BanHistory& history = history_of(self, guild_id, user_id, now);
    history.last = now;
    arm_release(self, now + kReadRetention);
    // Bans and unbans alternate: one of the kind of the last is that one, delivered again.
    if (history.events.empty() || history.events.back().ban != ban) history.events.push_back({ban, now});
    return {history.serial, history.events.size() - 1};
}

}  // namespace

BanEventRef note_ban(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    return note_event(self, guild_id, user_id, true);
}

void note_unban(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    note_event(self, guild_id, user_id, false);
}

void lose_ban_history(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    const double now = wall_time();
    BanHistory& history = log_of(self, guild_id).ban_histories[user_id];
    // No entry made before now pairs with an event heard after: a fresh history's floor.
    history = BanHistory{};
    history.serial = ++serials;
    history.floor = now;
    history.last = now;
    arm_release(self, now + kReadRetention);
}

const BanHistory* ban_history(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    const auto* log = core::state_of(self).audit_logs.find(guild_id);
    if (!log) return nullptr;
    const auto it = log->ban_histories.find(user_id);
    if (it == log->ban_histories.end() || it->second.events.empty()) return nullptr;
    if (it->second.last + kReadRetention <= wall_time()) return nullptr;
    return &it->second;
}

bool ban_seen(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    const BanHistory* history = ban_history(self, guild_id, user_id);
    return history && std::any_of(history->events.begin(), history->events.end(), [](const BanEvent& e) { return e.ban; });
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
