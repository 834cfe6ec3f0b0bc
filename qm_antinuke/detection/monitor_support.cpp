#include "qm_antinuke/detection/monitor_support.hpp"

#include "qm_antinuke/core/cog.hpp"

#include <optional>

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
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

// What one page of a recent-entry search found: the entry, or whether the page was full of
// recent entries naming others, so that the one sought may lie further back.
struct RecentSearch {
    py::object entry = py::none();
    bool look_further = false;
};

Task<RecentSearch> first_recent_naming(py::object guild, int limit, const char* action, std::int64_t target_id,
                                       double window) {
    AsyncIter entries(audit_log(guild, limit, action));
    int read = 0;
    while (auto entry = co_await entries.next()) {
        if (!younger_than(*entry, window)) {
            co_await entries.close();
            co_return RecentSearch{};
        }
        if (names(*entry, target_id)) {
            co_await entries.close();
            co_return RecentSearch{std::move(*entry), false};
        }
        ++read;
    }
    co_return RecentSearch{py::none(), read >= limit};
}

// One page of `action` entries, newest first, as discord.py's iterator requests it; the
// first entry whose target is `target_id`, as that iterator would yield it (entries without
// an action type are skipped there too).
Task<Author> first_author_naming(py::object guild, int limit, const char* action, std::int64_t target_id) {
    const std::optional<py::object> http = raw_http(guild);
    if (!http) {
        // The library's own entries: the same request, read through its iterator.
        py::object entry = co_await first_naming(guild, limit, action, target_id);
        if (entry.is_none()) co_return Author{};
        co_return Author{true, entry.attr("user")};
    }
    py::object action_value = rt().AuditLogAction.attr(action).attr("value");
    py::object data = co_await py_await(http->attr("get_audit_logs"_py)(
        guild.attr("id"_py), py::arg("limit") = limit, py::arg("action_type") = action_value));
    Author out;
    py::object entries = data.attr("get")("audit_log_entries"_py, py::list());
    for (py::handle e : entries) {
        py::object get = e.attr("get");
        if (get("action_type"_py).is_none()) continue;
        py::object target = get("target_id"_py);
        if (target.is_none() || py::int_(target).cast<std::int64_t>() != target_id) continue;
        out.found = true;
        py::object user_id = get("user_id"_py);
        if (user_id.is_none()) {
            out.user = py::none();
        } else {
            py::int_ id(user_id);
            out.user = guild.attr("get_member"_py)(id);
            if (out.user.is_none()) out.user = rt().Object(py::arg("id") = id);
        }
        co_return out;
    }
    co_return out;
}

}  // namespace

Task<Author> author_naming(py::object guild, const char* action, std::int64_t target_id) {
    Author author = co_await first_author_naming(guild, kNearEntries, action, target_id);
    if (!author.found) author = co_await first_author_naming(guild, kFarEntries, action, target_id);
    if (!author.found) {
        co_await sleep(kLateEntryWait);
        author = co_await first_author_naming(guild, kFarEntries, action, target_id);
    }
    if (!author.found)
        log_debug(cat("AntiNuke: No ", action, " audit log entry names ", target_id, " in guild ", id_of(guild),
                      "; not counted"));
    co_return author;
}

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

Task<py::object> recent_entry_naming(py::object guild, const char* action, std::int64_t target_id, double window) {
    RecentSearch found = co_await first_recent_naming(guild, kNearEntries, action, target_id, window);
    if (found.look_further) found = co_await first_recent_naming(guild, kFarEntries, action, target_id, window);
    co_return std::move(found.entry);
}

bool younger_than(py::handle entry, double window) {
    py::object now = rt().datetime.attr("now")(rt().timezone_utc);
    const double age = (now - entry.attr("created_at")).attr("total_seconds")().cast<double>();
    return age < window;
}

std::int64_t own_user_id(py::handle self) {
    // bot.user is the bot's connection state's user (see CogState::bot_connection).
    const py::object connection = core::state_of(self).bot_connection.get();
    return id_of(connection ? connection.attr("user"_py) : self.attr("bot"_py).attr("user"_py));
}

Task<void> guarded(std::int64_t guild_id, std::string what, Task<void> work) {
    auto done = co_await attempt(std::move(work));
    if (done) co_return;
    if (done.error().is(rt().Forbidden))
        log_warning(cat("Missing permissions to check audit logs in guild ", guild_id));
    else
        log_error(cat("Error in ", what, " monitoring: ", done.error().text));
}

}  // namespace qm::detection::support
