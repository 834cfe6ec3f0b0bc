// Quarantine: the member keeps their membership but loses every role that can be taken (a
// managed role stays, made harmless), and gets one role that may not write, speak or join
// anywhere. The roles taken are recorded so an administrator can give them back.
#include "qm_antinuke/detection/own_changes.hpp"
#include "qm_antinuke/punishment/quarantine.hpp"

#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/punishment/role_powers.hpp"

namespace qm::punishment {

namespace {

constexpr const char* kQuarantineReason = "AntiNuke: Quarantining user";

struct PassOutcome {
    int updated = 0;
    bool stopped = false;  // the client closed before every channel was done
};

// The quarantine overwrite on every channel there is now, one request at a time. Once the
// client is closed every request fails alike: the pass stops with one line instead of one
// error per channel.
Task<PassOutcome> overwrite_pass(py::object bot, py::object guild, py::object role) {
    PassOutcome out;
    const py::list channels(guild.attr("channels"));
    std::size_t gone_through = 0;
    for (py::handle channel : channels) {
        if (core::client_closed(bot)) {
            out.stopped = true;
            break;
        }
        auto denied = co_await attempt(py_await(channel.attr("set_permissions")(
            role, py::arg("overwrite") = quarantine_overwrite(), py::arg("reason") = kQuarantineOverwriteReason)));
        if (denied) {
            ++out.updated;
        } else if (core::client_closed(bot)) {
            out.stopped = true;
            break;
        } else if (!denied.error().is(rt().Forbidden)) {
            log_error(cat("Error setting channel permissions for quarantine role: ", denied.error().text));
        }
        ++gone_through;
    }
    if (out.stopped)
        log_warning(cat("Stopped setting the quarantine role's channel permissions in guild ", id_of(guild), " after ",
                        gone_through, " of ", py::len(channels), " channels: the client is closed"));
    co_return out;
}

// Names the role a punishment made, unless the settings name a role of the guild by now: the
// admin's later choice (or a role another punishment made meanwhile) stands. Naming it again
// changes nothing, so it may be made on more than one record of the guild.
core::SettingsChange name_made_role(py::object guild, std::int64_t role_id) {
    return [guild, role_id](model::GuildConfig& c) {
        const auto named = c.quarantine_role();
        if (named && *named != 0 && *named != role_id && !guild.attr("get_role")(py_id(*named)).is_none()) return;
        c.quarantine_role_id = role_id;
    };
}

// The guild's settings name the role, on the cog loaded when they are written; with `to_file`,
// in the settings file when no cog is loaded.
Task<void> name_role(py::object self, py::object guild, std::int64_t role_id, bool to_file) {
    const std::int64_t guild_id = id_of(guild);
    const core::SettingsChange what = name_made_role(std::move(guild), role_id);
    (void)co_await core::change_settings(std::move(self), guild_id, what, to_file);
}

// A new quarantine role's save and then its channel pass, as a task of its own: a quarantine
// cancelled meanwhile must not leave a saved role that is denied on some channels only, since
// every later quarantine reuses it as it is. Answers True once every channel was done.
Task<py::object> settle_new_role(py::object self, py::object bot, py::object guild, py::object role) {
    // Not into the file when no cog is loaded: a role denied on some channels only must not be
    // saved, and the quarantine names it there once the pass is whole.
    co_await name_role(self, guild, id_of(role), false);
    self = py::object();  // the pass needs no cog, and must not keep an unloaded one alive
    const PassOutcome pass = co_await overwrite_pass(bot, guild, role);
    co_return py::bool_(!pass.stopped);
}

// Starts the coroutine as a task and keeps it referenced until it ends: the loop holds tasks
// only weakly, and the quarantine that started it may be gone by then.
py::object start_kept(py::object coroutine) {
    static auto* running = new py::object(py::set());
    py::object task = rt().asyncio.attr("get_running_loop")().attr("create_task")(coroutine);
    running->attr("add")(task);
    task.attr("add_done_callback")(running->attr("discard"));
    return task;
}

struct NewRole {
    py::object role;     // None when Discord refused to create it
    bool whole = false;  // denied on every channel
};

// Creates the guild's quarantine role and denies it on every current channel. The id is set
// before the pass begins, so a quarantine running meanwhile shares the role.
Task<NewRole> create_quarantine_role(py::object self, py::object guild) {
    auto& r = rt();
    // Its creation event is then known as the bot's own.
    detection::OwnChange own(self, id_of(guild), detection::support::OwnKind::role_create);
    auto created = co_await attempt(py_await(guild.attr("create_role")(
        py::arg("name") = "Quarantined", py::arg("color") = r.Color.attr("dark_gray")(),
        py::arg("reason") = "AntiNuke: Creating quarantine role", py::arg("permissions") = r.Permissions.attr("none")())));
    if (!created) {
        if (!created.error().is(r.Forbidden)) created.error().rethrow();
        log_error("AntiNuke: Failed to create quarantine role - missing permissions");
        co_return NewRole{py::none(), false};
    }
    py::object role = *created;
    own.succeeded(id_of(role));
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t role_id = id_of(role);
    py::object pass = start_kept(make_coroutine(settle_new_role(self, self.attr("bot"), guild, role),
                                                py::str("AntiNuke.settle_quarantine_role")));
    // Named at once in the settings of the cog loaded now (after a reload, the one that
    // replaced this cog), whose unload forgets the role while its pass is unfinished.
    py::object owner = core::live_cog(self);
    if (!owner.is_none()) {
        const core::ConfigPtr live = self_call::get_guild_config(owner, guild_id);
        name_made_role(guild, role_id)(*live);
        if (live->quarantine_role() == role_id) core::state_of(owner).quarantine_role_passes[guild_id] = {role_id, pass};
    }

    // Shielded: cancelling this quarantine leaves the pass running to its end.
    const py::object finished = co_await py_await(rt().asyncio.attr("shield")(pass));
    const bool whole = finished.is(py::handle(Py_True));
    if (!owner.is_none()) {
        core::CogState& st = core::state_of(owner);
        const core::CogState::RolePass* running = st.quarantine_role_passes.find(guild_id);
        if (whole && running && running->task.is(pass)) st.quarantine_role_passes.erase(guild_id);
    }
    // Unloaded while the pass ran, that cog forgot the role; whole now, the cog loaded in its
    // place names it, or the settings file when none is, or the next quarantine would make a
    // second one.
    if (whole && (owner.is_none() || core::unloaded(owner))) co_await name_role(self, guild, role_id, true);
    co_return NewRole{role, whole};
}

// The member's record, and what the table it first went to held before: a refused removal
// puts that back. Set and dropped as in-flight changes (core::change_quarantine), so both reach
// the table and file of the cog loaded when they are written, whichever cog decided the
// punishment.
struct MemberRecord {
    std::int64_t guild_id = 0, member_id = 0;
    model::Json record;
    bool applied = false;
    std::optional<model::Json> previous;
    bool new_guild = false;
};

std::shared_ptr<MemberRecord> member_record(std::int64_t guild_id, std::int64_t member_id,
                                            const std::vector<std::int64_t>& former_roles) {
    auto made = std::make_shared<MemberRecord>();
    made->guild_id = guild_id;
    made->member_id = member_id;
    made->record = model::Json::object();
    made->record["roles"] = former_roles;
    made->record["timestamp"] = now_local().attr("isoformat")().cast<std::string>();
    return made;
}

core::QuarantineEdit set_record(std::shared_ptr<MemberRecord> r) {
    return [r](model::QuarantineTable& table) {
        if (!r->applied) {
            r->applied = true;
            r->new_guild = !table.contains(r->guild_id);
            if (const auto* members = table.find(r->guild_id))
                if (const model::Json* old = members->find(r->member_id)) r->previous = *old;
        }
        auto& members = table[r->guild_id];
        if (const model::Json* now = members.find(r->member_id); now && *now == r->record) return false;
        members[r->member_id] = r->record;
        return true;
    };
}

// Back to what the table held before, unless the record was replaced meanwhile.
core::QuarantineEdit drop_record(std::shared_ptr<MemberRecord> r) {
    return [r](model::QuarantineTable& table) {
        auto* members = table.find(r->guild_id);
        const model::Json* now = members ? members->find(r->member_id) : nullptr;
        if (!now || *now != r->record) return false;
        if (r->previous) {
            (*members)[r->member_id] = *r->previous;
            return true;
        }
        members->erase(r->member_id);
        if (r->new_guild && members->empty()) table.erase(r->guild_id);
        return true;
    };
}

// One edit of the member's role list: roles taken one request at a time would leave the
// member half-stripped, and any role kept still grants what it grants.
Task<void> take_roles(py::object member, py::list to_take) {
    if (py::len(to_take) == 0) co_return;
    py::dict kw;
    kw["reason"] = kQuarantineReason;
    kw["atomic"] = false;
    co_await py_await(member.attr("remove_roles")(*to_take, **kw));
}

Task<void> give_role(py::object member, py::object role) {
    co_await py_await(member.attr("add_roles")(role, py::arg("reason") = kQuarantineReason));
}

std::string powers_text(const RolePowers& powers) {
    if (powers.administrator && powers.mention_everyone) return "administrator and mention everyone";
    return powers.administrator ? "administrator" : "mention everyone";
}

// A managed role stays with the member: Discord refuses to take one away (and refuses the
// whole edit that tries). What it grants that lets them go on harming the guild is cleared
// from the role itself, unless other members hold it too. Answers the notice's line for it.
Task<std::string> disarm_kept_role(py::object role, std::int64_t member_id, std::int64_t guild_id) {
    const std::string line = cat("\u2022 ", role.attr("mention"));
    const RolePowers powers = role_powers(role);
    if (!powers.any()) co_return line;
    if (held_by_others(role, member_id)) {
        log_warning(cat("AntiNuke: Left permissions of role ", role.attr("name"), " in guild ", guild_id,
                        " unchanged: other members hold it too"));
        co_return cat(line, ": still grants ", powers_text(powers), ", other members hold it too");
    }
    auto cleared = co_await attempt(clear_role_powers(role, powers.administrator, kQuarantineReason));
    if (cleared) co_return cat(line, ": removed ", powers_text(powers), " from it");
    if (cleared.error().is(rt().Forbidden))
        log_warning(cat("No permission to edit role ", role.attr("name"), " in guild ", guild_id));
    else
        log_error(cat("Error editing role: ", cleared.error().text));
    co_return cat(line, ": still grants ", powers_text(powers), ", it could not be changed");
}

void log_stopped(std::int64_t member_id, const char* why) {
    log_warning(cat("AntiNuke: Quarantine of user ", member_id, " stopped: ", why));
}

}  // namespace

py::object quarantine_overwrite() {
    py::dict flags;
    for (const char* name : {"send_messages", "add_reactions", "speak", "stream", "connect", "use_application_commands",
                             "create_public_threads", "create_private_threads", "send_messages_in_threads"})
        flags[name] = false;
    return rt().PermissionOverwrite(**flags);
}

Task<int> apply_quarantine_overwrites(py::object bot, py::object guild, py::object role) {
    const PassOutcome pass = co_await overwrite_pass(std::move(bot), std::move(guild), std::move(role));
    co_return pass.updated;
}

Task<std::optional<bool>> quarantine(py::object self, py::object guild, py::object member, core::ConfigPtr config,
                                     py::object notice, std::vector<std::int64_t> former_roles) {
    auto& r = rt();
    const std::int64_t guild_id = id_of(guild);
    py::object bot = self.attr("bot");

    // The role the settings of the cog loaded now name: after a reload, the cog that replaced
    // the one that decided the punishment may have made or been given one since.
    if (py::object owner = core::live_cog(self); !owner.is_none() && !owner.is(self))
        config = self_call::get_guild_config(owner, guild_id);
    py::object role = py::none();
    if (const auto role_id = config->quarantine_role(); role_id && *role_id != 0)
        role = guild.attr("get_role")(py_id(*role_id));
    if (role.is_none()) {
        NewRole made = co_await create_quarantine_role(self, guild);
        if (made.role.is_none()) co_return false;
        if (!made.whole) co_return false;  // the client closed; the pass said so
        role = made.role;
    }

    const std::int64_t member_id = id_of(member);
    py::object roles = member.attr("roles");
    if (contains(roles, role)) {
        log_info(cat("AntiNuke: User ", member_id, " already quarantined, skipping duplicate quarantine"));
        co_return true;
    }
    py::list to_take, kept;
    for (py::handle held : roles) {
        if (held.attr("is_default")().cast<bool>() || held.equal(role)) continue;
        (py::bool_(held.attr("managed")) ? kept : to_take).append(held);
    }
    // A closed client takes nothing. An unloaded cog's punishment is still carried out: its
    // record goes to the cog loaded now, or to the file when none is.
    if (core::client_closed(bot)) {
        log_stopped(member_id, "the client is closed");
        co_return false;
    }

    // The record is written before the removal is sent: from then on the roles may be gone
    // whatever becomes of this frame (an error, a cancellation, a closed client), and only the
    // record lets someone give them back. A removal Discord refuses drops it again.
    const std::shared_ptr<MemberRecord> stored = member_record(guild_id, member_id, former_roles);
    const core::QuarantineEdit edit = set_record(stored);
    const core::KeptChange recorded = co_await core::change_quarantine(self, edit, true);
    if (!recorded.kept) {
        log_stopped(member_id, "its record could not be written");
        co_return false;
    }
    if (core::client_closed(bot)) {
        const core::QuarantineEdit edit = drop_record(stored);
        (void)co_await core::change_quarantine(self, edit, true);
        log_stopped(member_id, "the client is closed");
        co_return false;
    }

    enum class Stage { remove, add } stage = Stage::remove;
    auto done = co_await attempt(take_roles(member, to_take));
    if (done) {
        stage = Stage::add;
        done = co_await attempt(give_role(member, role));
    }

    if (!done) {
        const CaughtError& failure = done.error();
        if (core::client_closed(bot)) {
            log_stopped(member_id, "the client is closed");
            co_return false;
        }
        if (!failure.is(r.HTTPException)) failure.rethrow();
        if (failure.is(r.Forbidden))
            log_error(cat("AntiNuke: Failed to quarantine user ", member_id, " - missing permissions: ", failure.text));
        else
            log_error(cat("AntiNuke: Failed to quarantine user ", member_id, " - API error: ", failure.text));
        // Refused, the removal took nothing; a failed grant leaves the roles gone and the
        // record is what gives them back.
        if (stage == Stage::remove) {
            const core::QuarantineEdit edit = drop_record(stored);
            (void)co_await core::change_quarantine(self, edit, true);
        }
        co_return false;
    }

    std::vector<std::string> kept_lines;
    for (py::handle held : kept) {
        py::object kept_role = py::reinterpret_borrow<py::object>(held);
        std::string line = co_await disarm_kept_role(std::move(kept_role), member_id, guild_id);
        kept_lines.push_back(std::move(line));
    }

    add_field(notice, "Action Taken",
              "User has been quarantined. Their roles have been removed and they cannot interact with the server.");
    if (!kept_lines.empty()) {
        std::string value = "Discord does not allow removing these roles:";
        for (const std::string& line : kept_lines) value += "\n" + line;
        add_field(notice, "Managed Roles Kept", value);
    }
    log_info(cat("AntiNuke: Quarantined user ", member_id, " in guild ", guild_id));
    co_return std::nullopt;
}

}  // namespace qm::punishment
