// Member-update dispatch and the nickname monitor: repeated unauthorised nickname changes
// are put back, through a per-member throttle that holds after every attempt and backs off
// while Discord keeps failing the edit.
#include <optional>
#include <string>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/change_history.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/monitors/common.hpp"
#include "qm_antinuke/monitors/model/monitor_rules.hpp"
#include "qm_antinuke/monitors/monitors.hpp"

namespace qm::monitors {

namespace {

std::optional<double> stored(const model::IdMap<model::IdMap<double>>& map, std::int64_t guild_id,
                             std::int64_t member_id) {
    const auto* g = map.find(guild_id);
    if (!g) return std::nullopt;
    const auto* v = g->find(member_id);
    if (!v) return std::nullopt;
    return *v;
}

enum class Revert { skipped, superseded, undone_by_author, attempted };

using detection::support::Setter;

// Puts back the nickname the member had before the author's own run of quick changes, unless the
// member is held, or what the member shows now is not the author's: anyone else's change since
// stands (the bot's or an authorised member's too, also one the gateway has not delivered yet),
// and a line says so. Where his run ended where it began (a removal and a reset), nothing needs an
// edit and he is punished all the same. Every attempt, whatever its outcome, leaves a hold on the
// member.
Task<Revert> revert_nickname(py::object self, py::object after, py::object author,
                             std::optional<std::int64_t> author_id, double since) {
    // A revert goes before any other request of the bot.
    RequestsFirst first;
    py::object guild = after.attr("guild");
    py::object live = after.attr("nick");
    detection::support::WatchedField watched = member_field(after, "nick");
    const Setter setter = co_await detection::support::live_setter(self, guild, std::move(watched), live, since, author_id);
    if (setter.by != Setter::By::run) {
        log_info(cat("AntiNuke: Nickname of user ", id_of(after), " in guild ", id_of(guild), " was changed since",
                     changed_by(setter), "; left as it is"));
        co_return Revert::superseded;
    }
    py::object original_nick = setter.before_run;
    if (same_field_value("nick", original_nick, setter.shown)) co_return Revert::undone_by_author;
    core::CogState& st = core::state_of(self);
    const std::int64_t gid = id_of(guild), member_id = id_of(after);
    const double now = loop_time();
    if (now < stored(st.nick_revert_cooldowns, gid, member_id).value_or(0.0)) co_return Revert::skipped;

    enum class Outcome { done, refused, http_error } outcome = Outcome::done;
    std::optional<double> retry_after;
    auto edited = co_await attempt(py_await(after.attr("edit")(
        py::arg("nick") = original_nick, py::arg("reason") = "AntiNuke: Reverting mass nickname changes")));
    if (!edited) {
        const CaughtError& e = edited.error();
        if (e.is(rt().Forbidden)) {
            outcome = Outcome::refused;
        } else if (e.is(rt().HTTPException)) {
            outcome = Outcome::http_error;
            py::object value = e.py->value();
            py::object delay = py::getattr(value, "retry_after", py::none());
            // A delay that is no number is an error of the run, like any other.
            if (!delay.is_none()) retry_after = py::float_(delay).cast<double>();
        } else {
            e.rethrow();
        }
    }

    switch (outcome) {
        case Outcome::done: {
            st.nick_revert_backoff[gid][member_id] =
                model::nick_backoff_after_success(stored(st.nick_revert_backoff, gid, member_id));
            st.nick_revert_cooldowns[gid][member_id] = now + model::kNickHoldAfterSuccess;
            py::list fields;
            fields.append(field("Target User", cat(after.attr("mention"), " (", member_id, ")"), true));
            fields.append(field("Action Taken", "Nickname reverted and user will be punished for mass changes.", false));
            co_await self_call::log_action(
                self, guild, cat(kFireball, "AntiNuke: Mass Nickname Changes Detected"),
                cat("User ", author.attr("mention"), " was detected making rapid nickname changes and has been stopped."),
                color("orange"), fields, author);
            log_info(cat("AntiNuke: Reverted nickname change for user ", member_id, " in guild ", gid));
            break;
        }
        case Outcome::refused:
            log_error("AntiNuke: Failed to revert nickname change - insufficient permissions");
            st.nick_revert_cooldowns[gid][member_id] = loop_time() + model::kNickHoldAfterRefusal;
            break;
        case Outcome::http_error: {
            const double at = loop_time();
            const auto hold = model::nick_hold_after_http_error(stored(st.nick_revert_backoff, gid, member_id), retry_after);
            st.nick_revert_backoff[gid][member_id] = hold.new_backoff;
            st.nick_revert_cooldowns[gid][member_id] = at + hold.delay;
            log_warning(cat("AntiNuke: nickname revert HTTP error for ", member_id, "; backing off ",
                            model::one_decimal(hold.delay), "s"));
            break;
        }
    }
    co_return Revert::attempted;
}

Task<void> attribute_nickname(py::object self, py::object after, FieldChange change) {
    py::object guild = after.attr("guild");
    const double since = change.arrived - kEntryWindow;
    auto owned = co_await unauthorised_member_update(self, after, std::move(change));
    if (!owned) co_return;
    py::object author = owned->author;
    const bool crossed = co_await self_call::record_action(self, id_of(guild), id_of(author), "nickname_change");
    if (!crossed) co_return;

    // What is put back is the nickname before the author's own run of quick changes: a nickname
    // anyone else set before his first change (the member's own, a moderator's) stands.
    const Revert reverted = co_await revert_nickname(self, after, author, owned->entry.user_id, since);
    if (reverted == Revert::skipped) co_return;
    co_await self_call::apply_punishment(self, guild, author);
}

}  // namespace

Task<void> handle_nickname_change(py::object self, py::object before, py::object after) {
    // The member is live: what it shows may be a later update's already. The value this update
    // left is the one the next update found before it, once that is noted.
    FieldChange change{"nick", "nick", before.attr("nick"), after.attr("nick"), wall_time(),
                       take_noted(self, before, "nick")};
    co_await sleep(1);
    co_await detection::support::guarded(self, id_of(after.attr("guild")), "nickname change",
                                         attribute_nickname(self, after, std::move(change)));
}

Task<void> on_member_update(py::object self, py::object before, py::object after) {
    const std::int64_t guild_id = id_of(after.attr("guild"));
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    py::object nick_before = before.attr("nick"), nick_after = after.attr("nick");
    py::object timeout_before = before.attr("timed_out_until"), timeout_after = after.attr("timed_out_until");
    const bool nick_changed = differ(nick_before, nick_after);
    const bool timeout_changed = differ(timeout_before, timeout_after);
    // Noted as the gateway delivered them, lifts included: the order of the changes, which the
    // ids of their entries may not give.
    const std::int64_t member_id = id_of(after);
    const std::uint64_t nick_no = detection::support::note_change(self, guild_id, member_id, "nick",
                                                                  std::move(nick_before), std::move(nick_after), nick_changed);
    const std::uint64_t timeout_no =
        detection::support::note_change(self, guild_id, member_id, "communication_disabled_until",
                                        std::move(timeout_before), std::move(timeout_after), timeout_changed);
    // Handed over with the numbers of its changes: each handler takes its own before it waits.
    if (nick_changed) {
        core::state_of(self).noted_update = {before, nick_no, 0};
        co_await self_call::handle_nickname_change(self, before, after);
    }
    if (timeout_changed) {
        core::state_of(self).noted_update = {before, 0, timeout_no};
        co_await self_call::handle_timeout_change(self, before, after);
    }
}

void add_nickname_methods(ClassBuilder& cog) {
    cog.def<&handle_nickname_change>("_handle_nickname_change", {{"before"}, {"after"}},
                  "Counts an unauthorised nickname change and puts the nickname back past the threshold.");
}

}  // namespace qm::monitors
