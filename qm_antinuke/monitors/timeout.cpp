// Timeout monitor: one author timing out many members gets, from the threshold on, each
// further timeout lifted and is punished.
#include <optional>

#include "qm_antinuke/detection/change_history.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/monitors/common.hpp"
#include "qm_antinuke/monitors/monitors.hpp"

namespace qm::monitors {

namespace {

// Puts the timeout back to `until` (None lifts it) and reports it.
Task<void> put_back_timeout(py::object self, py::object guild, py::object author, py::object after, py::object until) {
    // A revert goes before any other request of the bot.
    RequestsFirst first;
    co_await py_await(after.attr("edit")(py::arg("timed_out_until") = until,
                                         py::arg("reason") = "AntiNuke: Reversing mass timeout attack"));
    py::list fields;
    fields.append(field("Target User", cat(after.attr("mention"), " (", id_of(after), ")"), true));
    fields.append(field("Action Taken", "Timeout removed and attacker will be punished.", false));
    co_await self_call::log_action(
        self, guild, cat(kFireball, "AntiNuke: Mass Timeout Attack Detected"),
        cat("User ", author.attr("mention"), " was detected making rapid timeout/mute actions and has been stopped."),
        color("red"), fields, author);
    log_info(cat("AntiNuke: Reversed timeout for user ", id_of(after), " in guild ", id_of(guild)));
}

Task<void> attribute_timeout(py::object self, py::object after, FieldChange change) {
    py::object guild = after.attr("guild");
    const double since = change.arrived - kEntryWindow;
    auto owned = co_await unauthorised_member_update(self, after, std::move(change));
    if (!owned) co_return;
    py::object author = owned->author;
    // Below the threshold the timeout stands: one moderator action is no attack.
    const bool crossed = co_await self_call::record_action(self, id_of(guild), id_of(author), "mass_timeout");
    if (!crossed) co_return;

    // What the member shows now decides. A timeout an authorised member (or the bot) set or
    // lifted since is theirs, also where only the log shows it yet: it stays as they left it, and
    // the author is punished all the same; so does one that nothing the bot can see explains. One
    // lifted since needs no lift.
    using detection::support::Setter;
    py::object live = after.attr("timed_out_until");
    detection::support::WatchedField watched = member_field(after, "communication_disabled_until");
    const Setter setter = co_await detection::support::live_setter(self, guild, std::move(watched), live, since);
    if (setter.by != Setter::By::run)
        log_info(cat("AntiNuke: Timeout of user ", id_of(after), " in guild ", id_of(guild), " was changed since",
                     changed_by(setter), "; left as it is"));
    // What goes back is the timeout before the author's run of changes: one someone else set
    // between his changes stands (his later change is put back to it), and so does none.
    py::object until = setter.by == Setter::By::run ? timeout_end(setter.before_run) : py::none();
    if (setter.by != Setter::By::run || setter.shown.is_none() ||
        same_field_value("communication_disabled_until", until, setter.shown)) {
        co_await self_call::apply_punishment(self, guild, author);
        co_return;
    }
    const std::string author_mention = str_of(author.attr("mention"));
    auto lifted = co_await attempt(put_back_timeout(self, guild, author, after, std::move(until)));
    if (refused(lifted)) {
        log_error("AntiNuke: Failed to remove timeout - insufficient permissions");
        py::list fields;
        fields.append(field("Critical Alert", "Bot lacks permissions to remove timeouts. Immediate action required!", false));
        co_await self_call::log_action(
            self, guild, "🚨 AntiNuke: Mass Timeout Attack - Cannot Reverse",
            cat("User ", author_mention, " is conducting a mass timeout attack but bot cannot reverse it!"),
            color("red"), fields, author);
    }
    co_await self_call::apply_punishment(self, guild, author);
}

}  // namespace

Task<void> handle_timeout_change(py::object self, py::object before, py::object after) {
    // Only a newly applied timeout: lifts (the monitor's own included) and changed ends pass.
    if (after.attr("timed_out_until").is_none() || !before.attr("timed_out_until").is_none()) co_return;
    // The member is live: what it shows may be a later update's already. The value this update
    // left is the one the next update found before it, once that is noted.
    FieldChange change{"communication_disabled_until", "timeout", py::none(), after.attr("timed_out_until"),
                       wall_time(), take_noted(self, before, "communication_disabled_until")};
    co_await sleep(1);
    co_await detection::support::guarded(self, id_of(after.attr("guild")), "timeout change",
                                         attribute_timeout(self, after, std::move(change)));
}

void add_timeout_methods(ClassBuilder& cog) {
    cog.def<&handle_timeout_change>("_handle_timeout_change", {{"before"}, {"after"}},
                  "Counts a newly applied timeout and lifts it once its author reaches the threshold.");
}

}  // namespace qm::monitors
