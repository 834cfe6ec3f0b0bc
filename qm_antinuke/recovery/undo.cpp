// Undoing what the attacker made: their new channels and roles are deleted, their bans
// lifted, and their recent messages cleaned up.
#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/audit_release.hpp"
#include "qm_antinuke/detection/model/ban_history.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/detection/own_changes.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/recovery/run_state.hpp"

namespace qm::recovery {

namespace {

// Lifts one of the attacker's bans.
Task<void> lift_ban(Run run, std::int64_t user_id) {
    py::object ban_entry = co_await py_await(run->guild.attr("fetch_ban")(rt().Object(py::arg("id") = py_id(user_id))));
    py::object user = ban_entry.attr("user");
    co_await py_await(run->guild.attr("unban")(user, py::arg("reason") = "AntiNuke: Reversing malicious ban"));
    const std::string name = str_of(user.attr("name"));
    run->recovery_actions.push_back("Unbanned user: " + name);
    log_info("AntiNuke: Unbanned user: " + name);
}

// A ban or an unban entry as the recovery reads it.
struct LoggedBan {
    std::int64_t id = 0;
    bool ban = true;
    std::optional<std::int64_t> author;
};

// The guild's ban and unban entries made after the entry `after`, by the user they name, each
// user's in the order of their ids.
Task<std::unordered_map<std::int64_t, std::vector<LoggedBan>>> bans_since(Run run, std::int64_t after) {
    std::unordered_map<std::int64_t, std::vector<LoggedBan>> found;
    for (const char* action : {"ban", "unban"}) {
        co_await detection::support::leave_reads_to_monitors(run->guild);
        AsyncIter entries(run->guild.attr("audit_logs")(
            py::arg("limit") = py::none(), py::arg("action") = rt().AuditLogAction.attr(action),
            py::arg("after") = rt().Object(py::arg("id") = py_id(after)), py::arg("oldest_first") = true));
        const bool ban = std::string_view(action) == "ban";
        while (auto entry = co_await entries.next()) {
            py::object target = entry->attr("target");
            if (!py::bool_(target)) continue;
            py::object author = py::getattr(*entry, "user_id", py::none());
            found[id_of(target)].push_back(
                {id_of(*entry), ban, author.is_none() ? std::nullopt : std::optional(author.cast<std::int64_t>())});
        }
    }
    for (auto& [user_id, entries] : found)
        std::sort(entries.begin(), entries.end(), [](const LoggedBan& a, const LoggedBan& b) { return a.id < b.id; });
    co_return found;
}

// Where a user's history begins: what the gateway delivered of it (nothing where the cog heard no
// event of theirs lately: it was reloaded, or the guild's protection was off), and from which
// entry on the log's entries are the history's.
struct HistoryStart {
    std::int64_t from = 0;
    bool first_ban = true;
    std::size_t delivered = 0;
};
HistoryStart history_start(Run run, std::int64_t user_id) {
    const auto* history = detection::support::ban_history(run->self, id_of(run->guild), user_id);
    // Without the gateway's word, the log alone: from the attacker's first ban of the user.
    if (!history) return {run->ban_entries.at(user_id).front(), true, 0};
    return {detection::support::snowflake_at(history->floor), history->events.front().ban, history->events.size()};
}

// Whether the ban the guild holds now of the user is the attacker's: the last change of the
// user's history, paired with the log (detection/model/ban_history.hpp), is a ban whose entry he
// wrote. Nothing where it is another's or the user is not banned: answers why.
std::optional<const char*> not_his(const std::vector<LoggedBan>& logged, const HistoryStart& start,
                                   std::int64_t attacker) {
    std::vector<qm::model::LoggedChange> changes;
    std::vector<const LoggedBan*> entries;
    for (const LoggedBan& entry : logged) {
        if (entry.id < start.from) continue;
        changes.push_back({entry.id, entry.ban});
        entries.push_back(&entry);
    }
    const auto likeliest = qm::model::likeliest_pairings(changes, start.first_ban, start.delivered);
    if (likeliest.empty() || likeliest.front().slots.empty()) return "it was lifted since the attacker placed it";
    const qm::model::HistorySlot& last = likeliest.front().slots.back();
    if (!last.ban) return "it was lifted since the attacker placed it";
    if (!last.entry || entries[*last.entry]->author != attacker) return "the ban the guild holds now is another's";
    return std::nullopt;
}

// The users whose ban the guild holds now is the attacker's, in the order he banned them: his
// ban, with no unban after it and no ban of another since. The guild's bans and unbans since the
// earliest history of them are read once for all of them.
Task<std::vector<std::int64_t>> bans_still_held(Run run) {
    const std::int64_t attacker = id_of(run->member);
    const std::vector<std::int64_t> users = run->banned_user_ids.ids();
    if (users.empty()) co_return std::vector<std::int64_t>{};
    std::vector<HistoryStart> starts;
    std::int64_t from = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t user_id : users) {
        starts.push_back(history_start(run, user_id));
        from = std::min(from, starts.back().from);
    }
    auto read = co_await attempt(bans_since(run, from - 1));
    if (!read) core::stop_if_closed(run->self);
    std::vector<std::int64_t> held;
    for (std::size_t i = 0; i < users.size(); ++i) {
        const std::int64_t user_id = users[i];
        if (!read) {
            // Nothing shows whether the ban is still his: it is left as it is.
            log_error(cat("Error unbanning user ", user_id, ": ", read.error().text));
            continue;
        }
        const auto logged = read->find(user_id);
        const auto why = logged == read->end() ? std::optional<const char*>("it was lifted since the attacker placed it")
                                               : not_his(logged->second, starts[i], attacker);
        if (!why) held.push_back(user_id);
        else log_debug(cat("AntiNuke: Not lifting the ban of user ", user_id, ": ", *why));
    }
    co_return held;
}

// Deletes a channel or role the attacker created (`kind` names which); answers whether it went.
// A failure is logged and the undo goes on.
Task<bool> delete_created(Run run, py::object target, const char* kind) {
    const std::string name = str_of(target.attr("name"));
    const std::string reason = cat("AntiNuke: Removing maliciously created ", kind);
    // Its deletion event is then known as the bot's own.
    const std::int64_t target_id = id_of(target);
    detection::OwnChange own(run->self, id_of(run->guild), std::string_view(kind) == "role"
                                                             ? detection::support::OwnKind::role_delete
                                                             : detection::support::OwnKind::channel_delete,
                             target_id);
    auto deleted = co_await attempt(py_await(target.attr("delete")(py::arg("reason") = reason)));
    if (deleted) own.succeeded(target_id);
    if (!deleted) {
        core::stop_if_closed(run->self);
        log_error(cat("Error deleting malicious ", kind, " ", name, ": ", deleted.error().text));
        co_return false;
    }
    run->recovery_actions.push_back(cat("Deleted malicious ", kind, ": ", name));
    log_info(cat("AntiNuke: Deleted malicious ", kind, ": ", name));
    co_return true;
}

// Tells the message clean-up which channels this recovery deleted, for as long as it runs.
class DeletedChannelsNotice {
public:
    DeletedChannelsNotice(core::CogState& st, std::int64_t guild_id, std::vector<std::int64_t> ids)
        : st_(st), guild_id_(guild_id) {
        st_.recovery_deleted_channels[guild_id_] = std::move(ids);
    }
    ~DeletedChannelsNotice() { st_.recovery_deleted_channels.erase(guild_id_); }
    DeletedChannelsNotice(const DeletedChannelsNotice&) = delete;
    DeletedChannelsNotice& operator=(const DeletedChannelsNotice&) = delete;

private:
    core::CogState& st_;
    std::int64_t guild_id_;
};

}  // namespace

