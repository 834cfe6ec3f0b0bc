// The setup panel: the guild's protection on one message, its embed and the buttons that
// change a setting at once (the dialogs are in their own files).
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/model/texts.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/views/common.hpp"
#include "qm_antinuke/views/views.hpp"

namespace qm::views {

namespace {

using namespace detail;
using emoji::kCheck;
using emoji::kClose;

// Shows a guild's protection settings as an embed and carries out the panel's button presses.
// setup_init stores the cog, context, guild and config on the Python view; setup_message sends the
// first embed and keeps the sent message. The two toggles work out the new value from the config,
// await change() with a small setter, answer the press and refresh the panel. Backups go through
// the cog's create_backup, whose result pair picks the follow-up text. Presses are checked against
// the command's author by setup_interaction_check.
ConfigPtr panel_config(py::handle self) { return record_of(self.attr("config")); }

// One file per guild: id 42 gives backup_42.json in the cog's backup directory. The embed and
// toggle_status both look for the backup under this name, so it must match what create_backup
// writes.
std::filesystem::path backup_file(py::handle cog, py::handle guild) {
    return core::state_of(cog).backup_dir / cat("backup_", id_of(guild), ".json");
}

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, so a path that cannot be
    // examined counts as no backup.
    return std::filesystem::exists(p, ec);
}

std::string log_channel_text(const qm::model::GuildConfig& cfg, py::handle guild) {
    if (!cfg.flag("log_channel_id")) return "Not Set";
    // A stored id may no longer resolve, for instance after the channel was deleted; the panel
    // then says so instead of failing on None.
    py::object channel = guild.attr("get_channel")(from_json(cfg.log_channel_id));
    return channel.is_none() ? std::string("Invalid Channel") : str_of(channel.attr("mention"));
}

// The file's facts as the panel shows them: local modification time and size in KB.
struct FileFacts {
    std::string when, size;
};

FileFacts file_facts(const std::string& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0)
        throw std::runtime_error(cat("cannot read backup file ", path));
    // st_size is a signed type, hence the cast; stat has succeeded by this point, so both fields
    // are filled.
    return {texts::local_time_text(sb.st_mtime), texts::size_kb(static_cast<std::uintmax_t>(sb.st_size))};
}

}  // namespace

void setup_init(py::object self, py::object cog, py::object ctx) {
    // The base constructor runs first because discord.py sets up the view's own state there. The
    // timeout is in seconds, counted afresh from the last interaction: 300 is five minutes.
    rt().discord.attr("ui").attr("View").attr("__init__")(self, py::arg("timeout") = 300);
    self.attr("cog") = cog;
    self.attr("ctx") = ctx;
    py::object guild = ctx.attr("guild");
    self.attr("guild") = guild;
    self.attr("config") = cog.attr("get_guild_config")(guild.attr("id"));
    // Stays None until setup_message has sent the panel, so code that edits the message has to
    // allow for None.
    self.attr("message") = py::none();
    core::track_view(cog, self);
}

Task<void> setup_message(py::object self) {
    py::object embed = self.attr("get_setup_embed")();
    py::object sent = co_await py_await(
        self.attr("ctx").attr("send")(py::arg("embed") = embed, py::arg("view") = self));
    self.attr("message") = sent;
}

py::object get_setup_embed(py::object self) {
    ConfigPtr cfg = panel_config(self);
    py::object guild = self.attr("guild");
    py::object embed = make_embed(cat(emoji::kFireball, " AntiNuke Protection Setup"),
                                  "Configure protection for your server against nuking attempts", color("blue"));
    add_field(embed, "Status", texts::enabled_text(cfg->enabled_on()), true);
    add_field(embed, "Punishment", texts::punishment_label(cfg->punishment_key()), true);
    add_field(embed, "Log Channel", log_channel_text(*cfg, guild), true);

    add_field(embed, "Monitoring Settings", texts::monitor_lines(*cfg) + "\n" + texts::recovery_line(*cfg), false);

    // A whitelist that is not an array counts as 0; size() on a JSON object would count its keys
    // instead.
    std::size_t count = cfg->whitelist.is_array() ? cfg->whitelist.size() : 0;
    add_field(embed, "Whitelist", cat(count, " users whitelisted"), true);

    // Looked up on disk at each build and independent of the switch: with backups disabled, an
    // earlier file still shows as existing.
    bool present = file_exists(backup_file(self.attr("cog"), guild));
    add_field(embed, "Backups",
              cat("Status: ", texts::enabled_text(cfg->flag("backups_enabled")),
                  "\nExists: ", present ? cat(kCheck, " Yes") : cat(kClose, " No")),
              true);
    embed.attr("set_footer")(py::arg("text") = "Use the buttons below to configure AntiNuke protection");
    return embed;
}

