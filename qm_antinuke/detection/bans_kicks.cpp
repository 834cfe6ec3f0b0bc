// Ban and kick monitors: who removed members from the guild, counted per actor.
//
// The audit-log user goes to the authorisation test and the punishment as discord.py gives
// it: an actor the library only knows as a plain user is never exempt.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

// A kick entry older than this cannot be the removal just seen.
constexpr double kKickEntryWindow = 5.0;

// Counts the actor of the ban entry that names the banned user.
Task<void> attribute_ban(py::object self, py::object guild, std::int64_t user_id) {
    const std::int64_t guild_id = id_of(guild);
    py::object entry = co_await support::entry_naming(guild, "ban", user_id);
    if (entry.is_none()) co_return;
    py::object actor = entry.attr("user");
    const Counted counted = co_await count_author(self, guild_id, actor, "ban");
    if (counted == Counted::crossed) co_await self_call::apply_punishment(self, guild, actor);
}

// Finds the fresh kick entry that names the member who left; a member who left of their own
// accord, or was banned, has none. Each removal of a burst finds its own entry, however many
// kicks came after it.
Task<void> attribute_kick(py::object self, py::object guild, std::int64_t member_id) {
    const std::int64_t guild_id = id_of(guild);
    py::object entry = co_await support::recent_entry_naming(guild, "kick", member_id, kKickEntryWindow);
    if (entry.is_none()) co_return;
    py::object actor = entry.attr("user");
    const Counted counted = co_await count_author(self, guild_id, actor, "kick");
    if (counted == Counted::crossed) co_await self_call::apply_punishment(self, guild, actor);
}

}  // namespace

Task<void> on_member_ban(py::object self, py::object guild, py::object user) {
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    co_await support::guarded(guild_id, "ban", attribute_ban(self, guild, id_of(user)));
}

Task<void> on_member_remove(py::object self, py::object member) {
    py::object guild = member.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    // The kick's audit-log entry may land a moment after the removal event.
    co_await sleep(1);
    co_await support::guarded(guild_id, "kick", attribute_kick(self, guild, id_of(member)));
}

}  // namespace qm::detection
