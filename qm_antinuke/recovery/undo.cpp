// Undoing what the attacker made: their new channels and roles are deleted, their bans
// lifted, and their recent messages cleaned up.
#include <vector>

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

    for (std::int64_t user_id : run->banned_user_ids.ids()) {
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
