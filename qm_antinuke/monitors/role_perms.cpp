// Role permission monitor: a role edit that newly grants administrator-level permissions or
// mention-everyone is cleared again at once; repeat offenders are punished. Any other
// permission change is only counted.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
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

using Names = std::vector<std::string>;

const Names kAdminPermissions = {"administrator", "manage_guild",  "manage_roles",   "manage_channels",
                           "ban_members",   "kick_members",  "manage_webhooks"};
const Names kCriticalPermissions = {"mention_everyone"};

const std::string kWarningTitle = cat(emoji::kWarning, " AntiNuke: Admin Privilege Grant Detected");
constexpr const char* kCannotRevertAlert = "Bot lacks permissions to revert changes. Immediate action required!";

// The watched flags that the edit switched on, in the list's order.
Names newly_granted(const Names& watched, py::handle before, py::handle after) {
    Names out;
    for (const auto& name : watched)
        if (!py::getattr(before, name.c_str()).cast<bool>() && py::getattr(after, name.c_str()).cast<bool>())
            out.push_back(name);
    return out;
}

// The role's new permission set without the flags being taken back; every other change of
// the same edit stays.
py::object without(py::handle perms, const Names& names) {
    py::object safe = rt().Permissions(perms.attr("value"));
    for (const auto& name : names) py::setattr(safe, name.c_str(), py::bool_(false));
    return safe;
}

struct Edit {
    py::object self, role, guild, member;
    std::int64_t author_id;
    detection::support::Entry entry;  // the edit's own audit-log entry
    std::uint64_t change;             // the edit as the gateway reported it (its number)
    double since;                     // the changes reported since then are walked back
    // The role's permission set as the guild answered when asked (None until then): the cache
    // may lag behind the log, and a revert then clears the flags from what the guild shows.
    std::shared_ptr<py::object> asked = std::make_shared<py::object>(py::none());
};

// Whether the permission set `value` (a number, or the text an entry records) holds the flag.
bool holds(py::handle value, const std::string& name) {
    const auto bits = detection::support::as_int(value);
    return bits && py::getattr(rt().Permissions(py::int_(*bits)), name.c_str()).cast<bool>();
}

// The role's permission set as the guild shows it now, asked of Discord once for the edit.
Task<py::object> read_role_permissions(py::object guild, std::int64_t role_id, std::shared_ptr<py::object> asked) {
    if (!asked->is_none()) co_return *asked;
    py::object role = co_await py_await(guild.attr("fetch_role")(py_id(role_id)));
    *asked = role.attr("permissions").attr("value");
    co_return *asked;
}

// The role's permissions as their changes were reported and their entries record them, and as the
// guild shows them when asked.
detection::support::WatchedField role_field(const Edit& e) {
    const std::int64_t role_id = id_of(e.role);
    return {"role_update", "permissions", role_id, kEntryWindow,
            [](py::handle a, py::handle b) { return detection::support::as_int(a) == detection::support::as_int(b); },
            detection::support::Judge::as_member,
            [guild = e.guild, role_id, asked = e.asked] { return read_role_permissions(guild, role_id, asked); }};
}

// The role's permission set as a revert starts from: what the guild answered where it was asked,
// else the cache.
py::object permissions_now(const Edit& e) {
    return e.asked->is_none() ? py::object(e.role.attr("permissions")) : rt().Permissions(*e.asked);
}