Task<void> toggle_status(py::object self, py::object interaction, py::object) {
    py::object cog = self.attr("cog");
    py::object guild = self.attr("guild");
    ConfigPtr cfg = panel_config(self);
    // The target is fixed before the await, and the setter assigns it rather than flipping. If the
    // record changes meanwhile, the press still does what the user saw: from off, it sets on.
    const bool now_on = !cfg->enabled_on();
    const core::SettingsChange what = [now_on](qm::model::GuildConfig& c) { c.enabled = now_on; };
    const core::KeptChange done = co_await change(cog, guild.attr("id"), what);
    // Continue with the record the change returned, if there is one, so that backups_enabled below
    // is read from it; otherwise the earlier record stays in use.
    if (done.record) cfg = done.record;
    const bool saved = done.ok();
    // Unsaved, the warning is the press's answer; the first backup still follows.
    if (!saved) co_await answer(interaction, done.failure_text());
    if (now_on) {
        // The first backup is made only when no file exists and backups are on. Enabling again
        // with a file present goes straight to the plain confirmation.
        if (!file_exists(backup_file(cog, guild)) && cfg->flag("backups_enabled")) {
            if (saved) co_await answer(interaction, "📦 Creating initial server backup...");
            py::object result = co_await py_await(cog.attr("create_backup")(guild));
            bool ok = py::bool_(result[py::int_(0)]);
            // Chosen before the await: a conditional of temporaries inside co_await is
            // miscompiled by some GCC releases.
            std::string text = cat(emoji::kWarning, " Failed to create initial backup.");
            if (ok) text = cat(kCheck, " Initial backup created successfully!");
            // The press already has its answer here, either the progress line or the failure text,
            // so the outcome goes out as a follow-up.
            co_await follow_up(interaction, std::move(text));
        } else if (saved) {
            co_await answer(interaction, cat(kCheck, " AntiNuke protection enabled!"));
        }
    } else if (saved) {
        co_await answer(interaction, cat(kClose, " AntiNuke protection disabled!"));
    }
    // Reached on every branch, so the panel is redrawn after a failed save too.
    co_await refresh_setup(self);
}

Task<void> configure_monitors(py::object self, py::object interaction, py::object) {
    py::object panel = rt().cls("MonitorsConfigView")(self.attr("cog"), self.attr("guild").attr("id"));
    // Set before it is shown: no press may reach it unrestricted.
    panel.attr("opened_for") = self.attr("ctx").attr("author");
    py::object embed = monitors_embed(*panel_config(self));
    co_await py_await(interaction.attr("response").attr("send_message")(
        py::arg("embed") = embed, py::arg("view") = panel, py::arg("ephemeral") = true));
    // The panel's constructor leaves message as None; the sent reply is fetched so that the panel
    // can find its own message later.
    panel.attr("message") = co_await py_await(interaction.attr("original_response")());
}

Task<void> create_backup_button(py::object self, py::object interaction, py::object) {
    // Answered before the work starts: Discord drops an interaction left unanswered for about
    // three seconds, and a backup may take longer.
    co_await answer(interaction, "📦 Creating server backup... This may take a moment.");
    py::object result = co_await py_await(self.attr("cog").attr("create_backup")(self.attr("guild")));
    bool ok = py::bool_(result[py::int_(0)]);
    // The meaning depends on the flag: the reason for the failure when it is false, the path of
    // the written file when it is true.
    py::object second = result[py::int_(1)];
    if (!ok) {
        co_await follow_up(interaction, cat(kClose, " Failed to create backup: ", second));
        co_return;
    }
    FileFacts facts = file_facts(str_of(second));
    py::object embed = make_embed(cat(kCheck, " Server Backup Created"),
                                  "A backup of your server configuration has been created.", color("blue"));
    add_field(embed, "Timestamp", facts.when, true);
    add_field(embed, "Size", facts.size, true);
    co_await py_await(
        interaction.attr("followup").attr("send")(py::arg("embed") = embed, py::arg("ephemeral") = true));
    co_await refresh_setup(self);
}

Task<void> toggle_backups(py::object self, py::object interaction, py::object) {
    ConfigPtr cfg = panel_config(self);
    const bool now_on = !cfg->flag("backups_enabled");
    const core::SettingsChange what = [now_on](qm::model::GuildConfig& c) { c.backups_enabled = now_on; };
    const core::KeptChange saved = co_await change(self.attr("cog"), self.attr("guild").attr("id"), what);
    const char* state = now_on ? "enabled" : "disabled";
    std::string text = cat(kCheck, " Automatic backups are now ", state, ".");
    // A failed save replaces the confirmation, so the press gets exactly one answer in either
    // case.
    if (!saved.ok()) text = saved.failure_text();
    co_await answer(interaction, std::move(text));
    co_await refresh_setup(self);
}

Task<void> save_and_close(py::object self, py::object interaction, py::object) {
    co_await answer(interaction, cat(kCheck, " AntiNuke setup completed!"));
    // Nothing is left to save here, as the buttons pass on their changes when pressed. stop() ends
    // the view, and its timeout hook will not run afterwards.
    self.attr("stop")();
}

Task<void> setup_on_timeout(py::object self) { co_await disable_on_timeout(self); }

Task<py::object> setup_interaction_check(py::object self, py::object interaction) {
    const bool admitted = co_await admit(interaction, self.attr("cog"), self.attr("ctx").attr("author"));
    co_return py::bool_(admitted);
}

}  // namespace qm::views
