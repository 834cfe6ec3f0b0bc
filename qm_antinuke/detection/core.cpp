// The detection core every monitor stands on: who is exempt, who made a change, whether an
// author has now done too much, and the embed that reaches a guild's log channel.
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/model/action_store.hpp"
#include "qm_antinuke/detection/audit_release.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

// The combined limit: "multiple_actions" when the guild sets one, else the default.
long long combined_limit(const model::GuildConfig& cfg) {
    if (cfg.thresholds.is_object() && cfg.thresholds.contains("multiple_actions")) {
        if (auto limit = cfg.threshold("multiple_actions")) return *limit;
        const model::Json& raw = cfg.thresholds["multiple_actions"];
        // NaN or +inf: never reached, as a count compared with it never is.
        if (raw.is_number_float()) return std::numeric_limits<long long>::max();
        throw py::type_error(cat("'>=' not supported between 'int' and the threshold ", str_of_json(raw)));
    }
    return model::kDefaultCombinedLimit;
}

// The per-type limit, absent when the guild sets none for the key. A stored entry that is
// no number cannot be compared with a count: that is an error for the calling monitor.
std::optional<long long> type_limit(const model::GuildConfig& cfg, std::string_view key) {
    if (!cfg.thresholds.is_object()) return std::nullopt;
    const auto it = cfg.thresholds.find(key);
    if (it == cfg.thresholds.end()) return std::nullopt;
    if (auto limit = cfg.threshold(key)) return limit;
    if (it->is_number_float()) return std::numeric_limits<long long>::max();
    throw py::type_error(cat("'>=' not supported between 'int' and the threshold ", str_of_json(*it)));
}

// A threshold as the settings hold it, for the warning lines.
std::string limit_text(const model::Json& value) { return str_of_json(value); }

}  // namespace

bool is_authorized(py::handle self, py::handle member) {
    if (!is_instance(member, rt().Member)) return false;
    return is_authorized_id(self, member.attr("guild"), id_of(member));
}

bool is_authorized_id(py::handle self, py::handle guild, std::int64_t user_id) {
    const auto cfg = self_call::get_guild_config(self, id_of(guild));
    if (!cfg->enabled_on()) return true;
    if (user_id == id_of(self.attr("bot").attr("user"))) return true;
    // Read after the calls above, which may run the host's code.
    const std::optional<std::int64_t> app_id = core::state_of(self).app_id;
    if (app_id && user_id == *app_id) return true;
    if (cfg->is_whitelisted(user_id)) return true;
    py::object owner_id = guild.attr("owner_id");
    return !owner_id.is_none() && owner_id.cast<std::int64_t>() == user_id;
}

bool monitor_on(py::handle self, std::int64_t guild_id, const char* flag) {
    auto config = self_call::get_guild_config(self, guild_id);
    return config->enabled_on() && config->flag(flag);
}

Task<py::object> resolve_member(py::object /*self*/, py::object guild, py::object user) {
    if (is_instance(user, rt().Member)) co_return user;
    if (guild.is_none()) co_return py::none();
    py::object found = py::none();
    py::object user_id;
    bool lookup_failed = false;
    try {
        user_id = user.attr("id");
        found = guild.attr("get_member")(user_id);
    } catch (...) {
        // Something without an id, or a guild that cannot look members up: nobody to resolve to.
        caught();
        lookup_failed = true;
    }
    if (lookup_failed) co_return py::none();
    if (!found.is_none()) co_return found;
    auto fetched = co_await attempt(py_await(guild.attr("fetch_member")(user_id)));
    // Not (or no longer) a member, or Discord would not say: nobody to resolve to.
    co_return fetched ? *std::move(fetched) : py::object(py::none());
}

