// The read-only displays: the group overview, the help embed, the status report and the
// configuration overview, and the two commands that post the settings panels.
#include "qm_antinuke/commands/commands.hpp"
#include "qm_antinuke/commands/common.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/views/views.hpp"

namespace qm::commands {

namespace {

// Renders one line per row and joins them with newlines, so the text has no trailing break. The
// prefix goes inside the backticks with the command: prefix "." and the row {"antinuke help",
// "Show detailed help"} give "`.antinuke help` - Show detailed help".
std::string hint_lines(const std::string& prefix, std::initializer_list<std::pair<const char*, const char*>> rows) {
    std::vector<std::string> lines;
    for (const auto& [cmd, what] : rows) lines.push_back(cat("`", prefix, cmd, "` - ", what));
    return text::join(lines, "\n");
}

// "None" when unset, the mention when the guild has it, else `invalid`.
std::string resolve_id(const model::Json& value, std::optional<std::int64_t> id, py::object (*lookup)(py::handle, std::int64_t),
                       py::handle guild, const char* invalid) {
    // Whether the setting is unset is judged from the raw stored value, not from `id`. A stored
    // value that is truthy but yields no id therefore falls through to `invalid` instead of being
    // reported as "None".
    if (!model::json_truthy(value)) return "None";
    if (id) {
        // `lookup` is cached_channel or cached_role in this file's calls. When it finds nothing,
        // as for a channel or role deleted since it was set, the result is `invalid` too, so a
        // stale id stays visible to the admin.
        py::object found = lookup(guild, *id);
        if (!found.is_none()) return str_of(found.attr("mention"));
    }
    return invalid;
}

std::string punishment_text(const model::GuildConfig& c) { return c.punishment_key(); }

// The stored text in Python's title case, whatever the file holds (a lone surrogate as U+FFFD).
std::string titled_punishment(const model::GuildConfig& c) {
    // str() comes before title() because only a string has that method: a stored number or list is
    // turned into text first rather than raising. A stored "kick" is shown as "Kick".
    return model::shown_text(json_text(py::str(from_json(c.punishment)).attr("title")()));
}

}  // namespace

Task<void> antinuke(py::object self, py::object ctx) {
    // A subcommand gives its own answer. Without this exit, `antinuke help` would post the
    // overview as well as the help embed.
    if (subcommand_invoked(ctx)) co_return;
    auto config = config_of(self, ctx);
    const std::string prefix = prefix_of(ctx);
    py::object guild = ctx.attr("guild");

    py::object embed = make_embed(cat(text::kFireball, " AntiNuke Protection System"),
                                  "Protect your server from malicious administrative actions", color("blue"));
    add_field(embed, "Status", texts::enabled_text(config->enabled_on()), false);
    add_field(embed, "Punishment", texts::punishment_long_label(punishment_text(*config)), true);
    add_field(embed, "Log Channel",
              resolve_id(config->log_channel_id, config->log_channel(), &cached_channel, guild, "Invalid Channel"), true);
    // A whitelist that is stored as something other than an array counts as 0, so a malformed
    // value cannot inflate the number or stop the overview. The status report takes its count from
    // whitelist_lines instead.
    const std::size_t count = config->whitelist.is_array() ? config->whitelist.size() : 0;
    add_field(embed, "Whitelisted Users", cat(count, " users"), true);
    add_field(embed, "Backups", texts::enabled_text(config->flag("backups_enabled")), true);
    add_field(embed, "Monitoring", texts::monitoring_bullets(*config), false);
    add_field(embed, "Commands",
              hint_lines(prefix, {{"antinuke enable", "Enable protection"},
                                  {"antinuke disable", "Disable protection"},
                                  {"antinuke config", "Configure settings"},
                                  {"antinuke whitelist", "Manage whitelist"},
                                  {"antinuke backup", "Manage backups"},
                                  {"antinuke help", "Show detailed help"}}),
              false);
    co_await reply_embed(ctx, embed);
}

// Reads neither the cog nor the guild's settings. The prefix is the one part that varies, so a
// renamed or added command has to be changed in these texts by hand.
Task<void> antinuke_help(py::object /*self*/, py::object ctx) {
    const std::string p = prefix_of(ctx);
    py::object embed = make_embed(cat(text::kFireball, " AntiNuke Help"), "Comprehensive protection against server nuking",
                                  color("blue"));
    add_field(embed, "Basic Commands",
              hint_lines(p, {{"antinuke", "Show current status"},
                             {"antinuke enable", "Enable protection"},
                             {"antinuke disable", "Disable protection"},
                             {"antinuke status", "Show detailed status"}}));
    // Placeholders such as <channel> belong to the command text, so hint_lines puts them inside
    // the backticks, where Discord shows them literally.
    add_field(embed, "Configuration",
              hint_lines(p, {{"antinuke config", "Configure protection settings"},
                             {"antinuke log <channel>", "Set log channel"},
                             {"antinuke punishment <type>", "Set punishment type"},
                             {"antinuke quarantine role", "Manage quarantine role"},
                             {"antinuke thresholds", "Configure action thresholds"}}));
    add_field(embed, "Whitelist Management",
              hint_lines(p, {{"antinuke whitelist add <user>", "Add user to whitelist"},
                             {"antinuke whitelist remove <user>", "Remove user from whitelist"},
                             {"antinuke whitelist list", "Show whitelisted users"}}));
    add_field(embed, "Backup Management",
              hint_lines(p, {{"antinuke backup create", "Create a backup now"},
                             {"antinuke backup restore", "Restore from backup"},
                             {"antinuke backup toggle", "Enable/disable backups"},
                             {"antinuke backup interval <hours>", "Set backup interval"}}));
    add_field(embed, "Recovery Options",
              hint_lines(p, {{"antinuke unquarantine <user>", "Remove user from quarantine"},
                             {"antinuke recover", "Attempt to recover from recent changes"}}));
    add_field(embed, "🔹 Tips",
              "• Always whitelist trusted admins and moderators\n"
              "• Make sure the bot has Administrator permissions\n"
              "• Keep regular backups for best protection\n"
              "• Position the bot's role above other moderator roles");
    co_await reply_embed(ctx, embed);
}

// "• Channel Delete: 3" per entry in table order; "None" for an empty table, which
// Discord would refuse as an empty field value.
std::string threshold_lines(const model::GuildConfig& config) {
    std::vector<std::string> lines;
    // A thresholds value that is not an object is skipped rather than walked, and ends as "None"
    // below. The values are dumped as JSON instead of being read as numbers, so an entry of an
    // unexpected type still prints: a stored string appears with its quotes.
    if (config.thresholds.is_object())
        for (const auto& [key, value] : config.thresholds.items())
            lines.push_back("• " + title_case_key(key) + ": " + model::dump_json(value));
    return lines.empty() ? "None" : text::join(lines, "\n");
}

// Goes further than the overview in `antinuke`: it adds the quarantine role, the time of the
// backup file, the thresholds and the whitelist entries. The backup directory comes from the cog's
// state, the settings from the guild's config; nothing is changed.
Task<void> antinuke_status(py::object self, py::object ctx) {
    auto config = config_of(self, ctx);
    core::CogState& st = core::state_of(self);
    py::object guild = ctx.attr("guild");

    // Assembled from keyword arguments because this embed has a title and a color but no
    // description, which the make_embed calls elsewhere pass.
    py::dict kw;
    kw["title"] = cat(text::kFireball, " AntiNuke Status");
    kw["color"] = color("blue");
    py::object embed = rt().Embed(**kw);
    add_field(embed, "Status", texts::enabled_text(config->enabled_on()), true);
    add_field(embed, "Punishment", texts::punishment_label(config->punishment_key()), true);
    add_field(embed, "Log Channel",
              resolve_id(config->log_channel_id, config->log_channel(), &cached_channel, guild, "Invalid Channel"), true);
    // Follows the same rule as the log channel, with the role lookup: "None" when unset, "Invalid
    // Role" when the stored role cannot be found.
    add_field(embed, "Quarantine Role",
              resolve_id(config->quarantine_role_id, config->quarantine_role(), &cached_role, guild, "Invalid Role"), true);
    // The setting and the file are reported independently, so a guild that has switched backups
    // off still sees the time of a backup made earlier.
    std::string backups = "Status: " + texts::enabled_text(config->flag("backups_enabled"));
    const auto file = text::backup_file(st.backup_dir, id_of(guild));
    // The existence check must come first, since mtime_text throws for a file it cannot query. A
    // guild without a backup simply lacks the "Latest" line. For guild 42 the file looked at is
    // backup_42.json in the backup directory.
    if (std::filesystem::exists(file)) backups += "\nLatest: " + text::mtime_text(file);
    add_field(embed, "Backups", backups, true);
    add_field(embed, "Backup Interval", text::interval_text(config->backup_hours()), true);
    add_field(embed, "Action Thresholds", threshold_lines(*config), false);
    // Built once, because the field's title needs the number of lines and its body the lines
    // themselves. With 12 lines the title reads "Whitelist (12 users)", whatever whitelist_text
    // makes of them.
    const auto lines = whitelist_lines(guild, *config);
    add_field(embed, cat("Whitelist (", lines.size(), " users)"), texts::whitelist_text(lines, 5), false);
    add_field(embed, "Monitoring Settings",
              texts::monitor_lines(*config) + "\n" + texts::recovery_line(*config),
              false);
    co_await reply_embed(ctx, embed);
}

Task<void> antinuke_config(py::object self, py::object ctx) {
    // This command is a group as well: `antinuke config monitors` and `antinuke config recovery`
    // post their own panels, and the command list should not appear beside them.
    if (subcommand_invoked(ctx)) co_return;
    auto config = config_of(self, ctx);
    const std::string p = prefix_of(ctx);
    py::object embed = make_embed(cat(text::kFireball, " AntiNuke Configuration"),
                                  "Use these commands to configure AntiNuke protection", color("blue"));
    add_field(embed, "Status", texts::enabled_text(config->enabled_on()), true);
    // Shows the stored punishment text itself in title case, whereas the status report goes
    // through punishment_key() and a label.
    add_field(embed, "Punishment", titled_punishment(*config), true);
    add_field(embed, "Monitoring", texts::monitor_lines(*config), false);
    add_field(embed, "Recovery", texts::recovery_line(*config), true);
    add_field(embed, "Configuration Commands",
              hint_lines(p, {{"antinuke config monitors", "Configure what to monitor"},
                             {"antinuke config recovery", "Configure recovery options"},
                             {"antinuke thresholds", "Configure action thresholds"},
                             {"antinuke punishment <type>", "Set punishment type"},
                             {"antinuke log <channel>", "Set log channel"}}),
              false);
    co_await reply_embed(ctx, embed);
}

namespace {

// Posts a settings panel: the view class `view_class` for the guild, with the embed `embed_of`
// draws; the view keeps the message to redraw it.
Task<void> post_panel(py::object self, py::object ctx, const char* view_class,
                      py::object (*embed_of)(const model::GuildConfig&)) {
    // The config read here serves the first drawing alone. The view is given the cog and the guild
    // id, not this record, so a later redraw does not depend on it.
    auto config = config_of(self, ctx);
    py::object view = rt().cls(view_class)(self, ctx.attr("guild").attr("id"));
    py::object embed = embed_of(*config);
    // View and embed go out in one send, so the controls arrive together with the settings they
    // change.
    py::object message = co_await py_await(ctx.attr("send")(py::arg("embed") = embed, py::arg("view") = view));
    // The message exists only once the send has completed, so the view gets it afterwards. If the
    // send fails, the exception leaves before this line and the view has no message.
    view.attr("message") = message;
}

}  // namespace

// The view class is looked up by name and post_panel does not check that it fits the embed
// function. The two arguments must belong to the same panel, or the controls would sit under the
// wrong settings.
Task<void> config_monitors(py::object self, py::object ctx) {
    co_await post_panel(self, ctx, "MonitorsConfigView", &views::monitors_embed);
}

Task<void> config_recovery(py::object self, py::object ctx) {
    co_await post_panel(self, ctx, "RecoveryConfigView", &views::recovery_embed);
}

}  // namespace qm::commands
