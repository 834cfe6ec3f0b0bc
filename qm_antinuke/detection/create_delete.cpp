// The channel and role create/delete monitors: one family that attributes each change to
// the newest audit-log entry of its kind, resolves its author to a member, and counts it.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/punishment/punishment.hpp"

namespace qm::detection {

namespace {

// What tells the four monitors apart. `key` is both the audit-log action's name and the
// action-type key; `what` names the monitor in its error line.
struct Family {
    const char* key;
    const char* what;
};

constexpr Family kChannelCreate{"channel_create", "channel create"};
constexpr Family kChannelDelete{"channel_delete", "channel delete"};
constexpr Family kRoleCreate{"role_create", "role create"};
constexpr Family kRoleDelete{"role_delete", "role delete"};

Task<void> watch(py::object self, py::object guild, Family family) {
    core::CogState& st = core::state_of(self);
    const std::int64_t guild_id = id_of(guild);
    if (!core::get_guild_config(st, guild_id)->enabled_on()) co_return;

    std::optional<CaughtError> failure;
    try {
        AsyncIter entries(guild.attr("audit_logs")(py::arg("limit") = 1,
                                                   py::arg("action") = rt().AuditLogAction.attr(family.key)));
        while (auto entry = co_await entries.next()) {
            py::object user = entry->attr("user");
            const std::int64_t user_id = id_of(user);
            if (user_id == id_of(self.attr("bot").attr("user"))) co_return;
            py::object member = co_await resolve_member(self, guild, user);
            if (!member.is_none() && is_authorized(self, member)) co_return;
            if (!record_action(self, guild_id, user_id, family.key)) continue;
            if (member.is_none()) {
                log_warning(cat("AntiNuke: Could not resolve audit log user to Member for ", family.key,
                                "; skipping punishment"));
            } else {
                co_await punishment::apply_punishment(self, guild, member);
            }
        }
    } catch (...) {
        failure = caught();
    }
    if (!failure) co_return;
    if (failure->is(rt().Forbidden))
        log_warning(cat("Missing permissions to check audit logs in guild ", guild_id));
    else
        log_error(cat("Error in ", family.what, " monitoring: ", failure->text));
}

// Channels of a guild only: a private channel's event has nothing to attribute.
bool in_guild(py::handle channel) { return is_instance(channel.attr("guild"), rt().Guild); }

}  // namespace

Task<void> on_guild_channel_create(py::object self, py::object channel) {
    if (!in_guild(channel)) co_return;
    co_await watch(self, channel.attr("guild"), kChannelCreate);
}

Task<void> on_guild_channel_delete(py::object self, py::object channel) {
    if (!in_guild(channel)) co_return;
    co_await watch(self, channel.attr("guild"), kChannelDelete);
}

Task<void> on_guild_role_create(py::object self, py::object role) {
    co_await watch(self, role.attr("guild"), kRoleCreate);
}

Task<void> on_guild_role_delete(py::object self, py::object role) {
    co_await watch(self, role.attr("guild"), kRoleDelete);
}

}  // namespace qm::detection
