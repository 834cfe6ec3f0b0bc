#pragma once
// The button panels and the punishment dialog. antinuke.cpp declares the classes, their
// buttons (labels and styles) and hooks; the bodies live here.
#include "qm_antinuke/core/model/settings.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::views {

// The embeds the monitor and recovery panels are posted with and redrawn to. Openers
// (`antinuke config monitors` / `recovery`, the setup panel) send these first.
py::object monitors_embed(const qm::model::GuildConfig& config);
py::object recovery_embed(const qm::model::GuildConfig& config);

// MonitorsConfigView(cog, guild_id)
void monitors_init(py::object self, py::object cog, py::object guild_id);
Task<void> toggle_bots(py::object self, py::object interaction, py::object button);
Task<void> toggle_webhooks(py::object self, py::object interaction, py::object button);
Task<void> toggle_integrations(py::object self, py::object interaction, py::object button);
Task<void> toggle_mentions(py::object self, py::object interaction, py::object button);
Task<void> monitors_save(py::object self, py::object interaction, py::object button);
Task<void> monitors_update_message(py::object self);
Task<void> monitors_on_timeout(py::object self);
// Both button panels: administrators only, and only the member a panel was opened for when
// the setup panel opened it (`opened_for`, set by the opener; None for the config commands).
Task<py::object> panel_interaction_check(py::object self, py::object interaction);

// RecoveryConfigView(cog, guild_id)
void recovery_init(py::object self, py::object cog, py::object guild_id);
Task<void> toggle_auto_recover(py::object self, py::object interaction, py::object button);
Task<void> recovery_save(py::object self, py::object interaction, py::object button);
Task<void> recovery_update_message(py::object self);
Task<void> recovery_on_timeout(py::object self);

// AntiNukeSetupView(cog, ctx)
void setup_init(py::object self, py::object cog, py::object ctx);
Task<void> toggle_status(py::object self, py::object interaction, py::object button);
Task<void> set_punishment(py::object self, py::object interaction, py::object button);
Task<void> set_log_channel(py::object self, py::object interaction, py::object button);
Task<void> configure_monitors(py::object self, py::object interaction, py::object button);
Task<void> manage_whitelist(py::object self, py::object interaction, py::object button);
Task<void> create_backup_button(py::object self, py::object interaction, py::object button);
Task<void> toggle_backups(py::object self, py::object interaction, py::object button);
Task<void> save_and_close(py::object self, py::object interaction, py::object button);
Task<void> setup_message(py::object self);
py::object get_setup_embed(py::object self);
Task<void> setup_on_timeout(py::object self);
// The member the panel was opened for (`ctx.author`), and an administrator.
Task<py::object> setup_interaction_check(py::object self, py::object interaction);

// PunishmentSelectModal(parent_view)
void modal_init(py::object self, py::object parent_view);
Task<void> modal_on_submit(py::object self, py::object interaction);
// As the setup panel that opened the form.
Task<py::object> modal_interaction_check(py::object self, py::object interaction);

}  // namespace qm::views
