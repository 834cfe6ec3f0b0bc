// Integration monitor: fresh integration creations and updates are counted per actor under
// "permissions_update", the counter the overwrite and role-permission monitors share, each
// entry once: the event names no integration, so every fresh entry no run counted yet is counted.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/fresh_entries.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

constexpr double kEntryWindow = 10.0;

// Creations and updates are counted. Deletions are not: removing an integration takes power away
// rather than adding it; but a deletion's entry is its event's own. The event names no
// integration, so any fresh entry of the three may be its own.
support::FreshSought integration_entries(double arrived) {
    support::FreshSought sought;
    sought.counted = {"integration_create", "integration_update"};
    sought.also_own = {"integration_delete"};
    sought.window = kEntryWindow;
    sought.arrived = arrived;
    sought.own_rule = "integration_event";
    sought.own = [](const support::Entry&) { return true; };
    return sought;
}

}  // namespace

Task<void> on_guild_integrations_update(py::object self, py::object guild) {
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(guild);
    if (!monitor_on(self, guild_id, "monitor_integrations")) co_return;
    // Let the change's audit-log entry land before reading it.
    co_await sleep(1);
    support::FreshSought sought = integration_entries(arrived);
    co_await support::guarded(self, guild_id, "integration update",
                              support::count_fresh_entries(self, guild, std::move(sought), "permissions_update"));
}

}  // namespace qm::detection
