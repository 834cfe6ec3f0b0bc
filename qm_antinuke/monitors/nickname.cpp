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

// Puts back the nickname the member had before the author's quick changes of it, unless the
// member is held, or the nickname changed since the author's change: the member now holds
// another value than the one he set (whoever set it: the author's own later change is undone by
// its own event, anyone else's stands), or the bot or an authorised member set it since. Every
// attempt, whatever its outcome, leaves a hold on the member. A nickname already back at that
// value needs no edit; when the author's own later change put it back (a removal and a reset),
// the author is punished all the same.
Task<Revert> revert_nickname(py::object self, py::object original_nick, py::object after, py::object author,
                             const detection::support::Entry& entry) {
    if (!differ(after.attr("nick"), original_nick)) {
        const bool theirs = last_set_by_author(self, after, entry, "nick");
        co_return theirs ? Revert::undone_by_author : Revert::skipped;
    }
    py::object guild = after.attr("guild");
    // The log read when the entry was found may be older than a change the member shows now.
    const bool moved = changed_since_live(entry, "nick", after.attr("nick"));
    if (moved) co_await read_again(self, guild);
    if (co_await superseded(self, after, entry, "nick")) {
        log_info(cat("AntiNuke: Nickname of user ", id_of(after), " in guild ", id_of(guild),
                     " was changed since by an authorised member or the bot; left as it is"));
        co_return Revert::superseded;
    }
    if (moved) {
        log_info(cat("AntiNuke: Nickname of user ", id_of(after), " in guild ", id_of(guild),
                     " was changed since; left as it is"));
        co_return Revert::superseded;
    }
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

    // The nickname before the author's own run of quick changes: a removal and a reset of an
    // authorised member's nickname ends with theirs, and a nickname anyone else set before the
    // author's first change (the member's own, a moderator's) is what is put back.
    std::function<bool(py::handle, py::handle)> same = [](py::handle recorded, py::handle held) {
        return same_field_value("nick", recorded, held);
    };
    py::object original_nick = co_await detection::support::value_before_changes(
        self, guild, "member_update", owned->entry, "nick", since, detection::support::Judge::as_given, std::move(same),
        owned->entry.user_id);

    const Revert reverted = co_await revert_nickname(self, original_nick, after, author, owned->entry);
    if (reverted == Revert::skipped) co_return;
    co_await self_call::apply_punishment(self, guild, author);
}

}  // namespace

Task<void> handle_nickname_change(py::object self, py::object before, py::object after) {
    // The member is live: its nickname is read as this update left it.
    FieldChange change{"nick", "nick", before.attr("nick"), after.attr("nick"), wall_time()};
    co_await sleep(1);
    co_await detection::support::guarded(self, id_of(after.attr("guild")), "nickname change",
                                         attribute_nickname(self, after, std::move(change)));
}

Task<void> on_member_update(py::object self, py::object before, py::object after) {
    if (!self_call::get_guild_config(self, id_of(after.attr("guild")))->enabled_on()) co_return;
    if (differ(before.attr("nick"), after.attr("nick"))) co_await self_call::handle_nickname_change(self, before, after);
    if (differ(before.attr("timed_out_until"), after.attr("timed_out_until")))
        co_await self_call::handle_timeout_change(self, before, after);
}

void add_nickname_methods(ClassBuilder& cog) {
    cog.def<&handle_nickname_change>("_handle_nickname_change", {{"before"}, {"after"}},
                  "Counts an unauthorised nickname change and puts the nickname back past the threshold.");
}

}  // namespace qm::monitors
