// Quarantine: the member keeps their membership but loses every role, and gets one role that
// may not write, speak or join anywhere. The former roles are recorded so an administrator
// can give them back.
#include "qm_antinuke/punishment/quarantine.hpp"

#include "qm_antinuke/detection/self_calls.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::punishment {

namespace {

constexpr const char* kQuarantineReason = "AntiNuke: Quarantining user";

// Creates the guild's quarantine role and denies it on every current channel. Answers the
// role, or None when Discord refused to create it.
Task<py::object> create_quarantine_role(py::object self, py::object guild, core::ConfigPtr config) {
    auto& r = rt();
    auto created = co_await attempt(py_await(guild.attr("create_role")(
        py::arg("name") = "Quarantined", py::arg("color") = r.Color.attr("dark_gray")(),
        py::arg("reason") = "AntiNuke: Creating quarantine role", py::arg("permissions") = r.Permissions.attr("none")())));
    if (!created) {
        if (!created.error().is(r.Forbidden)) created.error().rethrow();
        log_error("AntiNuke: Failed to create quarantine role - missing permissions");
        co_return py::none();
    }
    py::object role = *created;
    const std::int64_t guild_id = id_of(guild);
    config->quarantine_role_id = id_of(role);
    co_await self_call::save_config(self, guild_id);

    co_await apply_quarantine_overwrites(guild, role);
    co_return role;
}

void store_record(core::CogState& st, std::int64_t guild_id, std::int64_t member_id,
                  const std::vector<std::int64_t>& former_roles) {
    model::Json record = model::Json::object();
    record["roles"] = former_roles;
    record["timestamp"] = now_local().attr("isoformat")().cast<std::string>();
    st.quarantined_users[guild_id][member_id] = std::move(record);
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

}  // namespace

py::object quarantine_overwrite() {
    py::dict flags;
    for (const char* name : {"send_messages", "add_reactions", "speak", "stream", "connect", "use_application_commands",
                             "create_public_threads", "create_private_threads", "send_messages_in_threads"})
        flags[name] = false;
    return rt().PermissionOverwrite(**flags);
}

Task<int> apply_quarantine_overwrites(py::object guild, py::object role) {
    int updated = 0;
    py::list channels(guild.attr("channels"));
    for (py::handle channel : channels) {
        auto denied = co_await attempt(py_await(channel.attr("set_permissions")(
            role, py::arg("overwrite") = quarantine_overwrite(), py::arg("reason") = kQuarantineOverwriteReason)));
        if (denied)
            ++updated;
        else if (!denied.error().is(rt().Forbidden))
            log_error(cat("Error setting channel permissions for quarantine role: ", denied.error().text));
    }
    co_return updated;
}

Task<std::optional<bool>> quarantine(py::object self, py::object guild, py::object member, core::ConfigPtr config,
                                     py::object notice, std::vector<std::int64_t> former_roles) {
    auto& r = rt();
    core::CogState& st = core::state_of(self);
    const std::int64_t guild_id = id_of(guild);

    py::object role = py::none();
    if (const auto role_id = config->quarantine_role(); role_id && *role_id != 0)
        role = guild.attr("get_role")(py_id(*role_id));
    if (role.is_none()) {
        role = co_await create_quarantine_role(self, guild, config);
        if (role.is_none()) co_return false;
    }

    const std::int64_t member_id = id_of(member);
    py::object roles = member.attr("roles");
    if (contains(roles, role)) {
        log_info(cat("AntiNuke: User ", member_id, " already quarantined, skipping duplicate quarantine"));
        co_return true;
    }
    py::list to_take;
    for (py::handle held : roles) {
        if (held.attr("is_default")().cast<bool>() || held.equal(role)) continue;
        to_take.append(held);
    }
    enum class Stage { remove, add } stage = Stage::remove;
    auto done = co_await attempt(take_roles(member, to_take));
    if (done) {
        stage = Stage::add;
        done = co_await attempt(give_role(member, role));
    }

    if (!done) {
        const CaughtError& failure = done.error();
        if (!failure.is(r.HTTPException)) failure.rethrow();
        if (failure.is(r.Forbidden))
            log_error(cat("AntiNuke: Failed to quarantine user ", member_id, " - missing permissions: ", failure.text));
        else
            log_error(cat("AntiNuke: Failed to quarantine user ", member_id, " - API error: ", failure.text));
        // The roles are already gone: without the record nobody could give them back.
        if (stage == Stage::add) {
            store_record(st, guild_id, member_id, former_roles);
            co_await self_call::save_quarantined_users(self);
        }
        co_return false;
    }

    store_record(st, guild_id, member_id, former_roles);
    co_await self_call::save_quarantined_users(self);
    add_field(notice, "Action Taken",
              "User has been quarantined. Their roles have been removed and they cannot interact with the server.");
    log_info(cat("AntiNuke: Quarantined user ", member_id, " in guild ", guild_id));
    co_return std::nullopt;
}

}  // namespace qm::punishment
