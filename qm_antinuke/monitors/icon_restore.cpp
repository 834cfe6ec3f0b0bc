// The server icon to put back after an unauthorised icon change: the image saved in the
// guild's backup (embedded, else downloaded from the saved address), or none, in which case
// the monitor removes the icon rather than leave the author's in place.
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "qm_antinuke/core/async_files.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/http.hpp"
#include "qm_antinuke/monitors/common.hpp"
#include "qm_antinuke/monitors/monitors.hpp"

namespace qm::monitors {

namespace {


Task<py::object> read_saved_icon(py::object path, py::object guild_id) {
    const std::string text = co_await core::read_file_async(str_of(path));
    py::object doc = rt().json.attr("loads")(py::bytes(text));
    py::object icon = doc.attr("get")("guild_icon");
    log_info(cat("AntiNuke: Loaded icon backup data for guild ", guild_id, ": ", !icon.is_none()));
    co_return icon;
}

// The backup's "guild_icon" value, or None when there is no readable backup.
Task<py::object> saved_icon(py::object self, py::object guild_id) {
    py::object path = co_await py_await(self.attr("get_latest_backup")(guild_id));
    if (path.is_none()) co_return py::none();
    auto icon = co_await attempt(read_saved_icon(path, guild_id));
    if (icon) co_return *std::move(icon);
    log_error(cat("Error loading backup for icon restoration: ", icon.error().text));
    co_return py::none();
}

// GETs the saved address; answers the body on HTTP 200, else None with the status in `status`.
Task<py::object> download(py::object url, int* status) {
    Download got = co_await http_get(std::move(url));
    *status = got.status;
    co_return got.body ? py::object(*got.body) : py::object(py::none());
}

// The image the saved record gives (its base64 data, else a download of its address) and
// what will be done; the image is None when the icon will be removed.
Task<std::pair<py::object, std::string>> image_from_saved(py::object saved, py::object guild_id) {
    py::object image = py::none();
    std::string status;
    py::object data = saved.attr("get")("data", py::none());
    py::object url;
    if (truthy(data)) {
        image = py::module_::import("base64").attr("b64decode")(data);
        status = "restored from backup (base64)";
        log_info(cat("AntiNuke: Successfully restored icon from base64 backup data for guild ", guild_id));
    } else if (url = saved.attr("get")("url", py::none()); truthy(url)) {
        int http_status = 0;
        py::object body = co_await download(url, &http_status);
        if (http_status == 200) {
            image = body;
            status = "restored from backup (URL)";
            log_info(cat("AntiNuke: Successfully downloaded original icon from backup URL for guild ", guild_id));
        } else {
            log_warning(cat("AntiNuke: Failed to download icon from backup URL: HTTP ", http_status));
            status = "removed (backup URL expired)";
        }
    } else {
        log_warning(cat("AntiNuke: No icon data or URL available in backup for guild ", guild_id));
        status = "removed (no backup data available)";
    }
    co_return std::make_pair(image, status);
}

}  // namespace

Task<py::object> resolve_backup_icon(py::object self, py::object guild_id) {
    py::object saved = co_await saved_icon(self, guild_id);
    py::object image = py::none();
    std::string status;

    if (!saved.is_none() && truthy(saved)) {
        auto resolved = co_await attempt(image_from_saved(saved, guild_id));
        if (resolved) {
            std::tie(image, status) = *std::move(resolved);
        } else {
            log_error(cat("AntiNuke: Error restoring icon from backup: ", resolved.error().text));
            status = "removed (backup restoration error)";
        }
    } else if (saved.is_none()) {
        status = "removed (server originally had no icon)";
        log_info(cat("AntiNuke: Server originally had no icon, will remove current icon for guild ", guild_id));
    } else {
        log_warning(cat("AntiNuke: No icon backup data available for guild ", guild_id));
        status = "removed (no backup available)";
    }
    co_return py::make_tuple(image, status);
}

void add_icon_methods(ClassBuilder& cog) {
    cog.def<&resolve_backup_icon>("_resolve_backup_icon", {{"guild_id"}},
                  "The icon saved in the guild's backup as (image bytes or None, what will be done).");
}

}  // namespace qm::monitors
