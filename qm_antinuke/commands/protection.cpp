// Switching a guild's protection on and off.
#include "qm_antinuke/commands/commands.hpp"
#include "qm_antinuke/commands/common.hpp"

namespace qm::commands {

// Works in a fixed order: save the flag, restrict external apps, make a first backup if needed,
// then report. A failed save does not stop the middle steps; it only replaces the final summary.
Task<void> antinuke_enable(py::object self, py::object ctx) {
    auto config = config_of(self, ctx);
    // Leaves before any of the steps below, so repeating the command on a protected guild neither
    // touches role permissions again nor starts a backup.
    if (config->enabled_on()) {
        co_await reply(ctx, cat(text::kWarning, " AntiNuke protection is already enabled!"));
        co_return;
    }
    // Set before the first await, so a second enable arriving meanwhile finds it on.
    const std::int64_t guild_id = guild_id_of(ctx);
    const core::SettingsChange what = [](model::GuildConfig& c) { c.enabled = true; };
    const core::KeptChange saved = co_await core::change_settings(self, guild_id, what);
    // The record read at the top predates the change, so the returned one takes its place for the
    // backups_enabled test below. When none is returned, the earlier record stays in use.
    if (saved.record) config = saved.record;

    py::object guild = ctx.attr("guild");
    // An exception from this call ends the command here, with the flag already changed but no
    // backup made and no summary sent.
    co_await py_await(self.attr("disable_external_app_permissions")(guild));

    // A backup file of whatever age is enough to skip the initial one; this step does not refresh
    // it.
    const bool backup_exists = std::filesystem::exists(text::backup_file(core::state_of(self).backup_dir, guild_id));
    if (!backup_exists && config->flag("backups_enabled")) {
        co_await reply(ctx, cat(text::kBackup, " Creating initial server backup..."));
        py::object result = co_await py_await(self.attr("create_backup")(guild));
        // The first item of the result says whether the backup worked. A failure is reported and
        // the command carries on, since protection does not depend on it.
        const bool success = py::tuple(result)[0].cast<bool>();
        if (success)
            co_await reply(ctx, cat(text::kCheck, " Initial backup created successfully!"));
        else
            co_await reply(ctx, cat(text::kWarning,
                                    " Failed to create initial backup. Please run `.antinuke backup create` manually."));
    }

    // Protection is on either way; the summary is the confirmation that it will stay on.
    if (!saved.ok()) {
        co_await reply(ctx, saved.failure_text());
        co_return;
    }
    const std::string p = prefix_of(ctx);
    py::object embed = make_embed(cat(text::kFireball, " AntiNuke Protection Enabled"),
                                  "Your server is now protected against nuking attempts", color("blue"));
    add_field(embed, "Actions Monitored",
              "• Mass channel deletion\n"
              "• Mass role deletion\n"
              "• Mass member bans/kicks\n"
              "• Unauthorized bot additions\n"
              "• Suspicious webhook creation\n"
              "• Mass mentions and @everyone/@here pings\n"
              "• Mass permission changes (roles & channels)");
    add_field(embed, "Security Measures Applied",
              "• Disabled external app permissions for all roles\n"
              "• Enhanced monitoring activated\n"
              "• Auto-recovery system enabled");
    add_field(embed, "Next Steps",
              cat("• Set a log channel: `", p, "antinuke log #channel`\n",
                  "• Add trusted users to whitelist: `", p, "antinuke whitelist add @user`\n",
                  "• Configure punishment: `", p, "antinuke punishment [quarantine|kick|ban]`"));
    co_await reply_embed(ctx, embed);
}

// Nothing is changed until the user answers `confirm`; a timeout or a `cancel` leaves the settings
// as they were.
Task<void> antinuke_disable(py::object self, py::object ctx) {
    auto config = config_of(self, ctx);
    if (!config->enabled_on()) {
        co_await reply(ctx, cat(text::kWarning, " AntiNuke protection is already disabled!"));
        co_return;
    }
    py::object prompt = make_embed(cat(text::kWarning, " Disable AntiNuke Protection?"),
                                   "Are you sure you want to disable AntiNuke protection? Your server will no longer be "
                                   "protected against nuking attempts.",
                                   color("gold"));
    add_field(prompt, "Confirm", "Reply with `confirm` to disable protection, or `cancel` to keep it enabled.");
    co_await reply_embed(ctx, prompt);

    std::vector<std::string> accepted{"confirm", "cancel"};
    // Waits up to 30 seconds. An empty result means that time ran out, and with two accepted words
    // the last branch below stands for `cancel`.
    const auto answer = co_await wait_for_reply(self, ctx, 30.0, std::move(accepted));
    if (!answer) {
        co_await reply(ctx, cat(text::kClock, " Confirmation timed out. AntiNuke protection remains enabled."));
    } else if (*answer == "confirm") {
        // The config read at the top may be outdated after the wait. The change is therefore a
        // function that sets `enabled` alone, rather than that old copy written back over newer
        // settings.
        const core::SettingsChange what = [](model::GuildConfig& c) { c.enabled = false; };
        const core::ConfigPtr held = co_await change_or_report(self, ctx, guild_id_of(ctx), what);
        // A null result means the change was not kept and change_or_report has dealt with telling
        // the user, so the "Disabled" embed must not follow.
        if (!held) co_return;
        co_await reply_embed(ctx, make_embed(cat(text::kFireball, " AntiNuke Protection Disabled"),
                                             "Server protection has been disabled. You can enable it again anytime.",
                                             color("red")));
    } else {
        co_await reply(ctx, cat(text::kCheck, " Operation cancelled. AntiNuke protection remains enabled."));
    }
}

}  // namespace qm::commands