// The flags of `added` that are still this edit's: the role shows them now, and the last change
// that switched each one is this edit. A flag the bot or an authorised member switched since is
// theirs (an owner who revoked the grant and then made it herself keeps hers, also where only the
// log shows it yet), one cleared since needs no clearing, and one a later edit granted again is
// that edit's to clear.
Task<Names> still_granted(const Edit& e, const Names& added) {
    using detection::support::ReportedChange;
    using detection::support::Setter;
    Names standing, theirs;
    py::object live = e.role.attr("permissions").attr("value");
    for (const auto& name : added) {
        if (!holds(live, name)) continue;
        std::function<bool(const ReportedChange&)> switched = [name](const ReportedChange& change) {
            return holds(change.before, name) != holds(change.after, name);
        };
        detection::support::WatchedField watched = role_field(e);
        const Setter setter = co_await detection::support::live_setter(e.self, e.guild, std::move(watched), live, e.since,
                                                                       std::nullopt, std::move(switched));
        if (setter.by == Setter::By::run && setter.change == e.change)
            standing.push_back(name);
        else if (setter.by == Setter::By::exempt)
            theirs.push_back(name);
    }
    if (!theirs.empty())
        log_info(cat("AntiNuke: Permissions granted to role ", e.role.attr("name"), " by ", e.author_id,
                     " were changed since by an authorised member or the bot; left as they are: ",
                     model::quoted_name_list(theirs)));
    co_return standing;
}

Task<void> post(Edit e, std::string title, std::string description, const char* colour, py::object fields) {
    co_await self_call::log_action(e.self, e.guild, std::move(title), std::move(description), color(colour),
                                   std::move(fields), e.member);
}

// What a revert posts once the flags are cleared: the log channel's report (none when the
// title is empty), then the log line (none when empty).
struct Report {
    std::string title, description;
    const char* colour = nullptr;
    py::object fields;
    std::string logged;
};

// Clears `names` from the role and posts `report`. A refusal by Discord, like any other
// ordinary error on the way, is the Attempt's error.
Task<void> revert(Edit e, Names names, std::string reason, Report report) {
    // A revert goes before any other request of the bot.
    RequestsFirst first;
    co_await py_await(e.role.attr("edit")(py::arg("permissions") = without(permissions_now(e), names),
                                          py::arg("reason") = reason));
    if (!report.title.empty())
        co_await post(e, std::move(report.title), std::move(report.description), report.colour, std::move(report.fields));
    if (!report.logged.empty()) log_info(report.logged);
}

// The names a grant's texts show, read once the grant is seen, which the warning line records.
struct GrantNames {
    std::string role_name, author, role_mention;
};
GrantNames log_grant(const Edit& e, const char* kind, const Names& added) {
    GrantNames names{str_of(e.role.attr("name")), str_of(e.member.attr("mention")), str_of(e.role.attr("mention"))};
    log_warning(cat("AntiNuke: ", kind, " permissions added to role ", names.role_name, " by ", e.author_id, ": ",
                    model::quoted_name_list(added)));
    return names;
}

// What a revert that Discord refused raises instead of its report: the grant stands, so the log
// line and the log channel's alert say so at once. The alert lists the flags under
// `granted_field`.
struct Alert {
    std::string logged;
    const char* granted_field;
    std::string title, description;
};

// Clears `names` and posts `report`, or raises `alert` when Discord refuses; answers whether
// it refused.
Task<bool> revert_or_alert(Edit e, Names names, std::string reason, Report report, Alert alert) {
    auto reverted = co_await attempt(revert(e, names, std::move(reason), std::move(report)));
    if (!refused(reverted)) co_return false;
    log_error(alert.logged);
    py::list fields;
    fields.append(field(alert.granted_field, model::permission_lines(names), false));
    fields.append(field("Critical Alert", kCannotRevertAlert, false));
    co_await post(e, std::move(alert.title), std::move(alert.description), "red", fields);
    co_return true;
}

