// The hourly backup sweep and the lookup of a guild's backup file.
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "qm_antinuke/backup/backup.hpp"
#include "qm_antinuke/backup/model/document.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::backup {

namespace {

py::object path_object(const std::filesystem::path& p) {
    static auto* Path = new py::object(py::module_::import("pathlib").attr("Path"));
    return (*Path)(p.string());
}

// Hours since the file was last written, as the difference of two local wall-clock
// readings (no time zone enters, as the interval is meant in the guild's local hours).
double hours_since_written(const std::filesystem::path& file) {
    static auto* getmtime = new py::object(py::module_::import("os").attr("path").attr("getmtime"));
    py::object last = rt().datetime.attr("fromtimestamp")((*getmtime)(file.string()));
    py::object age = rt().datetime.attr("now")() - last;
    return age.attr("total_seconds")().cast<double>() / 3600.0;
}

}  // namespace

Task<void> backup_servers(py::object self) {
    core::CogState& st = core::state_of(self);
    // The selection pass does not suspend, so no settings record changes under it.
    std::vector<std::pair<std::int64_t, core::ConfigPtr>> configs;
    for (const auto& [guild_id, stored] : st.guild_configs) configs.emplace_back(guild_id, stored.record);
    py::object bot = self.attr("bot");
    std::vector<py::object> guilds;
    for (const auto& [guild_id, cfg] : configs) {
        if (!model::json_truthy(cfg->enabled)) continue;
        if (!model::json_truthy(cfg->backups_enabled)) continue;
        const std::filesystem::path file = st.backup_dir / model::backup_file_name(guild_id);
        bool should_backup = false;
        if (!std::filesystem::exists(file)) {
            should_backup = true;
            log_info(cat("No existing backup found for guild ", guild_id, ", creating first backup"));
        } else {
            try {
                const double hours = hours_since_written(file);
                // Compared as Python compares them: a hand-edited interval of another type
                // is an error for this guild, not for the sweep.
                py::object interval = from_json(cfg->backup_interval);
                if (py::float_(hours) >= interval) {
                    should_backup = true;
                    log_info(cat("Backup interval elapsed for guild ", guild_id, ": ", model::format_hours(hours),
                                 " hours since last backup (interval: ", interval, " hours)"));
                } else {
                    log_debug(cat("Skipping backup for guild ", guild_id, ": Only ", model::format_hours(hours),
                                  " hours since last backup (interval: ", interval, " hours)"));
                }
            } catch (...) {
                log_error(cat("Error checking backup timestamp for guild ", guild_id, ": ", caught().text));
                should_backup = false;
            }
        }
        if (should_backup) {
            py::object guild = bot.attr("get_guild")(guild_id);
            if (!guild.is_none()) guilds.push_back(std::move(guild));
        }
    }
    if (guilds.empty()) co_return;
    log_info(cat("Starting parallel backup for ", guilds.size(), " guilds"));
    for (std::size_t i = 0; i < guilds.size(); i += 3) {
        py::list batch;
        for (std::size_t k = i; k < i + 3 && k < guilds.size(); ++k) batch.append(self.attr("create_backup")(guilds[k]));
        // A backup that raises neither cancels nor stops the others; answers are not read.
        co_await py_await(rt().asyncio.attr("gather")(*batch, py::arg("return_exceptions") = true));
        if (i + 3 < guilds.size()) co_await sleep(5);
    }
}

Task<py::object> get_latest_backup(py::object self, std::int64_t guild_id) {
    try {
        const std::filesystem::path file = core::state_of(self).backup_dir / cat("backup_", guild_id, ".json");
        if (std::filesystem::exists(file)) co_return path_object(file);
    } catch (...) {
        log_error(cat("Error getting latest backup: ", caught().text));
    }
    co_return py::none();
}

}  // namespace qm::backup
