// Undoing what the attacker made: their new channels and roles are deleted, their bans
// lifted, and their recent messages cleaned up.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/audit_release.hpp"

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

// The newest unban entry naming each user, of those made after the entry `after`.
Task<std::unordered_map<std::int64_t, std::int64_t>> unbans_since(Run run, std::int64_t after) {
    co_await detection::support::leave_reads_to_monitors(run->guild);
    AsyncIter entries(run->guild.attr("audit_logs")(
        py::arg("limit") = py::none(), py::arg("action") = rt().AuditLogAction.attr("unban"),
        py::arg("after") = rt().Object(py::arg("id") = py_id(after)), py::arg("oldest_first") = true));
    std::unordered_map<std::int64_t, std::int64_t> newest;
    while (auto entry = co_await entries.next()) {
        py::object target = entry->attr("target");
        if (!py::bool_(target)) continue;
        std::int64_t& id = newest[id_of(target)];
        id = std::max(id, id_of(*entry));
    }
    co_return newest;
}

// The users whose ban the guild holds now is the attacker's, in the order he banned them: the
// ban he placed last, with no unban after it. A ban the owner or a moderator placed again after
// an unban stands. Where the ban monitor counted his ban, the gateway's order says whether an
// unban came after it, however Discord numbered their entries; for any other, the guild's unbans
// since are read, once for all of them.
Task<std::vector<std::int64_t>> bans_still_held(Run run) {
    enum class Ban { held, lifted, unknown };
    std::vector<std::pair<std::int64_t, Ban>> bans;
    std::optional<std::int64_t> oldest_unknown;
    {
        const double now = wall_time();
        const auto* log = core::state_of(run->self).audit_logs.find(id_of(run->guild));
        for (std::int64_t user_id : run->banned_user_ids.ids()) {
            const std::int64_t entry_id = run->last_ban_entry.at(user_id);
            std::optional<double> taken_at;  // when the ban event that the monitor counted it for came
            if (log)
                if (const auto taken = log->bans_taken.find(entry_id);
                    taken != log->bans_taken.end() && taken->second + detection::support::kReadRetention > now)
                    taken_at = taken->second;
            Ban ban = Ban::unknown;
            if (taken_at) {
                const auto unbanned = log->unbanned.find(user_id);
                ban = unbanned != log->unbanned.end() && unbanned->second > *taken_at ? Ban::lifted : Ban::held;
            } else {
                oldest_unknown = std::min(oldest_unknown.value_or(entry_id), entry_id);
            }
            bans.emplace_back(user_id, ban);
        }
    }
    std::unordered_map<std::int64_t, std::int64_t> unbans;
    if (oldest_unknown) {
        auto read = co_await attempt(unbans_since(run, *oldest_unknown - 1));
        if (!read) {
            // Nothing shows whether these bans are still his: they are left as they are.
            core::stop_if_closed(run->self);
            for (auto& [user_id, ban] : bans)
                if (ban == Ban::unknown) log_error(cat("Error unbanning user ", user_id, ": ", read.error().text));
            for (auto& [user_id, ban] : bans)
                if (ban == Ban::unknown) ban = Ban::lifted;
        } else {
            unbans = std::move(*read);
        }
    }
    std::vector<std::int64_t> held;
    for (const auto& [user_id, ban] : bans) {
        bool lifted = ban == Ban::lifted;
        if (ban == Ban::unknown) {
            const auto unbanned = unbans.find(user_id);
            lifted = unbanned != unbans.end() && unbanned->second > run->last_ban_entry.at(user_id);
        }
        if (lifted)
            log_debug(cat("AntiNuke: The ban of ", user_id, " was lifted since the attacker placed it; it is left as it is"));
        else
            held.push_back(user_id);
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
