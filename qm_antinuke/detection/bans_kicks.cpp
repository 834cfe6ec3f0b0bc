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

// An entry made this long before the removal was seen cannot be its own: a member banned or
// kicked earlier, unbanned or back, and removed again has an older entry naming them too.
constexpr double kRemovalEntryWindow = 5.0;

// Counts the author of the event's entry; past a threshold the author is punished.
Task<void> count_removal(py::object self, py::object guild, support::Sought sought, const char* key) {
    auto owned = co_await support::own_entry(self, guild, std::move(sought), support::Judge::as_given);
    if (!owned) co_return;
    py::object actor = owned->author;
    const bool crossed = co_await self_call::record_action(self, id_of(guild), id_of(actor), key);
    if (crossed) co_await self_call::apply_punishment(self, guild, actor);
}

}  // namespace

// The newest ban entry that names the banned user; the monitor reads at once, so it may come
// late.
Task<void> on_member_ban(py::object self, py::object guild, py::object user) {
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    auto sought = support::Sought("ban", kRemovalEntryWindow).naming(id_of(user)).since(arrived).read_late();
    co_await support::guarded(self, guild_id, "ban", count_removal(self, guild, std::move(sought), "ban"));
}

// The fresh kick entry that names the member who left; a member who left of their own accord,
// or was banned, has none. Each removal of a burst finds its own entry.
Task<void> on_member_remove(py::object self, py::object member) {
    py::object guild = member.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    // The kick's audit-log entry may land a moment after the removal event.
    co_await sleep(1);
    // Its window counts from the read, a second after the removal.
    auto sought = support::Sought("kick", kRemovalEntryWindow).naming(id_of(member));
    co_await support::guarded(self, guild_id, "kick", count_removal(self, guild, std::move(sought), "kick"));
}

}  // namespace qm::detection
