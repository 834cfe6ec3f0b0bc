// The owner alert after attack recovery: a direct message to the guild owner, or the log
// channel when the owner refuses direct messages.
#include <optional>
#include <string>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/punishment/punishment.hpp"

namespace qm::punishment {

namespace {

// The summary lines for the recovery-action texts; a text may count under several heads.
std::string recovery_summary(py::handle recovery_actions) {
    // The counts rest on the wording of the recovery texts: each phrase is searched for as a
    // case-sensitive substring, so rewording a text where it is produced silently drops it from
    // the summary.
    int deleted_channels = 0, deleted_roles = 0, unbanned_users = 0, restored_channels = 0, restored_roles = 0;
    for (py::handle item : recovery_actions) {
        const std::string t = py::str(item).cast<std::string>();
        auto has = [&](const char* part) { return t.find(part) != std::string::npos; };
        if (has("Deleted malicious channel")) ++deleted_channels;
        if (has("Deleted malicious role")) ++deleted_roles;
        if (has("Unbanned user")) ++unbanned_users;
        // Two separate searches, so a word may stand between them: "Restored deleted text channel"
        // counts here although it does not contain "Restored deleted channel".
        if (has("Restored deleted") && has("channel")) ++restored_channels;
        if (has("Restored deleted role")) ++restored_roles;
    }
    std::vector<std::string> lines;
    // The heads keep this fixed order whatever the order of the actions, and a head with a count
    // of zero gets no line.
    if (deleted_channels > 0)
        lines.push_back(cat(emoji::kBin, " Removed ", deleted_channels, " malicious channels"));
    if (deleted_roles > 0) lines.push_back(cat(emoji::kBin, " Removed ", deleted_roles, " malicious roles"));
    if (unbanned_users > 0)
        lines.push_back(cat(emoji::kAddUser, " Unbanned ", unbanned_users, " users"));
    if (restored_channels > 0)
        lines.push_back(cat(emoji::kSync, " Restored ", restored_channels, " deleted channels"));
    if (restored_roles > 0)
        lines.push_back(cat(emoji::kSync, " Restored ", restored_roles, " deleted roles"));
    // alert_owner asks for a summary only when the list has entries, so from there this answer
    // means that none of the texts matched a phrase above.
    if (lines.empty()) return "No recovery actions needed";
    std::string out;
    // The newline goes before every line but the first, so two heads give "a\nb" with nothing
    // trailing.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Tries the direct message first and the log channel second. Errors not handled here leave the
// coroutine and end in send_owner_alert.
Task<void> alert_owner(py::object self, py::object guild, py::object attacker, py::object recovery_actions) {
    py::object owner = guild.attr("owner");
    // Without an owner there is nobody to write to or to mention, so the alert ends here and the
    // log channel gets nothing either.
    if (!py::bool_(owner)) {
        log_warning(cat("Could not find guild owner for ", guild.attr("name"), " (", guild.attr("id"), ")"));
        co_return;
    }
    // One embed serves both routes: the fallback below changes its title and description and sends
    // it again.
    py::object embed = rt().Embed(py::arg("title") = "🚨 AntiNuke Alert: Attack Detected & Stopped",
                                  py::arg("description") = cat("**", guild.attr("name"),
                                                               "** was under attack but has been successfully protected!"),
                                  py::arg("color") = color("red"), py::arg("timestamp") = now_local());
    add_field(embed, "🎯 Attacker",
              cat(mention_of(attacker), " (", id_of(attacker), ")\n**Username:** ", name_of(attacker)), true);
    add_field(embed, "🏰 Server", cat("**", guild.attr("name"), "**\nID: ", guild.attr("id")), true);
    // An empty list leaves the whole field out.
    if (py::len(recovery_actions) > 0)
        add_field(embed, cat(emoji::kCheck, " Recovery Actions Completed"), recovery_summary(recovery_actions),
                  false);
    add_field(embed, cat(emoji::kFireball, " Current Status"),
              cat(emoji::kCheck, " **Threat Neutralized**\n", emoji::kCheck, " **Server Restored**\n", emoji::kCheck,
                  " **Protection Active**"),
              false);
    add_field(embed, "💡 Recommendations",
              "• Review your server's admin permissions\n• Consider updating your whitelist\n• Check recent "
              "role/permission changes\n• Monitor for any suspicious activity",
              false);
    // The avatar can only be read from a member object; without one the footer carries the text
    // alone.
    py::object me = guild.attr("me");
    if (me.is_none())
        embed.attr("set_footer")(py::arg("text") = "Quellmark AntiNuke System");
    else
        embed.attr("set_footer")(py::arg("text") = "Quellmark AntiNuke System",
                                 py::arg("icon_url") = me.attr("display_avatar").attr("url"));

    // The outcome is kept as a value because the fallback has to await further calls, which C++
    // does not allow inside a catch handler.
    auto sent = co_await attempt(py_await(owner.attr("send")(py::arg("embed") = embed)));
    // Only a Forbidden answer leads on to the log channel. Any other error is passed up and logged
    // by send_owner_alert, with no second attempt.
    if (!sent && !sent.error().is(rt().Forbidden)) sent.error().rethrow();
    if (sent) {
        log_info(cat("Sent attack alert DM to guild owner ", owner.attr("name"), " (", owner.attr("id"),
                     ") for guild ", guild.attr("name")));
        co_return;
    }
    log_warning(cat("Could not send DM to guild owner ", owner.attr("name"), " - DMs disabled"));
    auto cfg = self_call::get_guild_config(self, id_of(guild));
    auto channel_id = cfg->log_channel();
    // An unset id and 0 both mean that no log channel is configured; the warning above is then the
    // only trace of the alert.
    if (!channel_id || *channel_id == 0) co_return;
    py::object channel = guild.attr("get_channel")(*channel_id);
    if (channel.is_none()) co_return;
    // The old title is kept behind the prefix, and the description likewise behind the owner's
    // mention, so readers of the channel see whom the alert was meant for.
    embed.attr("title") = cat("🚨 Guild Owner Alert: ", embed.attr("title"));
    embed.attr("description") = cat(owner.attr("mention"), " - ", embed.attr("description"));
    // A failure here is not caught on the spot, so the line below is logged only once the message
    // has gone out.
    co_await py_await(channel.attr("send")(py::arg("embed") = embed));
    log_info(cat("Sent attack alert to log channel for guild ", guild.attr("name")));
}

}  // namespace

// recovery_actions is checked when the method is called (a list exactly), before the alert
// starts.
Task<void> send_owner_alert(py::object self, py::object guild, py::object attacker, py::list recovery_actions) {
    // Whatever alert_owner throws as an error stops here and is logged with its traceback, so a
    // failed alert does not fail the caller awaiting it.
    auto sent = co_await attempt(alert_owner(self, guild, attacker, recovery_actions));
    if (!sent) {
        log_error(cat("Error sending owner alert: ", sent.error().text));
        log_error(sent.error().traceback());
    }
}

// Also registers the external-app lock-down, which is defined apart from the alert.
void add_alert_methods(ClassBuilder& cog) {
    cog.def<&send_owner_alert>("send_owner_alert", {{"guild"}, {"attacker"}, {"recovery_actions", py::module_::import("builtins").attr("list")}}, "Tell the guild owner about an attack and what recovery undid.");
    cog.def<&disable_external_app_permissions>("disable_external_app_permissions", {{"guild"}},
                  "Take use_external_apps away from every role but the default role.");
}

}  // namespace qm::punishment
