// Role restore: every saved role whose id the guild no longer has is created again, lowest
// saved position first. Live roles are left as they are, and no role is moved.
#include <memory>
#include <optional>
#include <string>

#include "qm_antinuke/detection/own_changes.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/restore/run.hpp"

namespace qm::restore {

namespace {

// The saved role icon, or nothing when the download fails or answers anything but 200: the
// role is then created without it rather than not at all.
Task<std::optional<py::bytes>> role_icon(py::object url) {
    auto icon = co_await attempt(download(url, std::make_shared<int>(0)));
    co_return icon ? *std::move(icon) : std::nullopt;
}

// One saved role, created again with its settings and icon.
Task<void> restore_role(RunPtr run, const Json& role_data) {
    py::object guild = run->guild;
    py::dict kwargs;
    kwargs["name"] = py_of(model::required(role_data, "name"));
    kwargs["permissions"] = rt().Permissions(py_of(model::required(role_data, "permissions")));
    kwargs["color"] = rt().Color(py_of(model::required(role_data, "color")));
    kwargs["hoist"] = py_of(model::required(role_data, "hoist"));
    kwargs["mentionable"] = py_of(model::required(role_data, "mentionable"));
    // The library takes a role's icon image or unicode emoji as one `display_icon`
    // argument; the image wins when both were saved, as it does on the platform.
    std::optional<py::bytes> icon;
    if (model::is_set(role_data, "icon")) icon = co_await role_icon(py_of(role_data["icon"]));
    if (icon)
        kwargs["display_icon"] = *icon;
    else if (model::is_set(role_data, "unicode_emoji"))
        kwargs["display_icon"] = py_of(role_data["unicode_emoji"]);
    // Its creation event is then known as the bot's own.
    detection::OwnChange own(run->self, id_of(guild), detection::support::OwnKind::role_create);
    py::object role = co_await py_await(guild.attr("create_role")(**kwargs));
    own.succeeded(id_of(role));
    if (auto saved_id = model::record_id(role_data)) run->restored_roles[*saved_id] = role;
    run->counts.created_roles += 1;
    log_info(cat("Restored role: ", str_of_json(role_data["name"])));
}

}  // namespace

Task<void> restore_roles(RunPtr run) {
    co_await restore_by_position(run, "roles", "Error restoring role ", &restore_role);
    co_await sleep(1.0);
    core::stop_if_told(run->self);
    co_await py_await(run->guild.attr("fetch_roles")());
}

}  // namespace qm::restore
