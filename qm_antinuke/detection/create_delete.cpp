// The channel and role create/delete monitors: one family that attributes each change to
// the audit-log entry naming its channel or role, resolves its author to a member, and counts
// it.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"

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

// A channel or role is made or deleted once, so one entry names it; the window only bounds how
// far back a search reads for an entry that is missing.
constexpr double kEntryWindow = 30.0;

// `target_id` is the channel or role the event is about. These monitors read at once, so the
// entry may come a moment late.
Task<void> attribute(py::object self, py::object guild, std::int64_t target_id, Family family, double arrived) {
    const std::int64_t guild_id = id_of(guild);
    auto sought = support::Sought(family.key, kEntryWindow).naming(target_id).since(arrived).read_late();
    auto owned = co_await support::own_entry(self, guild, std::move(sought), support::Judge::as_member);
    if (!owned) co_return;
    py::object member = owned->author;
    const std::int64_t user_id = id_of(owned->entry.author);
    const bool crossed = co_await self_call::record_action(self, guild_id, user_id, family.key);
    if (!crossed) co_return;
    if (member.is_none()) {
        log_warning(cat("AntiNuke: Could not resolve audit log user to Member for ", family.key,
                        "; skipping punishment"));
        // An author who left at once is still dealt with by id, and the damage repaired: the
        // executor finds whether they are still in the guild.
        co_await self_call::apply_punishment(self, guild, owned->entry.author);
    } else {
        co_await self_call::apply_punishment(self, guild, member);
    }
}

Task<void> watch(py::object self, py::object guild, std::int64_t target_id, Family family) {
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    co_await support::guarded(self, guild_id, family.what, attribute(self, guild, target_id, family, arrived));
}

// Channels of a guild only: a private channel's event has nothing to attribute.
bool in_guild(py::handle channel) { return is_instance(channel.attr("guild"), rt().Guild); }

}  // namespace

Task<void> on_guild_channel_create(py::object self, py::object channel) {
    if (!in_guild(channel)) co_return;
    co_await watch(self, channel.attr("guild"), id_of(channel), kChannelCreate);
}

Task<void> on_guild_channel_delete(py::object self, py::object channel) {
    if (!in_guild(channel)) co_return;
    co_await watch(self, channel.attr("guild"), id_of(channel), kChannelDelete);
}

Task<void> on_guild_role_create(py::object self, py::object role) {
    co_await watch(self, role.attr("guild"), id_of(role), kRoleCreate);
}

Task<void> on_guild_role_delete(py::object self, py::object role) {
    co_await watch(self, role.attr("guild"), id_of(role), kRoleDelete);
}

}  // namespace qm::detection