Task<void> admin_grant(Edit e, Names granted) {
    const auto [role_name, author, role_mention] = log_grant(e, "Admin", granted);
    // Counted before anything is cleared, so a grant that cannot be undone still counts.
    const bool flagged = co_await self_call::record_action(e.self, id_of(e.guild), e.author_id, "admin_grant");
    const Names added = co_await still_granted(e, granted);
    if (added.empty()) {
        if (flagged) co_await self_call::apply_punishment(e.self, e.guild, e.member);
        co_return;
    }

    if (flagged) {
        py::list fields;
        fields.append(field("Target Role", cat(role_mention, " (", id_of(e.role), ")"), true));
        fields.append(field("Permissions Reverted", model::permission_lines(added), false));
        fields.append(field("Action Taken", "Admin permissions automatically removed. User will be punished.", false));
        Report report{cat(kFireball, "AntiNuke: Mass Admin Grant Attack Stopped"),
                      cat("User ", author, " was detected granting admin privileges rapidly and has been stopped."),
                      "red", fields, cat("AntiNuke: Successfully reverted admin privilege grant for role ", role_name)};
        Alert alert{cat("AntiNuke: Failed to revert admin privileges for role ", role_name, " - insufficient permissions"),
                    "Permissions Granted", "🚨 AntiNuke: Critical Admin Privilege Grant",
                    cat("User ", author, " granted admin privileges to role ", role_mention, " and bot cannot revert them!")};
        co_await revert_or_alert(e, added, "AntiNuke: Reverting mass admin privilege grant attack", std::move(report),
                                 std::move(alert));
        co_await self_call::apply_punishment(e.self, e.guild, e.member);
        co_return;
    }

    py::list fields;
    fields.append(field("Permissions Reverted", model::permission_lines(added), false));
    fields.append(field("Action Taken", "Permissions reverted. Further attempts will result in punishment.", false));
    Report report{kWarningTitle,
                  cat("User ", author, " granted admin privileges and they have been reverted. This is a warning."),
                  "gold", fields, ""};
    auto reverted =
        co_await attempt(revert(e, added, "AntiNuke: Reverting admin privilege grant (first warning)", std::move(report)));
    if (refused(reverted))
        co_await post(e, kWarningTitle, cat("User ", author, " granted admin privileges but bot cannot revert them."),
                      "gold", py::none());
}

// A grant by an author who is not a member of the guild: cleared at once, with no count,
// report or punishment, as there is no member to attribute them to.
Task<void> non_member_admin_grant(Edit e, Names granted) {
    const std::string role_name = str_of(e.role.attr("name"));
    const Names added = co_await still_granted(e, granted);
    if (added.empty()) co_return;
    Report nothing;
    auto reverted =
        co_await attempt(revert(e, added, "AntiNuke: Reverting admin privilege grant by a non-member", std::move(nothing)));
    if (refused(reverted)) {
        log_error(cat("AntiNuke: Failed to revert admin privileges for role ", role_name, " - insufficient permissions"));
        co_return;
    }
    log_warning(cat("AntiNuke: Reverted administrator grant on role ", role_name, " (", id_of(e.role), ") by user ",
                    e.author_id, ", who is not a member of guild ", id_of(e.guild)));
}

Task<void> dangerous_grant(Edit e, Names granted) {
    const auto [role_name, author, role_mention] = log_grant(e, "Dangerous", granted);
    const Names added = co_await still_granted(e, granted);
    py::list fields;
    fields.append(field("Permissions Reverted", model::permission_lines(added), false));
    fields.append(field("Action Taken",
                        "Permissions automatically removed. User will be punished if they continue attempting "
                        "permission escalation.",
                        false));
    Report report{cat(kFireball, "AntiNuke: Dangerous Permissions Reverted"),
                  cat("Automatically reverted dangerous permissions added to role ", role_mention, " by ", author),
                  "orange", fields, cat("AntiNuke: Successfully reverted dangerous permissions for role ", role_name)};
    Alert alert{cat("AntiNuke: Failed to revert permissions for role ", role_name, " - insufficient permissions"),
                "Permissions Added", "🚨 AntiNuke: Critical Permission Escalation",
                cat("User ", author, " added dangerous permissions to role ", role_mention, " and bot cannot revert them!")};
    // Nothing to clear when the grant was changed again since: then only counted.
    bool refused_revert = false;
    if (!added.empty())
        refused_revert = co_await revert_or_alert(e, added, "AntiNuke: Automatically reverting dangerous permission escalation",
                                                  std::move(report), std::move(alert));
    if (refused_revert) {
        // A grant that stays in place is an attack in progress: no count, straight to punishment.
        co_await self_call::apply_punishment(e.self, e.guild, e.member);
        co_return;
    }
    const bool crossed = co_await self_call::record_action(e.self, id_of(e.guild), e.author_id, "dangerous_permissions");
    if (crossed) {
        co_await post(e, "🚨 AntiNuke: Repeated Permission Escalation Attempts",
                      cat("User ", author, " has repeatedly attempted to escalate permissions. Taking action."), "red",
                      py::none());
        co_await self_call::apply_punishment(e.self, e.guild, e.member);
    }
}