Task<void> undo_created(Run run) {
    auto& actions = run->recovery_actions;
    actions.clear();
    std::vector<std::int64_t> deleted_channels;

    for (std::int64_t channel_id : run->created_channel_ids.ids()) {
        const py::object* found = run->current_channels.find(channel_id);
        if (!found) continue;
        core::stop_if_told(run->self);
        const bool deleted = co_await delete_created(run, *found, "channel");
        if (deleted) deleted_channels.push_back(channel_id);
    }

    for (std::int64_t role_id : run->created_role_ids.ids()) {
        const py::object* found = run->current_roles.find(role_id);
        if (!found || found->attr("is_default")().cast<bool>()) continue;
        core::stop_if_told(run->self);
        co_await delete_created(run, *found, "role");
    }

    core::stop_if_told(run->self);
    for (std::int64_t user_id : co_await bans_still_held(run)) {
        core::stop_if_told(run->self);
        auto lifted = co_await attempt(lift_ban(run, user_id));
        if (!lifted) core::stop_if_closed(run->self);
        // A ban that is gone already needs nothing.
        if (!lifted && !lifted.error().is(rt().NotFound))
            log_error(cat("Error unbanning user ", user_id, ": ", lifted.error().text));
    }

    // Not guarded here: the clean-up answers 0 on its own failures, and what it deleted
    // before it stopped.
    core::stop_if_told(run->self);
    DeletedChannelsNotice notice(core::state_of(run->self), id_of(run->guild), std::move(deleted_channels));
    py::object cleaned = co_await py_await(run->self.attr("cleanup_malicious_messages")(run->guild, run->member));
    core::stop_if_told(run->self);
    if (py::int_(cleaned).cast<long long>() > 0) actions.push_back(cat("Cleaned up ", cleaned, " malicious messages"));
}

}  // namespace qm::recovery
