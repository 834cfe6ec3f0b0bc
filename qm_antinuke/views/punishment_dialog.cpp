// The punishment dialog: a one-field form opened from the setup panel.
#include <string>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/model/texts.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/views/common.hpp"
#include "qm_antinuke/views/views.hpp"

namespace qm::views {

using namespace detail;

// Asks for the punishment in a modal and hands the choice on as a change to the guild's settings.
// set_punishment builds the form with the setup panel as its parent and sends it. The hooks reach
// the cog, the guild and the command's author through that stored parent_view.
// modal_interaction_check gives the verdict on who may submit; modal_on_submit then checks the
// word, awaits the change, answers and refreshes the panel.
void modal_init(py::object self, py::object parent_view) {
    py::object ui = rt().discord.attr("ui");
    ui.attr("Modal").attr("__init__")(self);
    self.attr("parent_view") = parent_view;
    // The length limits span the offered words: "ban" has 3 letters and "quarantine" has 10.
    py::object input = ui.attr("TextInput")(py::arg("label") = "Punishment Type",
                                            py::arg("placeholder") = "Enter: quarantine, kick, or ban",
                                            py::arg("required") = true, py::arg("min_length") = 3,
                                            py::arg("max_length") = 10);
    self.attr("punishment_type") = input;
    self.attr("add_item")(input);
    core::track_view(parent_view.attr("cog"), self);
}

Task<void> set_punishment(py::object self, py::object interaction, py::object) {
    py::object form = rt().cls("PunishmentSelectModal")(self);
    // Discord takes a modal only as the first response to an interaction, so nothing may answer
    // the press before this.
    co_await py_await(interaction.attr("response").attr("send_modal")(form));
}

Task<void> modal_on_submit(py::object self, py::object interaction) {
    // Lower-cased as typed, not trimmed: " ban" is no punishment.
    std::string punishment = str_of(self.attr("punishment_type").attr("value").attr("lower")());
    // The form's limits bound the length alone: "mute" has 4 letters and gets this far. "KICK"
    // arrives here as "kick".
    if (!texts::is_punishment_type(punishment)) {
        co_await answer(interaction, cat(emoji::kWarning, " Invalid punishment type. Please use one of: ",
                                         texts::punishment_options()));
        co_return;
    }
    py::object parent = self.attr("parent_view");
    // The word is captured by copy, so the change owns its text and the embed below can still use
    // the local one.
    const core::SettingsChange what = [punishment](qm::model::GuildConfig& c) { c.punishment = punishment; };
    const core::KeptChange saved = co_await change(parent.attr("cog"), parent.attr("guild").attr("id"), what);
    if (!saved.ok()) {
        co_await answer(interaction, saved.failure_text());
        co_await refresh_setup(parent);
        co_return;
    }

    py::object embed = make_embed(cat(emoji::kFireball, " AntiNuke Punishment Updated"),
                                  cat("Punishment type set to: **", punishment, "**"), color("blue"));
    add_field(embed, "Description", texts::punishment_description(punishment), false);
    co_await answer_embed(interaction, embed);
    co_await refresh_setup(parent);
}

Task<py::object> modal_interaction_check(py::object self, py::object interaction) {
    // The form was opened from the setup panel: its opener and an administrator, at submit time.
    py::object parent = self.attr("parent_view");
    const bool admitted = co_await admit(interaction, parent.attr("cog"), parent.attr("ctx").attr("author"));
    // discord.py expects a truth value from this hook and runs on_submit only when it is true.
    co_return py::bool_(admitted);
}

}  // namespace qm::views
