// Reverting the attacker's permission edits: each role whose permissions they changed gets
// the saved permission set back, and each channel whose overwrites they touched gets its
// whole saved set of overwrites back.
#include <optional>
#include <vector>

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/recovery/follow.hpp"
#include "qm_antinuke/recovery/model/report.hpp"
#include "qm_antinuke/recovery/run_state.hpp"

namespace qm::recovery {

using model::Json;

namespace {

// Every name the library's permission set answers to, aliases included; fixed for the life
// of the interpreter.
const std::vector<model::NamedPermission>& permission_names() {
    static auto* names = [] {
        auto* out = new std::vector<model::NamedPermission>();
        py::dict valid = rt().Permissions.attr("VALID_FLAGS");
        for (auto item : valid) out->emplace_back(item.first.cast<std::string>(), item.second.cast<std::uint64_t>());
        return out;
    }();
    return *names;
}

std::uint64_t bits_of(py::handle permissions) { return permissions.attr("value").cast<std::uint64_t>(); }

// set_permissions for a target the library resolved; for a target it could not resolve
// (a bare object with only an id and a kind) the same request is made directly, since the
// library's call takes only roles and members.
Task<void> put_overwrite(py::object channel, py::object target, py::object overwrite, const char* reason) {
    const std::optional<py::object> raw = raw_http(channel);
    if (!raw || is_instance(target, rt().Role) || is_instance(target, rt().User)) {
        co_await py_await(channel.attr("set_permissions")(target, py::arg("overwrite") = overwrite,
                                                          py::arg("reason") = reason));
        co_return;
    }
    const py::object& http = *raw;
    if (overwrite.is_none()) {
        co_await py_await(http.attr("delete_channel_permissions")(channel.attr("id"), target.attr("id"),
                                                                  py::arg("reason") = reason));
        co_return;
    }
    py::tuple pair = overwrite.attr("pair")();
    const int type = py::getattr(target, "type", py::none()).is(rt().Role) ? 0 : 1;
    co_await py_await(http.attr("edit_channel_permissions")(
        channel.attr("id"), target.attr("id"), py::str(pair[0].attr("value")), py::str(pair[1].attr("value")), type,
        py::arg("reason") = reason));
}

bool same_overwrite(py::handle a, py::handle b) {
    py::tuple pa = a.attr("pair")(), pb = b.attr("pair")();
    return bits_of(pa[0]) == bits_of(pb[0]) && bits_of(pa[1]) == bits_of(pb[1]);
}

// The saved record of a channel or category: the four lists in this order.
const Json* channel_record(const Json& backup, std::int64_t channel_id) {
    for (const char* list : {"text_channels", "voice_channels", "categories", "forum_channels"})
        if (const Json* rec = model::find_record(model::document_list(backup, list), channel_id)) return rec;
    return nullptr;
}

// Puts the channel's saved overwrites back when they differ from its current ones; answers
// whether anything changed.
Task<bool> put_back_overwrites(Run run, py::object channel, const Json& rec) {
    py::dict current = channel.attr("overwrites");
    py::dict unresolved;
    for (auto item : current)
        if (!is_instance(item.first, rt().Role) && !is_instance(item.first, rt().User))
            unresolved[item.first.attr("id")] = item.first;
    py::dict saved = overwrite_map(run->guild, rec["overwrites"], unresolved);
    // A backup older than the quarantine role holds none of its overwrites: the attacker,
    // quarantined, keeps being denied here.
    deny_quarantine_role(run->self, run->guild, saved);

    bool changed = py::len(current) != py::len(saved);
    if (!changed) {
        for (auto item : current) {
            py::object mine = saved.attr("get")(item.first);
            if (mine.is_none() || !same_overwrite(item.second, mine)) {
                changed = true;
                break;
            }
        }
    }
    if (!changed) co_return false;
    std::vector<py::object> targets;
    for (auto item : current) targets.push_back(py::reinterpret_borrow<py::object>(item.first));
    for (const py::object& t : targets)
        if (!saved.contains(t))
            co_await put_overwrite(channel, t, py::none(), "AntiNuke: Removing malicious permission overwrite");
    std::vector<std::pair<py::object, py::object>> wanted;
    for (auto item : saved)
        wanted.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                            py::reinterpret_borrow<py::object>(item.second));
    for (const auto& [t, ow] : wanted)
        co_await put_overwrite(channel, t, ow, "AntiNuke: Restoring permissions from backup");
    co_return true;
}

// A revert that failed: logged, and listed in the run's report, as refused or as an error.
// `refused` and `failed` open the two log lines and `listed` the report's entry; the name
// follows each.
void report_failed_revert(const Run& run, const CaughtError& error, const std::string& name, const char* refused,
                          const char* failed, const char* listed) {
    if (error.is(rt().Forbidden)) {
        log_error(refused + name);
        run->recovery_actions.push_back(listed + name + " (insufficient permissions)");
    } else {
        log_error(failed + name + ": " + error.text);
        run->recovery_actions.push_back(listed + name + " (error)");
    }
}

}  // namespace

