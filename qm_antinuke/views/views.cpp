// The panels' constructors; button and hook bodies are placeholders until the panels land.
#include "qm_antinuke/views/views.hpp"

#include "qm_antinuke/interop/runtime.hpp"

namespace qm::views {

namespace {
// Fills in the Python attributes of the panels and the modal, and gives their buttons and hooks
// bodies that do nothing. The monitors and recovery panels share panel_init and keep a guild id;
// the setup panel derives its guild and config from the command context, and the modal keeps its
// parent and input field. The task bodies finish at once, without answering an interaction or
// changing a setting.
py::object ui() { return rt().discord.attr("ui"); }

// Calls the base constructor before setting attributes, since discord.py prepares the view's state
// there. The timeout is in seconds.
void panel_init(py::object self, py::object cog, py::object guild_id, double timeout) {
    ui().attr("View").attr("__init__")(self, py::arg("timeout") = timeout);
    self.attr("cog") = cog;
    self.attr("guild_id") = guild_id;
    self.attr("message") = py::none();
}
}  // namespace

// Takes the guild's id, not the guild object, and idles out after 60 seconds where the setup panel
// allows 300.
void monitors_init(py::object self, py::object cog, py::object guild_id) { panel_init(self, cog, guild_id, 60); }
void recovery_init(py::object self, py::object cog, py::object guild_id) { panel_init(self, cog, guild_id, 60); }

void setup_init(py::object self, py::object cog, py::object ctx) {
    ui().attr("View").attr("__init__")(self, py::arg("timeout") = 300);
    self.attr("cog") = cog;
    self.attr("ctx") = ctx;
    py::object guild = ctx.attr("guild");
    self.attr("guild") = guild;
    // Fetched once, at construction; ctx must come from a guild, because a direct message has None
    // there and no id to read.
    self.attr("config") = cog.attr("get_guild_config")(guild.attr("id"));
    self.attr("message") = py::none();
}

void modal_init(py::object self, py::object parent_view) {
    ui().attr("Modal").attr("__init__")(self);
    self.attr("parent_view") = parent_view;
    py::object input = ui().attr("TextInput")(py::arg("label") = "Punishment Type",
                                              py::arg("placeholder") = "Enter: quarantine, kick, or ban",
                                              py::arg("required") = true, py::arg("min_length") = 3,
                                              py::arg("max_length") = 10);
    self.attr("punishment_type") = input;
    // The same object is both an attribute and a child of the form: add_item makes Discord show
    // it, and the attribute lets a hook read the typed value.
    self.attr("add_item")(input);
}

// The co_return is what makes an empty body a coroutine; without it the function would have to
// return a Task itself.
Task<void> toggle_bots(py::object, py::object, py::object) { co_return; }
Task<void> toggle_webhooks(py::object, py::object, py::object) { co_return; }
Task<void> toggle_integrations(py::object, py::object, py::object) { co_return; }
Task<void> toggle_mentions(py::object, py::object, py::object) { co_return; }
Task<void> monitors_save(py::object, py::object, py::object) { co_return; }
Task<void> monitors_update_message(py::object) { co_return; }
Task<void> monitors_on_timeout(py::object) { co_return; }
Task<void> toggle_auto_recover(py::object, py::object, py::object) { co_return; }
Task<void> recovery_save(py::object, py::object, py::object) { co_return; }
Task<void> recovery_update_message(py::object) { co_return; }
Task<void> recovery_on_timeout(py::object) { co_return; }
Task<void> toggle_status(py::object, py::object, py::object) { co_return; }
Task<void> set_punishment(py::object, py::object, py::object) { co_return; }
Task<void> set_log_channel(py::object, py::object, py::object) { co_return; }
Task<void> configure_monitors(py::object, py::object, py::object) { co_return; }
Task<void> manage_whitelist(py::object, py::object, py::object) { co_return; }
Task<void> create_backup_button(py::object, py::object, py::object) { co_return; }
Task<void> toggle_backups(py::object, py::object, py::object) { co_return; }
Task<void> save_and_close(py::object, py::object, py::object) { co_return; }
Task<void> setup_message(py::object) { co_return; }
// A plain function, not a coroutine, so the caller gets None directly and has no embed to send.
py::object get_setup_embed(py::object) { return py::none(); }
Task<void> setup_on_timeout(py::object) { co_return; }
// A submit ends here with the typed value unread.
Task<void> modal_on_submit(py::object, py::object) { co_return; }

}  // namespace qm::views
