#pragma once
// Helpers shared by the panels' bodies (not part of the subsystem's interface).
#include <memory>
#include <optional>
#include <string>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/settings.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::views::detail {

using ConfigPtr = std::shared_ptr<qm::model::GuildConfig>;

// The live record behind an AntiNukeConfig object (the cog's cached one, changed in place).
ConfigPtr record_of(py::handle config);
// cog.get_guild_config(guild_id), as the live record.
ConfigPtr guild_config(py::handle cog, py::handle guild_id);
// The press's or reply's one change of the guild's settings, made on the cog loaded when it is
// written and saved through it (core::change_settings). When not ok(), failure_text() is the
// answer in place of the confirmation.
Task<core::KeptChange> change(py::object cog, py::object guild_id, core::SettingsChange what);

// Whether a press or a form submission may act: the panel's cog must still be loaded (a
// press dispatched just before the unload stopped the panel gets told it is no longer
// active), the presser needs the administrator permission at this moment and, when the panel
// was opened for a member (`opened_for` is not None), must be that member. Anyone else gets a
// private refusal and nothing else happens.
Task<bool> admit(py::object interaction, py::object cog, py::object opened_for);

// Answers to a press or submission, seen only by the member who made it.
Task<void> answer(py::object interaction, std::string text);
Task<void> answer_embed(py::object interaction, py::object embed);
Task<void> follow_up(py::object interaction, std::string text);

// Every child item disabled, then the message edited with the view; nothing without a message.
Task<void> disable_on_timeout(py::object view);

// The setup panel's refresh: its message redrawn from get_setup_embed() with its buttons.
Task<void> refresh_setup(py::object view);

}  // namespace qm::views::detail