Task<void> revert_role_permissions(Run run) {
    log_info("AntiNuke: Checking for role permission changes to revert...");
    int reverts = 0;
    const Json& roles = model::document_list(run->backup, "roles");
    // A copy: the list is the run's, and the edits below suspend.
    const std::vector<std::int64_t> role_ids = run->edited_role_ids;
    for (const std::int64_t role_id : role_ids) {
        py::object role = run->guild.attr("get_role")(py_id(role_id));
        if (role.is_none()) continue;
        const std::string role_name = str_of(role.attr("name"));
        const Json* rec = model::find_record(roles, role_id);
        if (!rec) {
            log_debug("AntiNuke: No backup data found for role " + role_name);
            continue;
        }
        auto saved_it = rec->find("permissions");
        py::object saved = rt().Permissions(saved_it == rec->end() ? py::int_(0) : from_json(*saved_it));
        py::object current = role.attr("permissions");
        const std::uint64_t saved_bits = bits_of(saved), current_bits = bits_of(current);
        if (saved_bits == current_bits) continue;

        core::stop_if_told(run->self);
        auto edited = co_await attempt(py_await(role.attr("edit")(
            py::arg("permissions") = saved,
            py::arg("reason") = cat("AntiNuke: Reverting permissions changed by ", name_of(run->member)))));
        if (!edited) {
            core::stop_if_closed(run->self);
            report_failed_revert(run, edited.error(), role_name, "AntiNuke: No permission to edit role ",
                                 "AntiNuke: Error reverting permissions for role ",
                                 "Failed to revert permissions for role: ");
            continue;
        }
        ++reverts;
        run->recovery_actions.push_back("Reverted permissions for role: " + role_name);
        log_info("AntiNuke: Reverted permissions for role " + role_name);
        const auto changes = model::permission_changes(current_bits, saved_bits, permission_names());
        const std::string text = model::permission_changes_text(changes);
        if (!text.empty()) log_info("AntiNuke: Permission changes for " + role_name + ": " + text);
    }
    if (reverts > 0) log_info(cat("AntiNuke: Successfully reverted permissions for ", reverts, " roles"));
}

Task<void> revert_channel_overwrites(Run run) {
    log_info("AntiNuke: Checking for channel permission changes to revert...");
    int reverts = 0;
    const std::vector<std::int64_t> channel_ids = run->overwritten_channel_ids;
    for (const std::int64_t channel_id : channel_ids) {
        py::object channel = run->guild.attr("get_channel")(py_id(channel_id));
        if (channel.is_none()) continue;
        const Json* rec = channel_record(run->backup, channel_id);
        if (!rec || !rec->contains("overwrites")) continue;
        const std::string channel_name = str_of(channel.attr("name"));

        core::stop_if_told(run->self);
        auto reverted = co_await attempt(put_back_overwrites(run, channel, *rec));
        if (!reverted) core::stop_if_closed(run->self);
        if (reverted && *reverted) {
            ++reverts;
            run->recovery_actions.push_back("Reverted permissions for channel: " + channel_name);
            log_info("AntiNuke: Reverted permissions for channel " + channel_name);
        } else if (!reverted) {
            report_failed_revert(run, reverted.error(), channel_name,
                                 "AntiNuke: No permission to edit channel permissions for ",
                                 "AntiNuke: Error reverting channel permissions for ", "Failed to revert channel permissions: ");
        }
    }
    if (reverts > 0) log_info(cat("AntiNuke: Successfully reverted permissions for ", reverts, " channels"));
}

}  // namespace qm::recovery
