// Server name and icon monitor: an unauthorised rename or icon change is undone at once (the
// icon from the last backup); repeated changes get the author punished.
#include <optional>
#include <string>
#include <string_view>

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
    // A revert goes before any other request of the bot.
    RequestsFirst first;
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

// `original_name` is the name before the attacker's changes: the update's own earlier name, or,
// where that was itself set by an unauthorised rename of the last moments, the name before it.
Task<void> revert_name(Change c, py::object original_name, py::object malicious_name) {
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
    // A revert goes before any other request of the bot.
    RequestsFirst first;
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

using detection::support::Entry;
using detection::support::Setter;

// Whether every change of `key` the entry records replaced `value` (true when it records none).
bool replaced(const Entry& entry, const char* key, const py::object& value) {
    auto change = entry.change(key);
    return !change || change->first.equal(value);
}

// Whether the entry shows a change of `key` (false when it records no such change).
bool shows(const Entry& entry, const char* key) {
    auto change = entry.change(key);
    return change && differ(change->first, change->second);
}

// Whether the entry records the change of `key` from `before` to `after`.
bool records(const Entry& entry, const char* key, const py::object& before, const py::object& after) {
    auto change = entry.change(key);
    return change && change->first.equal(before) && change->second.equal(after);
}

// The icon's hash as a guild update entry writes it: None for no icon.
py::object icon_hash(py::handle icon) { return icon.is_none() ? py::object(py::none()) : icon.attr("key"); }

// The field of the guild as the guild shows it now, asked of Discord.
Task<py::object> read_guild_field(py::object bot, std::int64_t guild_id, const char* key) {
    py::object guild = co_await py_await(bot.attr("fetch_guild")(py_id(guild_id)));
    co_return std::string_view(key) == "name" ? guild.attr("name") : icon_hash(guild.attr("icon"));
}

// The field of the guild as its changes were reported and its entries record it, and as the guild
// shows it when asked.
detection::support::WatchedField guild_field(py::handle self, py::handle guild, const char* key) {
    const std::int64_t guild_id = id_of(guild);
    return {"guild_update", key, guild_id, kEntryWindow,
            [](py::handle a, py::handle b) {
                return py::reinterpret_borrow<py::object>(a).equal(py::reinterpret_borrow<py::object>(b));
            },
            detection::support::Judge::as_given,
            [bot = py::object(self.attr("bot")), guild_id, key] { return read_guild_field(bot, guild_id, key); }};
}

// The update as the gateway reported it: each field before it, as its listener read it when it
// came, and as it read it after (the guild is live: a later update may show there already), and
// its changes as noted (their numbers; 0 where nothing was noted).
struct Reported {
    py::object name_before, icon_before, name_read, icon_read;
    std::uint64_t name = 0, icon = 0;
};

// What the update changed, as its own event left the guild. discord.py's `after` is the live
// guild, and a resumed session delivers the next update before this one's listener runs: what
// the listener read after may then be the next edit's too. The value each field held after this
// update is the one the next update of the guild found before it (noted as it came); without a
// next update, what the listener read.
struct OwnEdit {
    py::object name, icon;  // each field as the update left it
    bool renamed = false, icon_changed = false;
};
OwnEdit own_edit(py::handle self, std::int64_t guild_id, const Reported& r) {
    OwnEdit out;
    out.name = r.name ? detection::support::reported_after(self, guild_id, r.name) : py::object();
    out.icon = r.icon ? detection::support::reported_after(self, guild_id, r.icon) : py::object();
    if (!out.name) out.name = r.name_read;
    if (!out.icon) out.icon = r.icon_read;
    out.renamed = differ(r.name_before, out.name);
    out.icon_changed = differ(r.icon_before, out.icon);
    return out;
}

// Whether what the guild shows of the field is still what this update's author set: the update
// is the last change of it, and its entry's author is of the run that ends there, the bot and
// exempt authors being no part of it. Otherwise the field changed since, and it says so and
// answers the setter: a later change of the author's own is put back by its own update; anyone
// else's stands.
Task<std::optional<Setter>> still_theirs(py::object self, py::object guild, const char* key, const char* what,
                                         std::uint64_t reported, py::object live, double since, std::string shown) {
    detection::support::WatchedField watched = guild_field(self, guild, key);
    Setter setter = co_await detection::support::live_setter(self, guild, std::move(watched), live, since);
    if (setter.by == Setter::By::run && setter.change == reported) co_return setter;
    log_info(cat("AntiNuke: Server ", what, " of guild ", id_of(guild), " was changed since", shown,
                 changed_by(setter), "; left as it is"));
    co_return std::nullopt;
}

// The update's entry records the change of a field the update made, from the value the update's
// `before` holds to the value the update left (`own_edit`), and replaced that value of any other
// field it records. An entry that records only the other field is another edit's: a rename
// followed at once by an icon change leaves each its own entry, whichever Discord writes first
// and however late the gateway delivers the two. Of two that could both be the update's (two
// quick renames), the oldest not counted yet is, as updates are handled in the order they came.
Task<void> attribute_guild_edit(py::object self, py::object after, double arrived, Reported reported) {
    namespace support = detection::support;
    const std::int64_t guild_id = id_of(after);
    if (const OwnEdit own = own_edit(self, guild_id, reported); !own.renamed && !own.icon_changed) co_return;
    auto sought = support::Sought("guild_update", kEntryWindow)
                      .since(arrived)
                      .where([self, guild_id, reported](const Entry& entry) {
                          const OwnEdit own = own_edit(self, guild_id, reported);
                          const bool own_field =
                              (own.renamed && records(entry, "name", reported.name_before, own.name)) ||
                              (own.icon_changed && records(entry, "icon_hash", reported.icon_before, own.icon));
                          return own_field && replaced(entry, "name", reported.name_before) &&
                                 replaced(entry, "icon_hash", reported.icon_before);
                      })
                      .looking_for(kEntryWindow, 1.0)
                      .oldest_first();
    support::EntrySearch search(self, after, std::move(sought));
    const double since = arrived - kEntryWindow;
    while (auto found = co_await search.untaken()) {
        const Entry& entry = *found;
        // The oldest entry no earlier update took is this update's own: its author decides.
        support::Taken taken = co_await support::take_entry(self, search, entry, support::Judge::as_given);
        if (taken.verdict == support::Verdict::taken_before) continue;
        if (taken.verdict == support::Verdict::exempt) co_return;
        Change c{self, after, taken.author, str_of(taken.author.attr("mention"))};
        const OwnEdit own = own_edit(self, guild_id, reported);
        // What the guild shows now decides: a field changed since stands (the author's own later
        // change is put back by its own update), and the author is counted all the same. One still
        // his goes back to what it held before his run of changes (and any other unauthorised
        // author's run on it): his two quick renames are both undone.
        if (own.renamed && shows(entry, "name")) {
            const auto name = *entry.change("name");
            py::object live = after.attr("name");
            const std::string shown = cat(" '", name.second, "'");
            auto setter = co_await still_theirs(self, after, "name", "name", reported.name, live, since, shown);
            if (!setter) {
                co_await count_and_punish(c, "Name");
                co_return;
            }
            // His run went back to where it began: nothing to put back.
            if (setter->before_run.equal(setter->shown)) {
                co_await count_and_punish(c, "Name");
                co_return;
            }
            co_await revert_name(c, setter->before_run, setter->shown);
        } else if (own.icon_changed && shows(entry, "icon_hash")) {
            py::object live = icon_hash(after.attr("icon"));
            auto setter = co_await still_theirs(self, after, "icon_hash", "icon", reported.icon, live, since, "");
            if (!setter) {
                co_await count_and_punish(c, "Icon");
                co_return;
            }
            co_await revert_icon(c);
        }
        co_return;
    }
}

}  // namespace

Task<void> on_guild_update(py::object self, py::object before, py::object after) {
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(after);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    py::object before_name = before.attr("name"), after_name = after.attr("name");
    py::object before_hash = icon_hash(before.attr("icon")), after_hash = icon_hash(after.attr("icon"));
    // Noted as the gateway delivered them: the order of the changes, which the ids of their
    // entries may not give, and what each update itself changed.
    const bool renamed = differ(before_name, after_name), icon_changed = differ(before_hash, after_hash);
    Reported reported{before_name, before_hash, after_name, after_hash};
    reported.name = detection::support::note_change(self, guild_id, guild_id, "name", before_name, after_name, renamed);
    reported.icon =
        detection::support::note_change(self, guild_id, guild_id, "icon_hash", before_hash, after_hash, icon_changed);
    if (!renamed && !icon_changed) co_return;
    co_await sleep(1);
    co_await detection::support::guarded(self, guild_id, "server update",
                                         attribute_guild_edit(self, after, arrived, std::move(reported)));
}

}  // namespace qm::monitors
