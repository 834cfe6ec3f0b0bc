// Integration monitor: fresh integration creations and updates are counted per actor under
// "permissions_update", the counter the overwrite and role-permission monitors share.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

constexpr double kEntryWindow = 10.0;
// Deletions are not read: removing an integration takes power away rather than adding it.
constexpr const char* kIntegrationActions[] = {"integration_create", "integration_update"};

Task<void> attribute_integrations(py::object self, py::object guild) {
    const std::int64_t guild_id = id_of(guild);
    for (const char* action : kIntegrationActions) {
        AsyncIter entries(support::audit_log(guild, 5, action));
        while (auto entry = co_await entries.next()) {
            const Counted counted = co_await count_entry_author(self, guild_id, *entry, kEntryWindow, "permissions_update");
            if (counted == Counted::exempt) co_return;
            if (counted != Counted::crossed) continue;
            co_await self_call::apply_punishment(self, guild, entry->attr("user"));
            break;  // one punishment per action read; the next action is still examined
        }
    }
}

}  // namespace

Task<void> on_guild_integrations_update(py::object self, py::object guild) {
    const std::int64_t guild_id = id_of(guild);
    if (!monitor_on(self, guild_id, "monitor_integrations")) co_return;
    // Let the change's audit-log entry land before reading it.
    co_await sleep(1);
    co_await support::guarded(guild_id, "integration update", attribute_integrations(self, guild));
}

}  // namespace qm::detection
