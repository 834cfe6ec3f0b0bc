// Ban and kick monitors: who removed members from the guild, counted per actor.
//
// The audit-log user goes to the authorisation test and the punishment as discord.py gives
// it: an actor the library only knows as a plain user is never exempt.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/audit_release.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/entry_search.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/detection/own_changes.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"


namespace qm::detection {

namespace {

// The kick's entry is taken only while younger than this at the read: a member kicked before,
// back since and leaving now has an older entry naming them too.
constexpr double kKickEntryWindow = 5.0;
constexpr double kJoinMargin = 2.0;

// Counts the author of the event's entry; past a threshold the author is punished.
Task<void> count_removal(py::object self, py::object guild, support::Sought sought, const char* key) {
    auto owned = co_await support::own_entry(self, guild, std::move(sought), support::Judge::as_given);
    if (!owned) co_return;
    py::object actor = owned->author;
    const bool crossed = co_await self_call::record_action(self, id_of(guild), id_of(actor), key);
    if (crossed) co_await self_call::apply_punishment(self, guild, actor);
}

// A member is banned after joining: their ban's entry is no older than their `joined_at`, less a
// margin for the rounding of the two dates. Nothing (the log's beginning) for a user the event
// gives who was no member the bot held.
std::optional<double> joined(py::handle user) {
    py::object at = py::getattr(user, "joined_at", py::none());
    if (at.is_none()) return std::nullopt;
    return at.attr("timestamp")().cast<double>() - kJoinMargin;
}

Task<void> count_ban(py::object self, py::object guild, std::int64_t user_id, support::BanEventRef event,
                     std::optional<double> since_join, double arrived) {
    // The bot's own ban (a punishment) needs no read.
    const Own known = own_change(self, id_of(guild), support::OwnKind::ban, user_id);
    if (known == Own::yes) co_return;
    if (known == Own::maybe) {
        const bool own = co_await made_by_bot(self, id_of(guild), support::OwnKind::ban, user_id);
        if (own) co_return;
    }
    // The ban entry that the user's history pairs with this event, however late it came; for a
    // ban replayed from before what the history spans, one older than a member's join was before it.
    auto sought = support::Sought("ban", support::kLateEventWindow)
                      .naming(user_id)
                      .since(arrived)
                      .looking_for(support::kEntryLanding)
                      .as_ban_event(event)
                      .however_late(since_join.value_or(0));
    co_await count_removal(self, guild, std::move(sought), "ban");
}

Task<void> count_kick(py::object self, py::object guild, std::int64_t member_id, double arrived) {
    const Own known = own_change(self, id_of(guild), support::OwnKind::kick, member_id);
    if (known == Own::yes) co_return;
    if (known == Own::maybe) {
        const bool own = co_await made_by_bot(self, id_of(guild), support::OwnKind::kick, member_id);
        if (own) co_return;
    }
    // Its window counts from the read, a second after the removal; a member who left of their own
    // accord has no entry, and is looked for only while one could still be fresh. A member whose
    // ban the gateway reported (it comes with the removal) was not kicked: one look is enough.
    const bool banned = support::ban_seen(self, id_of(guild), member_id);
    auto sought = support::Sought("kick", kKickEntryWindow)
                      .naming(member_id)
                      .since(arrived)
                      .made_since(wall_time() - kKickEntryWindow)
                      .looking_for(banned ? 0.0 : kKickEntryWindow, 1.0);
    co_await count_removal(self, guild, std::move(sought), "kick");
}

}  // namespace

// The ban monitor reads at once; the entry may come late.
Task<void> on_member_ban(py::object self, py::object guild, py::object user) {
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t user_id = id_of(user);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) {
        support::lose_ban_history(self, guild_id, user_id);
        co_return;
    }
    const support::BanEventRef event = support::note_ban(self, guild_id, user_id);
    co_await support::guarded(self, guild_id, "ban", count_ban(self, guild, user_id, event, joined(user), arrived));
}

// An unban is not counted, but it is a change of its user's history: the gateway's order of their
// bans and unbans says which ban entry is whose, and whose ban the guild holds now.
Task<void> on_member_unban(py::object self, py::object guild, py::object user) {
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t user_id = id_of(user);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) {
        support::lose_ban_history(self, guild_id, user_id);
        co_return;
    }
    support::note_unban(self, guild_id, user_id);
}

// The fresh kick entry that names the member who left; a member who left of their own accord,
// or was banned, has none. Each removal of a burst finds its own entry.
Task<void> on_member_remove(py::object self, py::object member) {
    const double arrived = wall_time();
    py::object guild = member.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    // The kick's audit-log entry may land a moment after the removal event.
    co_await sleep(1);
    co_await support::guarded(self, guild_id, "kick", count_kick(self, guild, id_of(member), arrived));
}

}  // namespace qm::detection
