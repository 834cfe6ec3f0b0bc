// Channel-permission monitor: fresh overwrite creations, updates and deletions are counted
// per actor under "permissions_update", each entry once, with at most one first read of them per
// guild every two seconds.
#include <algorithm>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/fresh_entries.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

// Bursts of channel updates (a whole category re-synced) would otherwise read the audit log
// three times per update.
constexpr double kCooldown = 2.0;
constexpr double kEntryWindow = 10.0;
// The entries of a change land a moment after its event.
constexpr double kEntryWait = 1.0;

// When the update's first read may be made: now (once the entries have landed), or, within the
// cooldown of the guild's last read, as if the update came when that cooldown ends. Every update
// is read in its own run, which waits for an entry of its own: the updates that wait for the same
// end share their reads.
struct ReadTurn {
    bool later = false;
    double until_turn = 0;  // seconds until the cooldown ends
};

// A failure of the cooldown itself must not hide an attack: the update is then read at once.
ReadTurn read_turn(core::CogState& st, std::int64_t guild_id) {
    try {
        const double now = loop_time();
        const double* stamp = st.perm_audit_cooldowns.find(guild_id);
        const double last = stamp ? *stamp : 0.0;
        if (now - last >= kCooldown) {
            st.perm_audit_cooldowns[guild_id] = now;
            return {};
        }
        return {true, last + kCooldown - now};
    } catch (...) {
        caught();
    }
    return {};
}

// An overwrite entry names its channel: the update's own is one that names the updated channel.
support::FreshSought overwrite_entries(std::int64_t channel_id, double arrived) {
    support::FreshSought sought;
    sought.counted = {"overwrite_create", "overwrite_update", "overwrite_delete"};
    sought.window = kEntryWindow;
    sought.arrived = arrived;
    sought.own_rule = "overwrite_event";
    sought.own = [channel_id](const support::Entry& entry) { return entry.target_id == channel_id; };
    return sought;
}

}  // namespace

Task<void> on_guild_channel_update(py::object self, py::object before, py::object after) {
    py::object guild = after.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    // A rename or a topic change costs no read, and leaves the next change's read its turn.
    if (before.attr("overwrites").equal(after.attr("overwrites"))) co_return;
    const ReadTurn turn = read_turn(core::state_of(self), guild_id);
    // A read deferred to the end of the cooldown is made as if the update came then.
    double arrived = wall_time();
    if (turn.later) {
        co_await sleep(turn.until_turn);
        arrived = wall_time();
        // The guild's read of this turn: later updates wait for the cooldown it starts.
        core::state_of(self).perm_audit_cooldowns[guild_id] = loop_time();
    }
    co_await sleep(kEntryWait);
    support::FreshSought sought = overwrite_entries(id_of(after), arrived);
    co_await support::guarded(self, guild_id, "channel permission",
                              support::count_fresh_entries(self, guild, std::move(sought), "permissions_update"));
}

}  // namespace qm::detection
