// The restore run: loads the guild's backup document, refuses another guild's, runs the
// restore steps in order and answers (success, text).
#include "qm_antinuke/restore/restore.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qm_antinuke/core/async_files.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/http.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/recovery/follow.hpp"
#include "qm_antinuke/restore/run.hpp"

namespace qm::restore {

namespace {

// A PermissionOverwrite that hands the library the saved bit sets unchanged. The library's
// own pair() rebuilds them from the flags it names, which would silently drop any permission
// newer than the library; the named flags are still set, so the object reads as usual.
py::object& raw_overwrite_class() {
    static auto* cls = new py::object([] {
        py::dict ns;
        ns["__slots__"] = py::make_tuple("_raw_allow", "_raw_deny");
        ns["__module__"] = py::str("qm_antinuke.antinuke");
        ns["__qualname__"] = py::str("PermissionOverwrite");
        py::object type = py::type::of(py::type::of(py::int_()));  // type
        py::object c = type("PermissionOverwrite", py::make_tuple(rt().PermissionOverwrite), ns);
        c.attr("pair") = py::cpp_function(
            [](py::object self) {
                return py::make_tuple(rt().Permissions(self.attr("_raw_allow")), rt().Permissions(self.attr("_raw_deny")));
            },
            py::name("pair"), py::is_method(c));
        return c;
    }());
    return *cls;
}

}  // namespace

py::object py_of(const Json& value) { return from_json(value); }

py::dict overwrite_map(py::handle guild, const Json& records) {
    if (!records.is_array()) throw model::BackupShapeError("backup entry 'overwrites' is not a list");
    py::dict out;
    for (const Json& rec : records) {
        const Json& type = model::required(rec, "type");
        py::object id = py_of(model::required(rec, "id"));
        py::object target = type == Json("role") ? guild.attr("get_role")(id) : guild.attr("get_member")(id);
        if (target.is_none()) continue;
        py::object allow = rt().Permissions(py_of(model::required(rec, "allow")));
        py::object deny = rt().Permissions(py_of(model::required(rec, "deny")));
        py::object ow = raw_overwrite_class().attr("from_pair")(allow, deny);
        ow.attr("_raw_allow") = allow.attr("value");
        ow.attr("_raw_deny") = deny.attr("value");
        out[target] = ow;
    }
    return out;
}

std::unordered_set<std::int64_t> ids_of(py::handle objects) {
    std::unordered_set<std::int64_t> out;
    for (py::handle o : objects) out.insert(id_of(o));
    return out;
}

Task<void> restore_missing(RunPtr run, std::vector<const Json*> order, std::unordered_set<std::int64_t> existing,
                           const char* error_text, RestoreOne restore_one) {
    for (const Json* rec : order) {
        const Json& data = *rec;
        auto id = model::record_id(data);
        if (id && existing.contains(*id)) continue;

        core::stop_if_told(run->self);
        auto restored = co_await attempt(restore_one(run, data));
        if (!restored) {
            core::stop_if_closed(run->self);
            log_error(cat(error_text, str_of_json(model::required(data, "name")), ": ", restored.error().text));
            run->counts.errors += 1;
        }
    }
}

Task<void> restore_by_position(RunPtr run, const char* key, const char* error_text, RestoreOne restore_one) {
    auto existing = ids_of(run->guild.attr(key));
    auto order = model::by_position(model::required_list(run->backup, key));
    co_await restore_missing(run, std::move(order), std::move(existing), error_text, std::move(restore_one));
}

Task<std::optional<py::bytes>> download(py::object url, std::shared_ptr<int> status) {
    Download got = co_await http_get(std::move(url));
    *status = got.status;
    co_return std::move(got.body);
}

namespace {

// The steps, in their order; checked between them too: a step may end with a pause or a
// request of its own.
Task<void> restore_steps(RunPtr run) {
    co_await restore_roles(run);
    core::stop_if_told(run->self);
    co_await restore_categories(run);
    core::stop_if_told(run->self);
    co_await restore_channels(run);
    core::stop_if_told(run->self);
    co_await restore_expressions(run);
    core::stop_if_told(run->self);
    co_await restore_icon(run);
    core::stop_if_told(run->self);
    co_await correct_positions(run);
    core::stop_if_told(run->self);
}

Task<py::object> run_restore(py::object self, py::object guild, py::object backup_file) {
    py::object file = backup_file;
    if (file.is_none()) {
        file = co_await py_await(self.attr("get_latest_backup")(guild.attr("id")));
        if (file.is_none()) co_return py::make_tuple(false, "No backups found for this server.");
    }
    static auto* fsdecode = new py::object(py::module_::import("os").attr("fsdecode"));
    const std::string path = (*fsdecode)(file).cast<std::string>();
    const std::string file_name = std::filesystem::path(path).filename().string();

    auto run = std::make_shared<Run>();
    run->self = self;
    run->guild = guild;
    run->backup = model::parse_json(co_await core::read_file_async(path));
    const Json& saved_id = model::required(run->backup, "guild_id");
    auto id = model::json_int64(saved_id);
    if (!saved_id.is_number_integer() || !id || *id != id_of(guild))
        co_return py::make_tuple(false, "Backup belongs to a different server.");

    log_info(cat("Starting restoration for guild ", guild.attr("name"), " from ", file_name));
    auto restored = co_await attempt(restore_steps(run));
    // A quarantine role the run made again is named once every channel is there: the channels
    // it made carry no overwrite for the new role, which the backup does not hold. And however
    // the steps ended (stopped by an unload, a failure), since the role exists either way.
    co_await recovery::follow_remade_quarantine_role(run->self, run->guild, run->restored_roles);
    if (!restored) restored.error().rethrow();

    const auto& c = run->counts;
    std::string summary = model::restore_summary(c, file_name);
    log_info(cat("Restoration of ", guild.attr("name"), " completed. Created ", c.created_roles, " roles, ",
                 c.created_channels, " channels, and fixed ", c.position_fixes, " positions."));
    co_return py::make_tuple(true, summary);
}

}  // namespace

Task<py::object> restore_from_backup(py::object self, py::object guild, py::object backup_file) {
    auto restored = co_await attempt(run_restore(self, guild, backup_file));
    if (restored) co_return *std::move(restored);
    // Whatever ended the run once it should stop (its own check, or a request that failed on
    // the closed client) is said once, in place of an error line for each item left.
    if (const char* why = core::stop_of(self, restored.error())) {
        log_warning(cat("Restoration of ", guild.attr("name"), " stopped: ", why));
        co_return py::make_tuple(false, cat("Restoration failed: ", why));
    }
    log_error(cat("Error restoring backup: ", restored.error().text));
    log_error(restored.error().traceback());
    co_return py::make_tuple(false, "Restoration failed: " + restored.error().text);
}

void add_methods(ClassBuilder& cog) {
    cog.def<&restore_from_backup>("restore_from_backup", {{"guild"}, {"backup_file", {}, py::none()}},
                  "Rebuild what the guild lacks from its backup; answers (success, message).");
}

}  // namespace qm::restore
