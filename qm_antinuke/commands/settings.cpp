// The setters: log channel, punishment type, backup switch and interval, thresholds; and the
// backup display and on-demand backup.
#include "qm_antinuke/commands/commands.hpp"
#include "qm_antinuke/commands/common.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/interop/json_convert.hpp"

namespace qm::commands {

// ---- log channel ----------------------------------------------------------------------

Task<void> antinuke_log(py::object self, py::object ctx, py::object channel) {
    // This record serves just the display at the end of the method; a new channel goes through
    // change_settings, which hands the change the record to write to.
    auto config = config_of(self, ctx);
    py::object guild = ctx.attr("guild");
    if (!channel.is_none()) {
        py::object perms = channel.attr("permissions_for")(guild.attr("me"));
        const std::string mention = str_of(channel.attr("mention"));
        // Checked before anything is changed, so a channel the bot cannot post to does not replace
        // the current one. Both flags matter because alerts are embeds: sending alone would not be
        // enough.
        if (!perms.attr("send_messages").cast<bool>() || !perms.attr("embed_links").cast<bool>()) {
            co_await reply(ctx, cat(text::kWarning, " I need permissions to send messages and embed links in ", mention, "!"));
            co_return;
        }
        // The id is taken out of the Python object here, so the change holds a plain number and
        // needs nothing of the channel when it runs.
        const core::SettingsChange what = [channel_id = id_of(channel)](model::GuildConfig& c) {
            c.log_channel_id = channel_id;
        };
        // Called directly, not through change_or_report, because two answers are needed: ok()
        // picks between the confirmation and the failure text, while kept decides on the test
        // alert. A change that is kept without being ok therefore gets the failure text and still
        // the test alert.
        const core::KeptChange done = co_await core::change_settings(self, id_of(guild), what);
        if (done.ok())
            co_await reply_embed(ctx, make_embed(cat(text::kFireball, " AntiNuke Log Channel Set"),
                                                 "AntiNuke alerts will now be sent to " + mention, color("blue")));
        else
            co_await reply(ctx, done.failure_text());
        // Not kept, no alert goes to that channel: the test message would say otherwise.
        if (!done.kept) co_return;
        py::object alert = make_embed(cat(text::kFireball, " AntiNuke Test Alert"),
                                      "This is a test message to confirm AntiNuke alerts are properly configured.",
                                      color("blue"), true);
        add_field(alert, "Status", cat(text::kCheck, " Logging configured successfully by ", ctx.attr("author").attr("mention")));
        // Sent to the chosen channel itself, not as a reply to the command, so its arrival shows
        // that alerts can be delivered there.
        co_await py_await(channel.attr("send")(py::arg("embed") = alert));
        co_return;
    }
    // Reached when no channel was given: the stored setting is shown and nothing is changed.
    co_await reply_current(ctx, model::json_truthy(config->log_channel_id), config->log_channel(), &cached_channel,
                           "log channel", "antinuke log #channel");
}

// ---- punishment -----------------------------------------------------------------------

Task<void> antinuke_punishment(py::object self, py::object ctx, py::object punishment_type) {
    auto config = config_of(self, ctx);
    if (punishment_type.is_none()) {
        co_await reply(ctx, cat(text::kDocs, " Current punishment type: `", str_of_json(config->punishment),
                                "`\nValid options: ", texts::punishment_options()));
        co_return;
    }
    // The lower-case form is what gets checked, stored and shown, so "KICK" and "kick" are treated
    // alike.
    const std::string type = punishment_type.attr("lower")().cast<std::string>();
    if (!texts::is_punishment_type(type)) {
        co_await reply(ctx, cat(text::kWarning, " Invalid punishment type. Please use one of: ", texts::punishment_options()));
        co_return;
    }
    // The string is captured by copy, so the change does not depend on this frame's variable.
    const core::SettingsChange what = [type](model::GuildConfig& c) { c.punishment = type; };
    const core::ConfigPtr held = co_await change_or_report(self, ctx, guild_id_of(ctx), what);
    // Without a record the change did not take hold, so the confirmation below must not be sent.
    if (!held) co_return;
    py::object embed = make_embed(cat(text::kFireball, " AntiNuke Punishment Updated"),
                                  "Punishment type set to: **" + type + "**", color("blue"));
    add_field(embed, "Description", texts::punishment_description(type));
    co_await reply_embed(ctx, embed);
}

// ---- backups --------------------------------------------------------------------------

Task<void> antinuke_backup(py::object self, py::object ctx) {
    // A discord.py group can run its own callback as well as the subcommand's; leaving here keeps
    // the overview from being posted on top of the subcommand's answer.
    if (subcommand_invoked(ctx)) co_return;
    py::object guild = ctx.attr("guild");
    const auto file = text::backup_file(core::state_of(self).backup_dir, id_of(guild));
    // Looked up once, so the Yes/No field and the two fields read from the file go by the same
    // answer.
    const bool exists = std::filesystem::exists(file);
    auto config = config_of(self, ctx);
    const std::string p = prefix_of(ctx);

    py::object embed = make_embed(cat(text::kFireball, " AntiNuke Backup Management"),
                                  cat("Server backup information for ", guild.attr("name")), color("blue"));
    add_field(embed, "Backup Status", texts::enabled_text(config->flag("backups_enabled")), true);
    add_field(embed, "Backup Exists", exists ? cat(text::kCheck, " Yes") : cat(text::kClose, " No"), true);
    add_field(embed, "Backup Interval", text::interval_text(config->backup_hours()), true);
    // Both values come from the file itself, and std::filesystem::file_size throws for a path that
    // does not exist, so a guild without a backup gets neither field.
    if (exists) {
        add_field(embed, "Last Backup", text::mtime_text(file), true);
        add_field(embed, "Backup Size", texts::size_kb(std::filesystem::file_size(file)), true);
    }
    add_field(embed, "Backup Commands",
              cat("`", p, "antinuke backup create` - Create a backup now\n`", p,
                  "antinuke backup restore` - Restore from backup\n`", p,
                  "antinuke backup toggle` - Enable/disable automatic backups\n`", p,
                  "antinuke backup interval <hours>` - Set backup interval"));
    co_await reply_embed(ctx, embed);
}

Task<void> backup_toggle(py::object self, py::object ctx) {
    auto config = config_of(self, ctx);
    // The new value is fixed here and the change assigns it instead of flipping whatever the
    // record holds by then. With backups on, now_on is false, and the stored flag, the wording and
    // the red colour all follow from that one value.
    const bool now_on = !config->flag("backups_enabled");
    const core::SettingsChange what = [now_on](model::GuildConfig& c) { c.backups_enabled = now_on; };
    const core::ConfigPtr held = co_await change_or_report(self, ctx, guild_id_of(ctx), what);
    if (!held) co_return;
    const std::string state = now_on ? "enabled" : "disabled";
    py::object embed = make_embed(cat(text::kFireball, " Automatic Backups ", now_on ? "Enabled" : "Disabled"),
                                  "Server backups are now **" + state + "**.", color(now_on ? "blue" : "red"));
    if (!now_on)
        add_field(embed, "Note",
                  "Disabling backups means the system won't be able to restore deleted channels/roles in case of an "
                  "attack.");
    co_await reply_embed(ctx, embed);
}

Task<void> backup_create(py::object self, py::object ctx) {
    co_await reply(ctx, cat(text::kBackup, " Creating server backup... This may take a moment."));
    // Looked up on the Python object, so a subclass that overrides create_backup is used. The
    // answer must be a sequence of two: a success flag, then the file's path on success or the
    // reason on failure.
    py::object result = co_await py_await(self.attr("create_backup")(ctx.attr("guild")));
    py::tuple pair(result);
    if (!pair[0].cast<bool>()) {
        co_await reply(ctx, cat(text::kClose, " Failed to create backup: ", pair[1]));
        co_return;
    }
    // The second item is read as a path only after the flag has been checked; on failure it holds
    // text for the user. Time and size are then taken from the file on disk.
    const std::filesystem::path file = str_of(pair[1]);
    py::object embed = make_embed(cat(text::kCheck, " Server Backup Created"),
                                  "A backup of your server configuration has been created.", color("blue"));
    add_field(embed, "Timestamp", text::mtime_text(file), true);
    add_field(embed, "Size", texts::size_kb(std::filesystem::file_size(file)), true);
    embed.attr("set_footer")(py::arg("text") = "This backup can be used for server recovery if needed");
    co_await reply_embed(ctx, embed);
}

Task<void> backup_interval(py::object self, py::object ctx, py::object hours) {
    auto config = config_of(self, ctx);
    // Without a number the command just reports the interval; this has to come first, since None
    // cannot be compared with the limits below.
    if (hours.is_none()) {
        co_await reply(ctx, cat(text::kClock, " Current backup interval: ", text::interval_text(config->backup_hours())));
        co_return;
    }
    // Compared as Python ints: the converter takes numbers of any size.
    if (hours.attr("__lt__")(1).cast<bool>() || hours.attr("__gt__")(168).cast<bool>()) {
        co_await reply(ctx, cat(text::kWarning, " Backup interval must be between 1 and 168 hours (7 days)."));
        co_return;
    }
    // The range check has already run, so the value lies between 1 and 168 and the conversion
    // cannot overflow. Converting first would make a number such as 2 to the power of 70 raise an
    // error instead of getting the range message.
    const std::int64_t h = hours.cast<std::int64_t>();
    py::object guild = ctx.attr("guild");
    const core::SettingsChange what = [h](model::GuildConfig& c) { c.backup_interval = h; };
    const core::ConfigPtr held = co_await change_or_report(self, ctx, id_of(guild), what);
    if (!held) co_return;
    py::object embed = make_embed(cat(text::kFireball, " Backup Interval Updated"),
                                  cat("Automatic backups will now be created every ", h, " hours"), color("blue"));
    // Without a known member count there is nothing to base a suggestion on.
    py::object count_obj = py::getattr(guild, "member_count", py::none());
    if (!count_obj.is_none()) {
        const std::int64_t members = count_obj.cast<std::int64_t>();
        // Stays null when no advice applies, and then no field is added. With 1500 members and 12
        // hours the first text is chosen, with 50 members and 72 hours the second; from 100 to
        // 1000 members there is none at any interval. This is advice only: the interval has
        // already been changed.
        const char* suggestion = nullptr;
        if (members > 1000 && h < 24)
            suggestion = "For larger servers, less frequent backups (24-48 hours) are recommended to reduce resource usage.";
        else if (members < 100 && h > 48)
            suggestion = "For smaller servers, more frequent backups (12-24 hours) can provide better protection.";
        if (suggestion) add_field(embed, cat(emoji::kInformation, " Suggestion"), suggestion);
    }
    co_await reply_embed(ctx, embed);
}

// ---- thresholds -----------------------------------------------------------------------

namespace {
// Builds the dialog's message from the given record. It serves the first post and each later edit,
// so both have the same layout and differ only in the values.
py::object threshold_embed(const model::GuildConfig& config) {
    py::object embed = make_embed(
        cat(text::kFireball, " AntiNuke Threshold Configuration"),
        "Set thresholds for how many actions trigger AntiNuke protection\n\n**Instructions:**\nReply with "
        "`action_name number` to set a threshold\nExample: `channel_delete 5`\n\nType `done` when finished or "
        "`cancel` to abort",
        color("blue"));
    add_field(embed, "Current Thresholds", threshold_lines(config));
    return embed;
}
}  // namespace

// Runs the dialog as a loop of one reply per turn. An accepted line goes to the settings at once
// instead of being collected for the end, and a line that is refused gets an explanation and
// another turn.
Task<void> antinuke_thresholds(py::object self, py::object ctx) {
    auto config = config_of(self, ctx);
    // The posted message is kept because later turns edit it in place instead of posting the table
    // again.
    py::object posted = co_await reply_embed(ctx, threshold_embed(*config));
    while (true) {
        // The 120 seconds apply to each wait, so every reply starts them anew. An empty answer
        // means that the time ran out.
        const auto answer = co_await wait_for_reply(self, ctx, 120.0, std::vector<std::string>());
        if (!answer) {
            co_await reply(ctx, cat(text::kClock, " Threshold configuration timed out."));
            co_return;
        }
        if (*answer == "done") {
            co_await reply(ctx, cat(text::kCheck, " Threshold configuration saved."));
            co_return;
        }
        if (*answer == "cancel") {
            co_await reply(ctx, cat(text::kCheck, " Threshold configuration cancelled."));
            co_return;
        }
        // Python's split(None, 1): the key, then everything after the first run of whitespace.
        py::list parts = py::str(*answer).attr("split")(py::none(), 1);
        // "channel_delete 5" gives two parts, and "channel_delete" alone gives one and is refused.
        // "channel_delete 5 6" also gives two, with "5 6" left for the number check to judge.
        if (py::len(parts) != 2) {
            co_await reply(ctx, cat(text::kWarning, " Invalid format. Use `action_name number` (e.g., `channel_delete 5`)."));
            continue;
        }
        const std::string key = parts[0].cast<std::string>();
        // Only names already in the record are accepted, so a typing error cannot add a threshold.
        // The shape is tested first; if it is not an object, every name is refused and the list of
        // valid ones is empty.
        if (!config->thresholds.is_object() || !config->thresholds.contains(key)) {
            std::vector<std::string> names;
            if (config->thresholds.is_object())
                for (const auto& [name, value] : config->thresholds.items()) names.push_back("`" + name + "`");
            co_await reply(ctx, cat(text::kWarning, " Invalid action name. Valid actions are: ", text::join(names, ", ")));
            continue;
        }
        // Values beyond 64 bits are no number the monitors could compare against.
        const auto value = text::parse_threshold(parts[1].cast<std::string>());
        if (!value) {
            co_await reply(ctx, cat(text::kWarning, " Threshold must be a number."));
            continue;
        }
        if (*value < 1) {
            co_await reply(ctx, cat(text::kWarning, " Threshold must be at least 1."));
            continue;
        }
        // The shape is tested again because the change may be given another record than the one
        // checked above. Any shape other than an object or null, such as a list, is left
        // untouched.
        const core::SettingsChange what = [key, value = *value](model::GuildConfig& c) {
            if (c.thresholds.is_object() || c.thresholds.is_null()) c.thresholds[key] = value;
        };
        const core::ConfigPtr held = co_await change_or_report(self, ctx, guild_id_of(ctx), what);
        if (held) co_await reply(ctx, cat(text::kCheck, " Set threshold for `", key, "` to **", *value, "**"));
        // The record the change went to, when it went to the cog loaded now.
        if (held) config = held;
        // Runs whether or not the change was kept. If no record came back, config is still the
        // previous one and the table is drawn from that.
        co_await py_await(posted.attr("edit")(py::arg("embed") = threshold_embed(*config)));
    }
}

}  // namespace qm::commands