// The edit's entry names the role and records the permission set the edit replaced (the
// `before` of the event is a copy taken when it came; the role itself is live, and a later edit
// changes it too): of edits to several roles back to back, each finds its own, and the bot's own
// revert of an earlier one is passed over. What the edit granted is read from its entry.
Task<void> attribute_role_edit(py::object self, py::object after, py::object before_perms, double arrived,
                               std::uint64_t reported) {
    py::object guild = after.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t set_before = before_perms.attr("value").cast<std::int64_t>();
    auto sought = detection::support::Sought("role_update", kEntryWindow)
                      .naming(id_of(after))
                      .since(arrived)
                      .where([self, guild_id, reported, set_before](const detection::support::Entry& entry) {
                          auto change = entry.change("permissions");
                          if (!change || detection::support::as_int(change->first) != set_before) return false;
                          // And records the set the edit made, as the reports since show it (what
                          // the listener read of the live role may be a later edit's): of the raider's
                          // grant and the owner's own grant made from the same set, each is its own.
                          py::object edited = detection::support::reported_after(self, guild_id, reported);
                          return !edited || detection::support::as_int(change->second) == detection::support::as_int(edited);
                      })
                      .looking_for(kEntryWindow, 1.0)
                      .oldest_first();
    auto owned = co_await detection::support::own_entry(self, guild, std::move(sought),
                                                        detection::support::Judge::as_member);
    if (!owned) co_return;
    const auto set_after = detection::support::as_int(owned->entry.new_value("permissions"));
    if (!set_after) co_return;
    py::object after_perms = rt().Permissions(py::int_(*set_after));
    py::object member = owned->author;
    const std::int64_t author_id = id_of(owned->entry.author);
    if (member.is_none()) {
        // Nobody to count or punish, but an administrator grant left standing is the danger.
        Names added = newly_granted(kAdminPermissions, before_perms, after_perms);
        if (added.empty() || detection::is_authorized_id(self, guild, author_id)) co_return;
        Edit e{self, after, guild, py::none(), author_id, owned->entry, reported, arrived - kEntryWindow};
        co_await non_member_admin_grant(std::move(e), std::move(added));
        co_return;
    }

    Edit e{self, after, guild, member, author_id, owned->entry, reported, arrived - kEntryWindow};
    if (Names added = newly_granted(kAdminPermissions, before_perms, after_perms); !added.empty()) {
        co_await admin_grant(e, std::move(added));
        co_return;
    }
    if (Names added = newly_granted(kCriticalPermissions, before_perms, after_perms); !added.empty()) {
        co_await dangerous_grant(e, std::move(added));
        co_return;
    }
    const bool crossed = co_await self_call::record_action(self, id_of(guild), author_id, "permissions_update");
    if (crossed) co_await self_call::apply_punishment(self, guild, member);
}

}  // namespace

Task<void> on_guild_role_update(py::object self, py::object before, py::object after) {
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(after.attr("guild"));
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    py::object before_perms = before.attr("permissions"), after_perms = after.attr("permissions");
    // Noted as the gateway delivered it: the order of the changes, which the ids of their
    // entries may not give.
    const bool changed = differ(before_perms, after_perms);
    const std::uint64_t reported = detection::support::note_change(
        self, guild_id, id_of(after), "permissions", before_perms.attr("value"), after_perms.attr("value"), changed);
    if (!changed) co_return;
    // Let the edit's audit-log entry land before reading it.
    co_await sleep(1);
    co_await detection::support::guarded(self, guild_id, "role update",
                                         attribute_role_edit(self, after, before_perms, arrived, reported));
}

}  // namespace qm::monitors
