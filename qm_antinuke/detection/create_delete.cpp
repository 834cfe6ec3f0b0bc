// The channel and role create/delete monitors: one family that attributes each change to
// the audit-log entry naming its channel or role, resolves its author to a member, and counts
// it.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/entry_search.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/detection/own_changes.hpp"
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
    support::OwnKind own;
    bool creation;
};

constexpr Family kChannelCreate{"channel_create", "channel create", support::OwnKind::channel_create, true};
constexpr Family kChannelDelete{"channel_delete", "channel delete", support::OwnKind::channel_delete, false};
constexpr Family kRoleCreate{"role_create", "role create", support::OwnKind::role_create, true};
constexpr Family kRoleDelete{"role_delete", "role delete", support::OwnKind::role_delete, false};

// A channel or role made this long before its id says it was made is not its creation's entry:
// Discord dates both, so the margin only covers their rounding.
constexpr double kBeforeMade = 2.0;
constexpr std::int64_t kDiscordEpochMs = 1420070400000;

// `target_id` is the channel or role the event is about. These monitors read at once, so the
// entry may come late. A channel or role is made and deleted once, so one entry names each,
// whenever its event comes: a creation's entry is no older than the id it made, and a deletion's,
// however late its event, no older than that id either.
Task<void> attribute(py::object self, py::object guild, std::int64_t target_id, Family family, double arrived) {
    const std::int64_t guild_id = id_of(guild);
    // What the bot made or deleted itself (a recovery, a restore) needs no read.
    const Own known = own_change(self, guild_id, family.own, target_id);
    if (known == Own::yes) co_return;
    if (known == Own::maybe) {
        const bool own = co_await made_by_bot(self, guild_id, family.own, target_id);
        if (own) co_return;
    }
    auto sought = support::Sought(family.key, support::kLateEventWindow)
                      .naming(target_id)
                      .since(arrived)
                      .looking_for(support::kEntryLanding);
    const double made = static_cast<double>((target_id >> 22) + kDiscordEpochMs) / 1000.0 - kBeforeMade;
    if (family.creation)
        sought.made_since(made);
    else
        sought.however_late(made);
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
