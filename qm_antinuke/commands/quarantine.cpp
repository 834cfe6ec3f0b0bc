// Choosing the quarantine role (with its channel overwrites on request) and releasing a
// quarantined member.
#include "qm_antinuke/commands/commands.hpp"
#include "qm_antinuke/commands/common.hpp"
#include "qm_antinuke/punishment/quarantine.hpp"

namespace qm::commands {

Task<void> antinuke_quarantine(py::object self, py::object ctx, py::object role) {
    auto config = config_of(self, ctx);
    py::object guild = ctx.attr("guild");
    if (role.is_none()) {
        co_await reply_current(ctx, model::json_truthy(config->quarantine_role_id), config->quarantine_role(),
                               &cached_role, "quarantine role", "antinuke quarantine @role");
        co_return;
    }

    if (guild.attr("me").attr("top_role").attr("__le__")(role).cast<bool>()) {
        co_await reply(ctx, cat(text::kWarning, " The quarantine role must be below my highest role in the hierarchy!"));
        co_return;
    }
    // Every member holds the default role: as the quarantine role it would mark the whole
    // guild quarantined, and its overwrites would silence every member in every channel.
    if (role.attr("is_default")().cast<bool>()) {
        co_await reply(ctx, cat(text::kWarning, " The default role cannot be used as the quarantine role!"));
        co_return;
    }
    // Unsaved, the command ends with the warning: the permissions question is asked again
    // when the role is set once more.
    const core::SettingsChange what = [role_id = id_of(role)](model::GuildConfig& c) {
        c.quarantine_role_id = role_id;
    };
    const core::ConfigPtr held = co_await change_or_report(self, ctx, id_of(guild), what);
    if (!held) co_return;

    const std::string mention = str_of(role.attr("mention"));
    py::object embed = make_embed(cat(text::kFireball, " Quarantine Role Set"),
                                  "AntiNuke will now use " + mention + " to quarantine suspicious users", color("blue"));
    add_field(embed, "Permissions Setup",
              "Would you like me to set up permissions for this role now? This will restrict access to all channels. "
              "(yes/no)");
    co_await reply_embed(ctx, embed);

    std::vector<std::string> accepted{"yes", "no", "y", "n"};
    const auto answer = co_await wait_for_reply(self, ctx, 30.0, std::move(accepted));
    if (!answer) {
        co_await reply(ctx, cat(text::kClock, " Permissions setup skipped due to timeout."));
        co_return;
    }
    if (*answer == "no" || *answer == "n") {
        co_await reply(ctx, "Permissions setup skipped.");
        co_return;
    }
    py::object progress = co_await reply(ctx, cat(text::kSync, " Setting up permissions... This may take a moment."));
    const int updated = co_await punishment::apply_quarantine_overwrites(self.attr("bot"), guild, role);
    co_await py_await(progress.attr("edit")(py::arg("content") = cat(text::kCheck, " Permissions set up in ", updated, " channels.")));
}

Task<void> antinuke_unquarantine(py::object self, py::object ctx, py::object user) {
    auto config = config_of(self, ctx);
    py::object guild = ctx.attr("guild");
    const std::string member_mention = str_of(user.attr("mention"));
    if (!model::json_truthy(config->quarantine_role_id)) {
        co_await reply(ctx, cat(text::kWarning, " No quarantine role set for this server."));
        co_return;
    }
    py::object qrole = py::none();
    if (auto id = config->quarantine_role()) qrole = cached_role(guild, *id);
    if (qrole.is_none()) {
        co_await reply(ctx, cat(text::kWarning, " Quarantine role not found or deleted."));
        co_return;
    }
    const std::int64_t qrole_id = id_of(qrole);
    bool holds = false;
    for (py::handle r : py::list(user.attr("roles")))
        if (id_of(r) == qrole_id) holds = true;
    if (!holds) {
        co_await reply(ctx, cat(text::kWarning, " ", member_mention, " is not quarantined!"));
        co_return;
    }

    const std::int64_t guild_id = id_of(guild), member_id = id_of(user);
    // The record as the cog loaded now holds it: after a reload while the member was being
    // fetched, that is the table of the cog that replaced this one.
    py::object holder = core::live_cog(self);
    const core::CogState& st = core::state_of(holder.is_none() ? self : holder);
    // The ids first, then the roles: looking a role up is a call into Python, which may change
    // the record under a walk of it.
    std::vector<std::int64_t> former_ids;
    // The record this release ends, and no other: one set after it was read (the member
    // quarantined again) must stay.
    std::optional<model::Json> released;
    if (auto* records = st.quarantined_users.find(guild_id)) {
        if (auto* found = records->find(member_id)) released = *found;
        if (auto* record = records->find(member_id); record && record->is_object() && record->contains("roles") &&
                                                     (*record)["roles"].is_array()) {
            for (const auto& entry : (*record)["roles"]) {
                const auto role_id = model::json_int64(entry);
                if (role_id && *role_id != qrole_id) former_ids.push_back(*role_id);
            }
        }
    }
    py::list to_restore;
    for (const std::int64_t role_id : former_ids) {
        py::object role = cached_role(guild, role_id);
        if (!role.is_none()) to_restore.append(role);
    }

    enum class Outcome { done, forbidden, failed } outcome = Outcome::done;
    std::string error_text;
    try {
        // The former roles go back first, in one request: a refusal then leaves the member
        // quarantined with the record in place, so the release can simply be tried again.
        if (py::len(to_restore) > 0)
            co_await py_await(user.attr("add_roles")(*to_restore, py::arg("reason") = "AntiNuke: Restoring roles after quarantine",
                                                     py::arg("atomic") = false));
        co_await py_await(user.attr("remove_roles")(qrole, py::arg("reason") = "AntiNuke: Removing from quarantine"));
        // The record goes from the table of the cog loaded now, whose file it is, or from the
        // file when none is: the roles are back, and a record left would give them again.
        const core::QuarantineEdit edit = [guild_id, member_id, released](model::QuarantineTable& table) {
            auto* records = table.find(guild_id);
            const model::Json* now = records ? records->find(member_id) : nullptr;
            if (!now || *now != *released) return false;
            records->erase(member_id);
            return true;
        };
        core::KeptChange saved;
        saved.kept = true;  // no record: nothing to remove
        if (released) saved = co_await core::change_quarantine(self, edit, true);

        py::object embed = make_embed(cat(text::kFireball, " User Unquarantined"),
                                      member_mention + " has been removed from quarantine", color("blue"));
        if (py::len(to_restore) > 0) {
            std::vector<std::string> mentions;
            for (py::handle r : to_restore) mentions.push_back(str_of(r.attr("mention")));
            add_field(embed, "Roles Restored", text::join(mentions, ", "));
        } else {
            add_field(embed, "Note", "No previous roles were found to restore.");
        }
        if (!saved.ok())
            co_await reply(ctx, saved.failure_text());
        else
            co_await reply_embed(ctx, embed);
        co_await py_await(self.attr("log_action")(
            guild, cat(text::kFireball, " User Unquarantined"),
            cat(member_mention, " was removed from quarantine by ", ctx.attr("author").attr("mention")),
            py::arg("color") = color("blue"), py::arg("fields") = py::none(), py::arg("user") = user));
    } catch (...) {
        CaughtError e = caught();
        outcome = e.is(rt().Forbidden) ? Outcome::forbidden : Outcome::failed;
        error_text = e.text;
    }
    if (outcome == Outcome::forbidden)
        co_await reply(ctx, cat(text::kClose, " I don't have permission to manage this user's roles."));
    else if (outcome == Outcome::failed)
        co_await reply(ctx, cat(text::kClose, " An error occurred: ", error_text));
}

}  // namespace qm::commands
