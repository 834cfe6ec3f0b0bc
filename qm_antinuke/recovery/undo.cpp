// Undoing what the attacker made: their new channels and roles are deleted, their bans
// lifted, and their recent messages cleaned up.
#include <algorithm>
#include <iterator>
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

// The unban entries naming each user, oldest first, of those made after the entry `after`.
Task<std::unordered_map<std::int64_t, std::vector<std::int64_t>>> unbans_since(Run run, std::int64_t after) {
    co_await detection::support::leave_reads_to_monitors(run->guild);
    AsyncIter entries(run->guild.attr("audit_logs")(
        py::arg("limit") = py::none(), py::arg("action") = rt().AuditLogAction.attr("unban"),
        py::arg("after") = rt().Object(py::arg("id") = py_id(after)), py::arg("oldest_first") = true));
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> unbans;
    while (auto entry = co_await entries.next()) {
        py::object target = entry->attr("target");
        if (py::bool_(target)) unbans[id_of(target)].push_back(id_of(*entry));
    }
    co_return unbans;
}

// Whether an unban came after the attacker's newest ban of a user, as the gateway reported them:
// the ban monitor noted when the event it counted that ban for came, and an unban event after it
// lifted it, however Discord numbered their entries. Nothing where the monitor counted no such
// event within the time the gateway's events are kept.
std::optional<bool> lifted_since_its_event(const core::CogState& st, std::int64_t guild_id, std::int64_t user_id,
                                           std::int64_t ban) {
    const auto* log = st.audit_logs.find(guild_id);
    if (!log) return std::nullopt;
    const auto taken = log->bans_taken.find(ban);
    if (taken == log->bans_taken.end() || taken->second + detection::support::kReadRetention <= wall_time())
        return std::nullopt;
    const auto unbanned = log->unbanned.find(user_id);
    return unbanned != log->unbanned.end() && unbanned->second > taken->second;
}

// The same by the ids of the entries (the attacker's bans of the user and every unban of them
// since, each oldest first): an unban after his last ban lifted it. But an unban lifts only a ban
// made before it: where his last two bans have no unban between them, Discord wrote the unban
// that lifted the first one late, after the second.
bool lifted_by_ids(const std::vector<std::int64_t>& bans, const std::vector<std::int64_t>& unbans) {
    const std::int64_t last = bans.back();
    const auto after_last = std::upper_bound(unbans.begin(), unbans.end(), last);
    const auto lifting = std::distance(after_last, unbans.end());
    if (bans.size() < 2) return lifting > 0;
    const std::int64_t before = bans[bans.size() - 2];
    const bool written_late = std::upper_bound(unbans.begin(), unbans.end(), before) == after_last;
    return lifting > (written_late ? 1 : 0);
}

// The users whose ban the guild holds now is the attacker's, in the order he banned them: the
// ban he placed last, with no unban after it. A ban the owner or a moderator placed again after
// an unban stands. The gateway's order decides where the ban monitor counted his ban; for the
// others the guild's unbans since are read, once for all of them.
Task<std::vector<std::int64_t>> bans_still_held(Run run) {
    const std::int64_t guild_id = id_of(run->guild);
    std::vector<std::pair<std::int64_t, std::optional<bool>>> bans;  // user, lifted (nothing: not known)
    std::optional<std::int64_t> first_unknown;
    for (std::int64_t user_id : run->banned_user_ids.ids()) {
        const std::vector<std::int64_t>& entries = run->ban_entries.at(user_id);
        auto lifted = lifted_since_its_event(core::state_of(run->self), guild_id, user_id, entries.back());
        if (!lifted) first_unknown = std::min(first_unknown.value_or(entries.front()), entries.front());
        bans.emplace_back(user_id, lifted);
    }
    if (first_unknown) {
        auto read = co_await attempt(unbans_since(run, *first_unknown - 1));
        if (!read) core::stop_if_closed(run->self);
        for (auto& [user_id, lifted] : bans) {
            if (lifted) continue;
            if (read) {
                const auto unbans = read->find(user_id);
                lifted = unbans != read->end() && lifted_by_ids(run->ban_entries.at(user_id), unbans->second);
            } else {
                // Nothing shows whether the ban is still his: it is left as it is.
                log_error(cat("Error unbanning user ", user_id, ": ", read.error().text));
                lifted = true;
            }
        }
    }
    std::vector<std::int64_t> held;
    for (const auto& [user_id, lifted] : bans) {
        if (!*lifted) held.push_back(user_id);
        else log_debug(cat("AntiNuke: Not lifting the ban of user ", user_id, ": it was lifted since the attacker placed it"));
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