bool record_action(py::handle self, std::int64_t guild_id, std::int64_t user_id, std::string_view action_type) {
    const auto cfg = self_call::get_guild_config(self, guild_id);
    if (!cfg->enabled_on()) return false;
    const double now = wall_time();
    model::UserActions& user = core::state_of(self).recent_actions[guild_id][user_id];
    user.list(action_type).push_back(now);

    const auto limit = type_limit(*cfg, action_type);
    if (limit) {
        const auto verdict = model::test_thresholds(user, action_type, now, limit, std::numeric_limits<long long>::max());
        if (verdict.crossed == model::Crossed::per_type) {
            log_warning(cat("AntiNuke: User ", user_id, " in guild ", guild_id, " exceeded ", action_type,
                            " threshold (", verdict.count, "/", limit_text(cfg->thresholds[std::string(action_type)]),
                            ")"));
            return true;
        }
    }
    const long long combined = combined_limit(*cfg);
    const auto verdict = model::test_thresholds(user, action_type, now, std::nullopt, combined);
    if (verdict.crossed == model::Crossed::combined) {
        const std::string shown = cfg->thresholds.is_object() && cfg->thresholds.contains("multiple_actions")
                                      ? limit_text(cfg->thresholds["multiple_actions"])
                                      : std::to_string(model::kDefaultCombinedLimit);
        log_warning(cat("AntiNuke: User ", user_id, " in guild ", guild_id, " exceeded combined actions threshold (",
                        verdict.count, "/", shown, ")"));
        return true;
    }
    return false;
}

Task<void> log_action(py::object self, py::object guild, std::string title, std::string description,
                      py::object color, py::object fields, py::object user) {
    const auto cfg = self_call::get_guild_config(self, id_of(guild));
    const auto channel_id = cfg->log_channel();
    if (!channel_id || *channel_id == 0) co_return;
    py::object channel = guild.attr("get_channel")(py_id(*channel_id));
    if (channel.is_none()) co_return;

    // A caller that names no colour gets the default, orange; an explicit None, no colour.
    py::object embed = make_embed(title, description, color, true);
    if (!user.is_none()) {
        embed.attr("set_author")(py::arg("name") = cat(user, " (", user.attr("id"), ")"),
                                 py::arg("icon_url") = user.attr("display_avatar").attr("url"));
    }
    if (!fields.is_none()) {
        for (py::handle field : fields) {
            py::object get = field.attr("get");
            add_field(embed, str_of(get("name", "")), str_of(get("value", "")), py::bool_(get("inline", false)));
        }
    }
    auto sent = co_await attempt(py_await(channel.attr("send")(py::arg("embed") = embed)));
    if (!sent) log_error(cat("Failed to send log message: ", sent.error().text));
}

