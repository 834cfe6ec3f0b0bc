// Server name and icon monitor: an unauthorised rename or icon change is undone at once (the
// icon from the last backup); repeated changes get the author punished.
#include <optional>
#include <string>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/monitors/common.hpp"
#include "qm_antinuke/monitors/model/monitor_rules.hpp"
#include "qm_antinuke/monitors/monitors.hpp"

namespace qm::monitors {

namespace {

constexpr std::size_t kErrorFieldLimit = 1000;

struct Change {
    py::object self, guild, author;
    std::string mention;
};

Task<void> post(Change c, std::string title, std::string description, const char* colour, py::list fields) {
    co_await self_call::log_action(c.self, c.guild, std::move(title), std::move(description), color(colour),
                                   std::move(fields), c.author);
}

// Counted whether the revert worked or not; at the threshold the author is punished.
Task<void> count_and_punish(Change c, std::string what) {
    const bool crossed = co_await self_call::record_action(c.self, id_of(c.guild), id_of(c.author), "server_name_change");
    if (!crossed) co_return;
    const auto cfg = self_call::get_guild_config(c.self, id_of(c.guild));
    py::list fields;
    fields.append(field("Punishment Applied",
                        cat("User will be ", model::punished_word(cfg->punishment_key()),
                            " for repeated unauthorized attempts."),
                        false));
    co_await post(c, cat("🚨 AntiNuke: Rapid Server ", what, " Change Attempts"),
                  cat("User ", c.mention, " has made multiple rapid server ", what == "Name" ? "name" : "icon",
                      " change attempts. Taking action."),
                  "red", fields);
    co_await self_call::apply_punishment(c.self, c.guild, c.author);
}

// Puts the original name back and reports it.
Task<void> put_back_name(const Change& c, py::object original_name, py::object malicious_name) {
    co_await py_await(c.guild.attr("edit")(py::arg("name") = original_name,
                                           py::arg("reason") = "AntiNuke: Auto-reverting unauthorized server name change"));
    py::list fields;
    fields.append(field("Action Taken", "Name automatically reverted. Rapid succession attempts will result in punishment.", false));
    co_await post(c, cat(kFireball, "AntiNuke: Server Name Auto-Reverted"),
                  cat("Server name was changed from '", original_name, "' to '", malicious_name, "' by ", c.mention,
                      " and has been automatically reverted."),
                  "orange", fields);
    log_info(cat("AntiNuke: Successfully auto-reverted server name change in guild ", id_of(c.guild), " from '",
                 malicious_name, "' back to '", original_name, "'"));
}

Task<void> revert_name(Change c, py::object before) {
    py::object original_name = before.attr("name"), malicious_name = c.guild.attr("name");
    log_info(cat("AntiNuke: Server name change detected - Original: '", original_name, "' -> Malicious: '",
                 malicious_name, "'"));
    auto reverted = co_await attempt(put_back_name(c, original_name, malicious_name));
    if (refused(reverted)) {
        log_error("AntiNuke: Failed to revert server name - insufficient permissions");
        py::list fields;
        fields.append(field("Original Name", str_of(original_name), true));
        fields.append(field("New Name", str_of(malicious_name), true));
        fields.append(field("Critical Alert", "Bot lacks permissions to revert changes. Immediate action required!", false));
        co_await post(c, "🚨 AntiNuke: Critical Server Name Change",
                      cat("Server name was changed by ", c.mention, " and bot cannot revert it!"), "red", fields);
    }
    co_await count_and_punish(c, "Name");
}

// Puts the resolved icon back and reports it.
Task<void> put_back_icon(const Change& c, py::object icon, const std::string& status, std::int64_t guild_id) {
    co_await py_await(c.guild.attr("edit")(py::arg("icon") = icon,
                                           py::arg("reason") = "AntiNuke: Auto-reverting unauthorized server icon change"));
    py::list fields;
    fields.append(field("Action Taken",
                        cat("Icon automatically ", status, ". Rapid succession attempts will result in punishment."),
                        false));
    co_await post(c, cat(kFireball, "AntiNuke: Server Icon Auto-Reverted"),
                  cat("Server icon was changed by ", c.mention, " and has been automatically ", status, "."), "orange",
                  fields);
    log_info(cat("AntiNuke: Successfully auto-reverted server icon change in guild ", guild_id, " - ", status));
}

Task<void> revert_icon(Change c) {
    const std::int64_t guild_id = id_of(c.guild);
    log_info(cat("AntiNuke: Server icon change detected in guild ", guild_id, " by user ", id_of(c.author)));
    py::tuple resolved = (co_await self_call::resolve_backup_icon(c.self, guild_id)).cast<py::tuple>();
    py::object icon = resolved[0];
    const std::string status = str_of(resolved[1]);

    auto reverted = co_await attempt(put_back_icon(c, icon, status, guild_id));
    if (!reverted && reverted.error().is(rt().Forbidden)) {
        log_error("AntiNuke: Failed to revert server icon - insufficient permissions");
        py::list fields;
        fields.append(field("Critical Alert", "Bot lacks permissions to revert icon changes. Immediate action required!", false));
        co_await post(c, "🚨 AntiNuke: Critical Server Icon Change",
                      cat("Server icon was changed by ", c.mention, " and bot cannot revert it!"), "red", fields);
    } else if (!reverted) {
        log_error(cat("AntiNuke: Error reverting server icon: ", reverted.error().text));
        // Python slicing counts characters, not bytes.
        py::object shown = py::str(reverted.error().text)[py::slice(0, kErrorFieldLimit, 1)];
        py::list fields;
        fields.append(field("Error", str_of(shown), false));
        co_await post(c, "🚨 AntiNuke: Server Icon Revert Failed",
                      cat("Server icon was changed by ", c.mention, " but restoration failed due to an error."), "red",
                      fields);
    }
    co_await count_and_punish(c, "Icon");
}

// Whether the entry's change sets show a change of `key` (false when either lacks it).
bool entry_shows(py::handle entry_before, py::handle entry_after, const char* key) {
    if (!py::hasattr(entry_before, key) || !py::hasattr(entry_after, key)) return false;
    return differ(entry_before.attr(key), entry_after.attr(key));
}

Task<void> attribute_guild_edit(py::object self, py::object before, py::object after, bool name_changed,
                                bool icon_changed) {
    AsyncIter entries(detection::support::audit_log(after, 5, "guild_update"));
    while (auto entry = co_await entries.next()) {
        if (!detection::support::younger_than(*entry, kEntryWindow)) continue;
        // Only the newest recent entry is examined, whatever it shows.
        py::object author = entry->attr("user");
        if (id_of(author) == detection::support::own_user_id(self)) co_return;
        const bool authorized = co_await self_call::is_authorized(self, author);
        if (authorized) co_return;

        bool entry_name = false, entry_icon = false;
        const bool has_sets = py::hasattr(*entry, "before") && py::hasattr(*entry, "after") &&
                              !entry->attr("before").is_none() && !entry->attr("after").is_none();
        if (has_sets) {
            py::object eb = entry->attr("before"), ea = entry->attr("after");
            entry_name = entry_shows(eb, ea, "name");
            entry_icon = entry_shows(eb, ea, "icon");
        } else if (icon_changed) {
            entry_icon = true;
        } else if (name_changed) {
            entry_name = true;
        }

        Change c{self, after, author, str_of(author.attr("mention"))};
        if (entry_name && name_changed)
            co_await revert_name(c, before);
        else if (entry_icon && icon_changed)
            co_await revert_icon(c);
        co_return;
    }
}

}  // namespace

Task<void> on_guild_update(py::object self, py::object before, py::object after) {
    const std::int64_t guild_id = id_of(after);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    const bool name_changed = differ(before.attr("name"), after.attr("name"));
    const bool icon_changed = differ(before.attr("icon"), after.attr("icon"));
    if (!name_changed && !icon_changed) co_return;
    co_await sleep(1);
    co_await detection::support::guarded(guild_id, "server update",
                                         attribute_guild_edit(self, before, after, name_changed, icon_changed));
}

}  // namespace qm::monitors
