// Invite monitor: an invite made by someone in the middle of an attack, or one invite too
// many, is deleted; the worst authors are punished.
#include <optional>
#include <string>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/monitors/common.hpp"
#include "qm_antinuke/monitors/model/monitor_rules.hpp"
#include "qm_antinuke/monitors/monitors.hpp"

namespace qm::monitors {

namespace {

// A score of 5 to 7 costs the author the invite but not a punishment, unless the rate threshold
// was crossed as well; from 8 the score alone is enough for both. An author with a score of 0 who
// crosses the threshold also gets both.
constexpr long long kDeleteScore = 5;
constexpr long long kPunishScore = 8;

// The separator goes between items only and the prefix before each one: {"a", "b"} with "\n" and
// "• " gives "• a\n• b". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines, const std::string& sep, const std::string& prefix = "") {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += prefix + lines[i];
    }
    return out;
}

// The invite's entry records its code: of two members making invites at once, each invite is
// counted for the member who made it.
Task<void> attribute_invite(py::object self, py::object invite, double arrived) {
    py::object guild = invite.attr("guild");
    py::object code = invite.attr("code");
    auto sought = detection::support::Sought("invite_create", kEntryWindow)
                      .since(arrived)
                      .looking_for(kEntryWindow, 1.0)
                      .where([code](const detection::support::Entry& entry) { return entry.new_value("code").equal(code); });
    auto owned = co_await detection::support::own_entry(self, guild, std::move(sought),
                                                        detection::support::Judge::as_given);
    // Without an entry to name the author there is nobody to score or count, so the invite stands.
    if (!owned) co_return;
    py::object author = owned->author;

    const std::int64_t guild_id = id_of(guild), user_id = id_of(author);
    // Keeps its default when the guild or the author has no recent actions on record.
    model::InviteSuspicion suspicion;
    {
        // Scored before record_action is called for this invite, so the score rests on what was on
        // record beforehand. The references into the shared state stay inside this block, which
        // never suspends: other handlers may change recent_actions during the awaits that follow.
        const double now = wall_time();
        const core::CogState& st = core::state_of(self);
        if (const auto* g = st.recent_actions.find(guild_id))
            if (const auto* user = g->find(user_id)) suspicion = model::score_invite_author(*user, now);
    }
    // Called for an invite that ends up allowed too, so that a run of harmless-looking invites can
    // still reach the threshold.
    const bool threshold_reached = co_await self_call::record_action(self, guild_id, user_id, "invite_create");

    std::string reason;
    // The score is tested first, so when both conditions hold the reason names the suspicion. The
    // crossed threshold is not lost: it is tested again for the punishment at the end.
    if (suspicion.score >= kDeleteScore) {
        reason = cat("malicious user creating invites (suspicion score: ", suspicion.score, ")");
        log_warning(cat("AntiNuke: Deleting invite from malicious user ", user_id, " in guild ", guild_id, " - ",
                        joined(suspicion.activity, ", ")));
    } else if (threshold_reached) {
        reason = "mass invite creation threshold exceeded";
        log_warning(cat("AntiNuke: User ", user_id, " exceeded invite creation threshold in guild ", guild_id));
    } else {
        log_info(cat("AntiNuke: User ", user_id, " created invite in guild ", guild_id,
                     " - no malicious activity detected, allowing invite"));
        co_return;
    }

    const std::string author_mention = str_of(author.attr("mention"));
    // A coroutine cannot await inside a catch block, so the handler only notes what happened and
    // the refusal is reported after it.
    enum class Outcome { deleted, refused, gone } outcome = Outcome::deleted;
    // Undoing an attacker's change goes before any other request of the bot.
    RequestsFirst first;
    try {
        // The report follows the awaited deletion, so it is posted only once Discord has accepted
        // it.
        co_await py_await(invite.attr("delete")(py::arg("reason") = cat("AntiNuke: ", reason)));
        const bool malicious = suspicion.score >= kDeleteScore;
        py::object channel = invite.attr("channel");
        // A channel the bot has not cached arrives as a bare object with only an id.
        const std::string where = truthy(channel) && py::hasattr(channel, "mention")
                                      ? str_of(channel.attr("mention"))
                                      : "Unknown";
        py::list fields;
        fields.append(field("Invite Details", cat("Channel: ", where, "\nCode: ", invite.attr("code")), true));
        fields.append(field("Action Taken", cat("Invite deleted due to ", reason, "."), false));
        if (!suspicion.activity.empty())
            fields.append(field("Other Malicious Activity", joined(suspicion.activity, "\n", "• "), false));
        co_await self_call::log_action(
            self, guild,
            cat(kFireball, malicious ? "AntiNuke: Malicious Invite Deleted" : "AntiNuke: Mass Invite Creation Detected"),
            cat("User ", author_mention, " had their invite deleted due to suspicious behavior."),
            color(malicious ? "red" : "orange"), fields, author);
        log_info(cat("AntiNuke: Deleted suspicious invite ", invite.attr("code"), " from user ", user_id, " in guild ",
                     guild_id));
    } catch (...) {
        CaughtError e = caught();
        // An invite that no longer exists needs no report, but its author is still judged below.
        // Other errors are rethrown and end the handler before any punishment.
        if (e.is(rt().Forbidden))
            outcome = Outcome::refused;
        else if (e.is(rt().NotFound))
            outcome = Outcome::gone;
        else
            throw;
    }
    if (outcome == Outcome::refused) {
        log_error("AntiNuke: Failed to delete invite - insufficient permissions");
        py::list fields;
        fields.append(field("Critical Alert", "Bot lacks permissions to delete invites. Immediate action required!", false));
        co_await self_call::log_action(
            self, guild, "🚨 AntiNuke: Suspicious Invite Creation - Cannot Delete",
            cat("User ", author_mention, " is creating suspicious invites but bot cannot delete them!"), color("red"),
            fields, author);
    }
    // Reached whether the invite was deleted, refused or already gone: failing to delete it does
    // not spare the author.
    if (threshold_reached || suspicion.score >= kPunishScore)
        co_await self_call::apply_punishment(self, guild, author);
}

}  // namespace

Task<void> on_invite_create(py::object self, py::object invite) {
    // Read before the pause below, so the entry search is timed from the event's arrival and not
    // from a second later.
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(invite.attr("guild"));
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    // Discord may write the audit-log entry slightly after it sends the event, so the search
    // starts after a short wait.
    co_await sleep(1);
    co_await detection::support::guarded(self, guild_id, "invite creation", attribute_invite(self, invite, arrived));
}

}  // namespace qm::monitors