namespace {

// How long one slice of the pruning pass may hold the event loop before it lets other work
// run; a pass over a large store then costs every other event at most this much latency.
constexpr auto kPruneSlice = std::chrono::microseconds(50);

// A slice measured in entries instead, for tests that need to know where a pass stops.
std::optional<std::size_t> g_slice_entries;

// Counts the work of a slice and says when the slice is used up. The clock is read every
// few entries only.
class SliceBudget {
public:
    SliceBudget() { restart(); }
    void restart() {
        start_ = std::chrono::steady_clock::now();
        steps_ = 0;
        checked_ = 0;
    }
    bool spent(std::size_t work) {
        steps_ += work + 1;
        if (g_slice_entries) return steps_ >= *g_slice_entries;
        if (steps_ - checked_ < 64) return false;
        checked_ = steps_;
        return std::chrono::steady_clock::now() - start_ >= kPruneSlice;
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::size_t steps_ = 0;
    std::size_t checked_ = 0;
};

// glibc keeps small freed blocks aside and merges them only when a large block is next
// asked for or given back: after a pass had freed most of a large store, that one merge held
// the loop for tens of milliseconds. Asking for a large block at the end of every slice has
// it merge what that slice freed, so the work stays spread over the slices. With another
// allocator this is one allocation.
void settle_freed_memory() {
    static void* volatile block;  // volatile, so that the pair is not optimised away
    block = std::malloc(4096);
    std::free(block);
}

std::size_t work_of(const model::UserActions& entry) {
    std::size_t n = 0;
    for (const auto& [key, times] : entry.lists) n += times.size();
    return n;
}
std::size_t work_of(const std::deque<model::ContentRecord>& records) { return records.size(); }

// The ids of the map that get() answers, in its order, gathered in slices: walking a large
// map is itself a long hold. While the walk sleeps the map may change or be replaced, so it
// picks up again at the id it was to visit next; when that entry went meanwhile, it walks
// again from the start and skips the ids it already has.
template <class GetMap>
Task<std::vector<std::int64_t>> ids_in_slices(GetMap get, SliceBudget& budget) {
    std::vector<std::int64_t> ids;
    auto* map = get();
    if (!map) co_return ids;
    std::unordered_set<std::int64_t> seen;
    bool skipping = false;
    auto it = map->begin();
    while (it != map->end()) {
        const std::int64_t id = it->first;
        ++it;
        if (!skipping || !seen.count(id)) ids.push_back(id);
        if (!budget.spent(0)) continue;
        const std::optional<std::int64_t> next = it == map->end() ? std::nullopt : std::optional(it->first);
        co_await sleep(0);
        budget.restart();
        map = get();
        if (!map || !next) break;
        it = map->locate(*next);
        if (it == map->end()) {
            seen.insert(ids.begin(), ids.end());
            skipping = true;
            it = map->begin();
        }
    }
    co_return ids;
}

// The pass looks each guild and user up again by id after every suspension: while it sleeps,
// monitors add times and users, and a host may replace a whole map, so no reference into the
// store is kept across a yield.
template <class Outer, class Prune>
Task<void> prune_in_slices(core::CogState& st, Outer core::CogState::*map, Prune prune) {
    SliceBudget budget;
    const auto outer = [&st, map] { return &(st.*map); };
    const std::vector<std::int64_t> guild_ids = co_await ids_in_slices(outer, budget);
    for (const std::int64_t gid : guild_ids) {
        const auto inner_of = [&st, map, gid] { return (st.*map).find(gid); };
        // A guild gone meanwhile is passed over before a walk is made for it: a walk that ends
        // without suspending resumes this frame from its own, and where the compiler makes no
        // tail call of that (sanitizer builds) a long run of gone guilds would nest that deep.
        if (!inner_of()) continue;
        const std::vector<std::int64_t> ids = co_await ids_in_slices(inner_of, budget);
        for (const std::int64_t id : ids) {
            auto* inner = inner_of();
            if (!inner) break;
            auto* value = inner->find(id);
            if (!value) continue;
            const std::size_t work = work_of(*value);
            if (prune(*value)) inner->erase(id);
            if (budget.spent(work)) {
                settle_freed_memory();
                co_await sleep(0);
                budget.restart();
            }
        }
        if (auto* inner = inner_of(); inner && inner->empty()) (st.*map).erase(gid);
    }
}

// ---- snapshots of channels that are gone ----
//
// Recent-message snapshots in memory are kept per channel and nothing else ever removes
// them: a guild that creates and deletes channels all day would grow them without end. A
// deleted channel's snapshots are what recovery reposts into its new copy, and it reposts
// only after recent deletions, so they go once the channel no longer exists and its newest
// snapshot is older than the horizon. Live channels keep theirs.

// Whether the list holds no snapshot from after `cutoff`. Only the plain values the system
// stores are read (a list of dicts whose "timestamp" is ISO text), so no Python code of
// anyone's runs here; anything else cannot be dated and is kept.
bool snapshots_outdated(py::handle list, double cutoff) {
    if (!is_exact_list(list)) return false;
    const auto snapshots = py::reinterpret_borrow<py::list>(list);
    if (snapshots.empty()) return true;
    const py::object newest = snapshots[0];  // the newest comes first
    if (!is_exact_dict(newest)) return false;
    static auto* key = new py::str("timestamp");
    const py::object text = dict_get(newest, *key);
    if (!text || !is_exact_str(text)) return false;
    try {
        const double made = rt().datetime.attr("fromisoformat")(text).attr("timestamp")().cast<double>();
        return made <= cutoff;
    } catch (...) {
        caught();  // not a date: kept
        return false;
    }
}

// The ids of every channel of every guild the bot is in, gathered in slices.
Task<std::unordered_set<std::int64_t>> existing_channel_ids(py::object bot, SliceBudget& budget) {
    std::unordered_set<std::int64_t> ids;
    const py::list guilds(bot.attr("guilds"));
    for (py::handle guild : guilds) {
        const py::list channels(guild.attr("channels"));
        for (py::handle channel : channels) ids.insert(id_of(channel));
        if (budget.spent(py::len(channels))) {
            co_await sleep(0);
            budget.restart();
        }
    }
    co_return ids;
}

// A channel's lock goes with its snapshots, once no snapshot work of the channel holds,
// waits for or is about to take it; the next snapshot of the channel makes a new one.
void drop_idle_lock(core::CogState& st, std::int64_t channel_id) {
    const auto busy = [&st, channel_id] {
        const int* started = st.snapshot_tasks.find(channel_id);
        return st.message_cache.contains(channel_id) || st.pending_snapshots.contains(channel_id) ||
               (started && *started > 0);
    };
    const py::object* found = st.message_cache_locks.find(channel_id);
    if (!found || busy()) return;
    const py::object lock = *found;
    bool idle = false;
    try {
        idle = !lock.attr("locked")().cast<bool>() && !py::bool_(py::getattr(lock, "_waiters", py::none()));
    } catch (...) {
        caught();  // not a lock the system made: left alone
    }
    // The lock's methods are Python: found again before it goes.
    const py::object* again = st.message_cache_locks.find(channel_id);
    if (idle && again && again->is(lock) && !busy()) st.message_cache_locks.erase(channel_id);
}

Task<void> prune_gone_channels(py::object self, core::CogState& st, double cutoff) {
    SliceBudget budget;
    std::vector<std::int64_t> candidates;
    for (const std::int64_t id : st.message_cache.ids()) {
        const py::object* found = st.message_cache.find(id);
        if (!found) continue;
        const py::object list = *found;  // held: reading it may run a collection
        if (snapshots_outdated(list, cutoff)) candidates.push_back(id);
        if (budget.spent(0)) {
            co_await sleep(0);
            budget.restart();
        }
    }
    for (const std::int64_t id : st.message_cache_locks.ids())
        if (!st.message_cache.contains(id)) candidates.push_back(id);
    if (candidates.empty()) co_return;

    const std::unordered_set<std::int64_t> existing = co_await existing_channel_ids(self.attr("bot"), budget);
    for (const std::int64_t id : candidates) {
        if (existing.count(id)) continue;
        if (const py::object* found = st.message_cache.find(id)) {
            const py::object list = *found;
            if (!snapshots_outdated(list, cutoff)) continue;
            const py::object* again = st.message_cache.find(id);
            if (!again || !again->is(list)) continue;
            st.message_cache.erase(id);
        }
        drop_idle_lock(st, id);
        if (budget.spent(0)) {
            co_await sleep(0);
            budget.restart();
        }
    }
}

}  // namespace

void set_prune_slice_entries(std::optional<std::size_t> entries) { g_slice_entries = entries; }

Task<void> clear_old_actions(py::object self) {
    core::CogState& st = core::state_of(self);
    const double cutoff = wall_time() - model::kHistoryHorizon;
    co_await prune_in_slices(st, &core::CogState::recent_actions,
                             [cutoff](model::UserActions& entry) { return model::prune_entry(entry, cutoff); });
    co_await prune_in_slices(st, &core::CogState::recent_message_contents,
                             [cutoff](std::deque<model::ContentRecord>& records) {
                                 return model::prune_records(records, cutoff);
                             });
    co_await prune_gone_channels(self, st, cutoff);
    // What the monitors read and no search needs any more, had its timer not run.
    support::release_expired(core::state_of(self), wall_time());
}

Task<void> on_guild_remove(py::object self, py::object guild) {
    // What was read of a guild the bot left serves no event any more.
    support::forget_guild(core::state_of(self), id_of(guild));
    co_return;
}

namespace {

Task<py::object> is_authorized_method(py::object self, py::object member) { co_return py::bool_(is_authorized(self, member)); }

Task<py::object> record_action_method(py::object self, std::int64_t guild_id, std::int64_t user_id, std::string action_type) {
    co_return py::bool_(record_action(self, guild_id, user_id, action_type));
}

// The texts and the list of fields are checked at the call, as every method's arguments are.
Task<py::object> log_action_method(py::object self, py::object guild, std::string title, std::string description,
                                   py::object color, std::optional<py::list> fields, py::object user) {
    // Chosen before the co_await: GCC 12 mishandles a conditional temporary inside one.
    py::object field_list = fields ? py::object(*fields) : py::object(py::none());
    co_await log_action(self, guild, std::move(title), std::move(description), color, field_list, user);
    co_return py::none();
}

}  // namespace

void add_methods(ClassBuilder& cog) {
    cog.def<&is_authorized_method>("is_authorized", {{"member"}});
    cog.def<&resolve_member>("_resolve_member", {{"guild"}, {"user"}});
    cog.def<&record_action_method>("record_action", {{"guild_id"}, {"user_id"}, {"action_type"}});
    // One colour object serves every call that names none, as a default argument would.
    py::object orange = color("orange");
    cog.def<&log_action_method>("log_action", {{"guild"}, {"title"}, {"description"}, {"color", {}, orange},
                                                     {"fields", {}, py::none()}, {"user", {}, py::none()}});
}

}  // namespace qm::detection
