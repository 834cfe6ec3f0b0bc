// Channel-permission monitor: fresh overwrite creations, updates and deletions are counted
// per actor under "permissions_update", each entry once, with at most one read of them per
// guild every two seconds.
#include <algorithm>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/entry_search.hpp"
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
constexpr const char* kOverwriteActions[] = {"overwrite_create", "overwrite_update", "overwrite_delete"};

// When the guild's read may be made: now (once the entries have landed), or later, as if the
// update came when the cooldown of the last read ends. An update that comes while such a
// read already waits is covered by it, as that read takes every fresh entry.
enum class Turn { now, later, covered };
struct ReadTurn {
    Turn turn = Turn::now;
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
        if (const bool* waiting = st.overwrite_reads_waiting.find(guild_id); waiting && *waiting)
            return {Turn::covered, 0};
        st.overwrite_reads_waiting[guild_id] = true;
        return {Turn::later, last + kCooldown - now};
    } catch (...) {
        caught();
    }
    return {};
}

// Marks the guild's waiting read as started (or given up), however its wait ends.
class WaitingRead {
public:
    WaitingRead(core::CogState& st, std::int64_t guild_id) : st_(st), guild_id_(guild_id) {}
    ~WaitingRead() { started(); }
    void started() noexcept {
        if (bool* waiting = st_.overwrite_reads_waiting.find(guild_id_)) *waiting = false;
    }
    WaitingRead(const WaitingRead&) = delete;
    WaitingRead& operator=(const WaitingRead&) = delete;

private:
    core::CogState& st_;
    std::int64_t guild_id_;
};

}  // namespace

Task<void> on_guild_channel_update(py::object self, py::object before, py::object after) {
    py::object guild = after.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    if (!self_call::get_guild_config(self, guild_id)->enabled_on()) co_return;
    // A rename or a topic change costs no read, and leaves the next change's read its turn.
    if (before.attr("overwrites").equal(after.attr("overwrites"))) co_return;
    core::CogState& st = core::state_of(self);
    const ReadTurn turn = read_turn(st, guild_id);
    if (turn.turn == Turn::covered) co_return;
    // A read deferred to the end of the cooldown is made as if the update came then.
    double arrived = wall_time();
    if (turn.turn == Turn::later) {
        WaitingRead waiting(st, guild_id);
        co_await sleep(turn.until_turn);
        arrived = wall_time();
        waiting.started();
        // The guild's read of this turn: later updates wait for the cooldown it starts.
        core::state_of(self).perm_audit_cooldowns[guild_id] = loop_time();
    }
    co_await sleep(kEntryWait);
    co_await support::guarded(self, guild_id, "channel permission",
                                support::count_fresh_entries(self, guild, kOverwriteActions, kEntryWindow, arrived, "permissions_update"));
}

}  // namespace qm::detection
