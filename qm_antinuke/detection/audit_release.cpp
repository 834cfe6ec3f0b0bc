#include "qm_antinuke/detection/audit_release.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

void prune(GuildAuditLog& log, double now) {
    std::int64_t keep_from = snowflake_at(now - kReadRetention);
    if (log.kept_back_until > now)
        keep_from = std::min(keep_from, log.kept_back_to);
    else
        log.kept_back_until = 0;
    for (auto it = log.entries.begin(); it != log.entries.end();) {
        auto& entries = it->second;
        entries.erase(entries.begin(), entries.lower_bound(keep_from));
        it = entries.empty() ? log.entries.erase(it) : std::next(it);
    }
    log.every.forget_before(keep_from);
    for (auto it = log.one.begin(); it != log.one.end();) {
        it->second.forget_before(keep_from);
        it = it->second.empty() ? log.one.erase(it) : std::next(it);
    }
}

std::optional<double> keep_back(GuildAuditLog& log, std::int64_t from, double now) {
    if (from >= snowflake_at(now - kReadRetention)) return std::nullopt;
    log.kept_back_to = log.kept_back_until > now ? std::min(log.kept_back_to, from) : from;
    log.kept_back_until = now + kReadRetention;
    return log.kept_back_until;
}

namespace {

// When the oldest thing the cog holds of what was read expires; nullopt when it holds nothing.
std::optional<double> next_expiry(const core::CogState& st) {
    std::optional<double> first;
    const auto sooner = [&first](double at) { first = first ? std::min(*first, at) : at; };
    for (const auto& [guild_id, log] : st.audit_logs) {
        for (const auto& [action, entries] : log.entries) {
            if (entries.empty()) continue;
            const Entry& oldest = entries.begin()->second;
            const bool kept_back = log.kept_back_until && oldest.id >= log.kept_back_to;
            sooner(std::max(oldest.created + kReadRetention, kept_back ? log.kept_back_until : 0.0));
        }
        for (const auto& [user_id, history] : log.ban_histories) sooner(history.last + kReadRetention);
        if (!log.changes.empty()) sooner(log.changes.front().arrived + kReadRetention);
    }
    for (const auto& [guild_id, own] : st.own_changes)
        for (const auto& [key, when] : own.done) sooner(when + kReadRetention);
    for (const auto& [guild_id, counted] : st.counted_entries)
        for (const auto& [id, taken] : counted.until) sooner(taken.until);
    return first;
}

// Run by the cog's release timer. It holds the cog weakly: a dropped cog goes, and its timer
// finds nothing to do.
void release_now(py::handle cog_ref) {
    py::object cog = cog_ref();
    if (cog.is_none()) return;
    core::CogState* st = core::find_state(cog);
    if (!st) return;
    st->release_timer = py::object();
    release_expired(*st, wall_time());
    if (!st->unloaded) arm_release(cog, std::nullopt);
}

}  // namespace

void release_expired(core::CogState& st, double now) {
    for (const std::int64_t guild_id : st.audit_logs.ids()) {
        auto* log = st.audit_logs.find(guild_id);
        if (!log) continue;
        prune(*log, now);
        // A user's history goes once no event of theirs came for as long as what was read is kept.
        std::erase_if(log->ban_histories, [now](const auto& item) {
            return item.second.last + kReadRetention <= now;
        });
        // Reported in order, so the expired ones are the first.
        const auto kept = std::find_if(log->changes.begin(), log->changes.end(),
                                       [now](const ReportedChange& c) { return c.arrived + kReadRetention > now; });
        std::vector<ReportedChange> gone(std::make_move_iterator(log->changes.begin()), std::make_move_iterator(kept));
        log->changes.erase(log->changes.begin(), kept);
        // A guild with nothing held and no read on its way goes whole: what it read says
        // nothing any more, and its next event reads afresh.
        if (log->entries.empty() && log->reads.empty() && log->ban_histories.empty() &&
            log->changes.empty())
            st.audit_logs.erase(guild_id);
    }
    for (const std::int64_t guild_id : st.own_changes.ids()) {
        auto* own = st.own_changes.find(guild_id);
        if (!own) continue;
        std::erase_if(own->done, [now](const auto& item) { return item.second + kReadRetention <= now; });
        if (own->done.empty() && own->in_flight.empty()) st.own_changes.erase(guild_id);
    }
    for (const std::int64_t guild_id : st.counted_entries.ids()) {
        auto* counted = st.counted_entries.find(guild_id);
        if (!counted) continue;
        std::erase_if(counted->until, [now](const auto& item) { return item.second.until <= now; });
        if (counted->until.empty()) st.counted_entries.erase(guild_id);
    }
}

void arm_release(py::handle self, std::optional<double> due) {
    core::CogState* st = core::find_state(self);
    if (!st || st->unloaded) return;
    py::object loop = running_loop();
    // One timer on the running loop, due when the oldest thing held expires: it stays while it
    // comes no later than what was just added expires; one due later, or left on a loop that
    // stopped, is replaced here. When it runs, it arms itself again for what is left. (Only this
    // code cancels it, and it forgets a timer it cancels.)
    const auto armed = [&](double expiry) {
        return st->release_timer && st->release_loop.is(loop) && st->release_at <= expiry + 1.0;
    };
    if (due && armed(*due)) return;
    const std::optional<double> expiry = next_expiry(*st);
    if (!expiry || armed(*expiry)) return;
    static auto* release = new py::object(py::cpp_function(&release_now));
    static auto* weak_ref = new py::object(py::module_::import("weakref").attr("ref"));
    py::object cog_ref = (*weak_ref)(self);
    const double delay = std::max(0.0, *expiry - wall_time()) + 0.05;
    if (st->release_timer) st->release_timer.attr("cancel")();
    st->release_timer = loop.attr("call_later")(delay, *release, cog_ref);
    st->release_loop = std::move(loop);
    st->release_at = wall_time() + delay;
}

void forget_guild(core::CogState& st, std::int64_t guild_id) {
    // Let go of together at the end: a finaliser run by letting go finds the state already
    // without them.
    auto* log = st.audit_logs.find(guild_id);
    GuildAuditLog gone = log ? std::move(*log) : GuildAuditLog{};
    st.audit_logs.erase(guild_id);
    // The searches begun before read no more: the guild's next stay reads for itself.
    ++st.guilds_left[guild_id];
    st.counted_entries.erase(guild_id);
    if (auto* own = st.own_changes.find(guild_id)) own->done.clear();
}

void forget_all(core::CogState& st) {
    auto logs = std::exchange(st.audit_logs, {});
    st.counted_entries = {};
    for (const std::int64_t guild_id : st.own_changes.ids())
        if (auto* own = st.own_changes.find(guild_id)) own->done.clear();
    py::object timer = std::move(st.release_timer);
    py::object loop = std::move(st.release_loop);
    if (timer) {
        try {
            timer.attr("cancel")();
        } catch (...) {
            caught();
        }
    }
}

}  // namespace qm::detection::support
