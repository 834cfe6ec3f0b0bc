// The monitor and recovery panels, and the helpers every panel shares.
#include <string>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/model/text_limits.hpp"
#include "qm_antinuke/core/model/texts.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/views/common.hpp"
#include "qm_antinuke/views/views.hpp"

namespace qm::views {

namespace detail {

ConfigPtr record_of(py::handle config) { return self_call::settings_record(config, "get_guild_config"); }

ConfigPtr guild_config(py::handle cog, py::handle guild_id) {
    return record_of(cog.attr("get_guild_config")(guild_id));
}

// The panel's guild id is a plain attribute: taken as the cog's methods take an id.
Task<core::KeptChange> change(py::object cog, py::object guild_id, core::SettingsChange what) {
    co_return co_await core::change_settings(cog, qm::detail::integer_value(guild_id), std::move(what));
}

Task<bool> admit(py::object interaction, py::object cog, py::object opened_for) {
    // The opener first: no permission would let anyone else in, so that is what to say.
    const char* refusal = nullptr;
    if (core::unloaded(cog))
        refusal = " This panel is no longer active.";
    else if (!opened_for.is_none() && id_of(interaction.attr("user")) != id_of(opened_for))
        refusal = " Only the member who opened this panel can use it.";
    // Discord resolves the presser's permissions for each interaction, so this is the
    // permission at press time, not when the panel was posted.
    else if (!interaction.attr("permissions").attr("administrator").cast<bool>())
        refusal = " Only an administrator can use this panel.";
    if (!refusal) co_return true;
    co_await answer(interaction, cat(emoji::kWarning, refusal));
    co_return false;
}

Task<void> answer(py::object interaction, std::string text) {
    co_await py_await(interaction.attr("response").attr("send_message")(
        model::fit_text(std::move(text), model::kMaxContent), py::arg("ephemeral") = true));
}

Task<void> answer_embed(py::object interaction, py::object embed) {
    co_await py_await(
        interaction.attr("response").attr("send_message")(py::arg("embed") = embed, py::arg("ephemeral") = true));
}

Task<void> follow_up(py::object interaction, std::string text) {
    co_await py_await(interaction.attr("followup").attr("send")(model::fit_text(std::move(text), model::kMaxContent),
                                                                py::arg("ephemeral") = true));
}

Task<void> disable_on_timeout(py::object view) {
    py::object message = view.attr("message");
    if (message.is_none()) co_return;
    for (py::handle item : view.attr("children")) item.attr("disabled") = true;
    co_await py_await(message.attr("edit")(py::arg("view") = view));
}

Task<void> refresh_setup(py::object view) {
    py::object message = view.attr("message");
    // A panel that was never posted has nothing to redraw; the change itself is already
    // saved and answered. A closed one (its cog unloaded) would get dead buttons back.
    if (message.is_none() || core::unloaded(view.attr("cog"))) co_return;
    py::object embed = view.attr("get_setup_embed")();
    co_await py_await(message.attr("edit")(py::arg("embed") = embed, py::arg("view") = view));
}

}  // namespace detail

namespace {

using namespace detail;
using emoji::kFireball;

std::string fire(std::string_view title) { return cat(kFireball, " ", title); }

py::object ui() { return rt().discord.attr("ui"); }

void panel_init(py::object self, py::object cog, py::object guild_id, double timeout) {
    ui().attr("View").attr("__init__")(self, py::arg("timeout") = timeout);
    self.attr("cog") = cog;
    self.attr("guild_id") = guild_id;
    self.attr("message") = py::none();
    self.attr("opened_for") = py::none();
    core::track_view(cog, self);
}

// Flip one switch of the live record, write the file, acknowledge silently and redraw: the
// redrawn embed is the presser's feedback.
Task<void> toggle(py::object self, py::object interaction, std::string field) {
    py::object cog = self.attr("cog");
    py::object guild_id = self.attr("guild_id");
    ConfigPtr cfg = guild_config(cog, guild_id);
    const bool now_on = !cfg->flag(field);
    const core::SettingsChange what = [field, now_on](qm::model::GuildConfig& c) {
        c.set(field, qm::model::Json(now_on));
    };
    const core::KeptChange saved =
        co_await change(cog, guild_id, what);
    if (!saved.ok())
        co_await answer(interaction, saved.failure_text());
    else
        co_await py_await(interaction.attr("response").attr("defer")());
    // The switch is changed either way; the redraw shows it.
    co_await py_await(self.attr("update_message")());
}

Task<void> redraw(py::object self, py::object (*build)(const qm::model::GuildConfig&)) {
    py::object message = self.attr("message");
    py::object cog = self.attr("cog");
    // Closed at unload: a redraw would put its dead buttons back on the message.
    if (message.is_none() || core::unloaded(cog)) co_return;
    ConfigPtr cfg = guild_config(cog, self.attr("guild_id"));
    py::object embed = build(*cfg);
    co_await py_await(message.attr("edit")(py::arg("embed") = embed, py::arg("view") = self));
}

Task<void> close_panel(py::object self, py::object interaction, std::string text) {
    co_await answer(interaction, std::move(text));
    self.attr("stop")();
}

}  // namespace

py::object monitors_embed(const qm::model::GuildConfig& config) {
    py::object embed = make_embed(fire("AntiNuke Monitor Configuration"),
                                  "Select what actions to monitor for suspicious behavior", color("blue"));
    add_field(embed, "Current Settings", texts::monitor_lines(config), false);
    add_field(embed, "Instructions", "Click the buttons below to toggle different monitoring options", false);
    return embed;
}

py::object recovery_embed(const qm::model::GuildConfig& config) {
    py::object embed = make_embed(fire("AntiNuke Recovery Configuration"),
                                  "Configure how the bot responds after detecting an attack", color("blue"));
    add_field(embed, "Current Settings", texts::recovery_line(config), false);
    add_field(embed, "What is Auto-Recovery?",
              "When enabled, the bot will automatically try to restore deleted channels and roles from the latest "
              "backup when an attack is detected.",
              false);
    add_field(embed, "Instructions", "Click the buttons below to toggle recovery options", false);
    return embed;
}

void monitors_init(py::object self, py::object cog, py::object guild_id) { panel_init(self, cog, guild_id, 60); }
void recovery_init(py::object self, py::object cog, py::object guild_id) { panel_init(self, cog, guild_id, 60); }

Task<void> toggle_bots(py::object self, py::object interaction, py::object) {
    co_await toggle(self, interaction, "monitor_bots");
}
Task<void> toggle_webhooks(py::object self, py::object interaction, py::object) {
    co_await toggle(self, interaction, "monitor_webhooks");
}
Task<void> toggle_integrations(py::object self, py::object interaction, py::object) {
    co_await toggle(self, interaction, "monitor_integrations");
}
Task<void> toggle_mentions(py::object self, py::object interaction, py::object) {
    co_await toggle(self, interaction, "monitor_mentions");
}
Task<void> toggle_auto_recover(py::object self, py::object interaction, py::object) {
    co_await toggle(self, interaction, "auto_recover");
}

Task<void> monitors_save(py::object self, py::object interaction, py::object) {
    co_await close_panel(self, interaction, cat(emoji::kCheck, " Monitor settings saved!"));
}
Task<void> recovery_save(py::object self, py::object interaction, py::object) {
    co_await close_panel(self, interaction, cat(emoji::kCheck, " Recovery settings saved!"));
}

Task<void> monitors_update_message(py::object self) { co_await redraw(self, &monitors_embed); }
Task<void> recovery_update_message(py::object self) { co_await redraw(self, &recovery_embed); }

Task<void> monitors_on_timeout(py::object self) { co_await disable_on_timeout(self); }

Task<py::object> panel_interaction_check(py::object self, py::object interaction) {
    const bool admitted = co_await admit(interaction, self.attr("cog"), self.attr("opened_for"));
    co_return py::bool_(admitted);
}
Task<void> recovery_on_timeout(py::object self) { co_await disable_on_timeout(self); }

}  // namespace qm::views
