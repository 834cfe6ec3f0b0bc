// Channel-permission monitor: fresh overwrite creations, updates and deletions are counted
// per actor under "permissions_update", behind a per-guild cooldown.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

// Bursts of channel updates (a whole category re-synced) would otherwise read the audit log
// three times per update.
constexpr double kCooldown = 2.0;
constexpr double kEntryWindow = 10.0;
constexpr const char* kOverwriteActions[] = {"overwrite_create", "overwrite_update", "overwrite_delete"};

// Answers false when the guild's last update that passed lies less than the cooldown back;
// a passing update renews the stamp. A failure here must not hide an attack: the update is
// then examined anyway.
bool passes_cooldown(core::CogState& st, std::int64_t guild_id) {
    try {
        const double now = loop_time();
        const double* stamp = st.perm_audit_cooldowns.find(guild_id);
        const double last = stamp ? *stamp : 0.0;
        if (now - last < kCooldown) return false;
        st.perm_audit_cooldowns[guild_id] = now;
    } catch (...) {
        caught();
    }
    return true;
}

// Takes the newest entry of each overwrite action, whatever channel it names.
Task<void> attribute_overwrites(py::object self, py::object guild) {
    const std::int64_t guild_id = id_of(guild);
    for (const char* action : kOverwriteActions) {
        AsyncIter entries(support::audit_log(guild, 1, action));
        while (auto entry = co_await entries.next()) {
            const Counted counted = co_await count_entry_author(self, guild_id, *entry, kEntryWindow, "permissions_update");
            if (counted == Counted::exempt) co_return;
            if (counted == Counted::crossed) co_await self_call::apply_punishment(self, guild, entry->attr("user"));
        }
    }
}

}  // namespace

Task<void> on_guild_channel_update(py::object self, py::object before, py::object after) {
    py::object guild = after.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    if (!passes_cooldown(core::state_of(self), guild_id)) co_return;
    if (before.attr("overwrites").equal(after.attr("overwrites"))) co_return;
    // Let the change's audit-log entries land before reading them.
    co_await sleep(1);
    co_await support::guarded(guild_id, "channel permission", attribute_overwrites(self, guild));
}

}  // namespace qm::detection
