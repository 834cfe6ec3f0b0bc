// The recovery run: the guild's recovery flag, the backup, the audit-log scan of the
// attacker's last ten minutes, the undoing steps in their order, and the report.
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/core/async_files.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/recovery/follow.hpp"
#include "qm_antinuke/recovery/model/report.hpp"
#include "qm_antinuke/recovery/recovery.hpp"
#include "qm_antinuke/recovery/run_state.hpp"

namespace qm::recovery {

namespace {

// Clears the guild's flag however the run ends: normally, with an error, by cancellation,
// or with its frame destroyed while suspended.
class RecoveryFlag {
public:
    RecoveryFlag(core::CogState& st, std::int64_t guild_id) : st_(st), guild_id_(guild_id) {
        st_.recovery_locks[guild_id_] = true;
    }
    ~RecoveryFlag() {
        bool* flag = st_.recovery_locks.find(guild_id_);
        if (!flag) return;
        *flag = false;
        clean_up_quietly("logging the end of a recovery",
                         [&] { log_info(cat("AntiNuke: Released recovery lock for guild ", guild_id_)); });
    }
    RecoveryFlag(const RecoveryFlag&) = delete;
    RecoveryFlag& operator=(const RecoveryFlag&) = delete;

private:
    core::CogState& st_;
    std::int64_t guild_id_;
};

// The recoveries of one guild on one cog: the member whose run has the guild now, and the
// members waiting for it, in the order they came. Runs of one guild go one after the other: a
// run recreates from the guild as the run before it left it, and one attacker's run never
// undoes another's work.
struct Waiter {
    std::int64_t member_id;
    py::object wake;  // an asyncio future, given a result when the guild is handed to it
    bool handed = false;
};

struct GuildQueue {
    std::optional<std::int64_t> running;
    std::deque<std::shared_ptr<Waiter>> waiting;

    bool has(std::int64_t member_id) const {
        if (running == member_id) return true;
        for (const auto& w : waiting)
            if (w->member_id == member_id) return true;
        return false;
    }
    bool idle() const { return !running && waiting.empty(); }
};

using QueueKey = std::pair<const core::CogState*, std::int64_t>;

std::map<QueueKey, GuildQueue>& guild_queues() {
    static auto* queues = new std::map<QueueKey, GuildQueue>();
    return *queues;
}

// A recovery's place in its guild's queue: the guild itself, or a wait for it. Given up
// however the frame ends: a wait leaves the queue, and the guild goes to the first member
// still waiting (one whose wait was cancelled is passed over).
class GuildTurn {
public:
    GuildTurn(const core::CogState& st, std::int64_t guild_id, std::int64_t member_id) : key_(&st, guild_id) {
        if (auto it = guild_queues().find(key_); it == guild_queues().end() || it->second.idle()) {
            guild_queues()[key_].running = member_id;
            return;
        }
        // Made before the queue is touched: nothing below runs Python.
        py::object wake = rt().asyncio.attr("get_running_loop")().attr("create_future")();
        waiter_ = std::make_shared<Waiter>(Waiter{member_id, std::move(wake)});
        guild_queues()[key_].waiting.push_back(waiter_);
    }
    ~GuildTurn() {
        auto it = guild_queues().find(key_);
        if (it == guild_queues().end()) return;
        GuildQueue& queue = it->second;
        if (waiter_ && !waiter_->handed) {
            std::erase(queue.waiting, waiter_);
        } else {
            queue.running.reset();
            hand_on(queue);
        }
        if (queue.idle()) guild_queues().erase(it);
    }
    GuildTurn(const GuildTurn&) = delete;
    GuildTurn& operator=(const GuildTurn&) = delete;

    // What to await before the run may start; None when the guild is this run's already.
    py::object wait() const { return waiter_ ? waiter_->wake : py::none(); }

private:
    static void hand_on(GuildQueue& queue) noexcept {
        while (!queue.waiting.empty()) {
            std::shared_ptr<Waiter> next = queue.waiting.front();
            queue.waiting.pop_front();
            // Our own future: asking it and giving it its result run no Python code.
            bool cancelled = true;
            clean_up_quietly("handing a guild to the next recovery", [&] {
                if (next->wake.attr("done")().cast<bool>()) return;
                next->wake.attr("set_result")(py::none());
                cancelled = false;
            });
            if (cancelled) continue;
            next->handed = true;
            queue.running = next->member_id;
            return;
        }
    }

    QueueKey key_;
    std::shared_ptr<Waiter> waiter_;
};

// Whether a recovery for `member_id` of the guild already runs or waits on this cog.
bool queued(const core::CogState& st, std::int64_t guild_id, std::int64_t member_id) {
    auto it = guild_queues().find({&st, guild_id});
    return it != guild_queues().end() && it->second.has(member_id);
}

// Whether no recovery of the guild runs or waits on this cog.
bool guild_idle(const core::CogState& st, std::int64_t guild_id) {
    auto it = guild_queues().find({&st, guild_id});
    return it == guild_queues().end() || it->second.idle();
}

struct ScanRow {
    const char* action;
    IdSet RunState::*set;  // nullptr: only logged
    const char* default_name;
    const char* text;
};

const ScanRow kScanRows[] = {
    {"channel_delete", &RunState::deleted_channel_ids, "Unknown Channel", "AntiNuke: Found deleted channel: "},
    {"role_delete", &RunState::deleted_role_ids, "Unknown Role", "AntiNuke: Found deleted role: "},
    {"channel_create", &RunState::created_channel_ids, "Unknown Channel", "AntiNuke: Found created channel: "},
    {"role_create", &RunState::created_role_ids, "Unknown Role", "AntiNuke: Found created role: "},
    {"ban", &RunState::banned_user_ids, "Unknown User", "AntiNuke: Found banned user: "},
    {"kick", nullptr, "Unknown User", "AntiNuke: Found kicked user: "},
};

// Every entry of the attacker inside the window, oldest first, page after page: an attack of
// any size is read whole, and the read ends with the attacker's last entry.
Task<void> scan_audit_log(Run run) {
    co_await detection::support::leave_reads_to_monitors(run->guild);
    AsyncIter entries(run->guild.attr("audit_logs")(py::arg("limit") = py::none(), py::arg("user") = run->member,
                                                    py::arg("after") = run->cutoff_time, py::arg("oldest_first") = true));
    py::object role_update = rt().AuditLogAction.attr("role_update");
    const py::object overwrite_actions[] = {rt().AuditLogAction.attr("overwrite_create"),
                                            rt().AuditLogAction.attr("overwrite_update"),
                                            rt().AuditLogAction.attr("overwrite_delete")};
    while (auto entry = co_await entries.next()) {
        py::object action = entry->attr("action");
        bool matched = false;
        for (const ScanRow& row : kScanRows) {
            if (!action.equal(rt().AuditLogAction.attr(row.action))) continue;
            matched = true;
            py::object target = entry->attr("target");
            if (py::bool_(target)) {
                const std::int64_t target_id = id_of(target);
                if (row.set) ((*run).*(row.set)).add(target_id);
                if (row.set == &RunState::banned_user_ids) run->ban_entries[target_id].push_back(id_of(*entry));
                py::object name = py::getattr(target, "name", py::str(row.default_name));
                log_info(cat(row.text, name, " (ID: ", target_id, ")"));
            }
            break;
        }
        if (matched) continue;
        if (action.equal(role_update)) {
            py::object target = entry->attr("target");
            if (py::bool_(target)) run->edited_role_ids.push_back(id_of(target));
            continue;
        }
        for (const py::object& overwrite : overwrite_actions) {
            if (!action.equal(overwrite)) continue;
            py::object target = entry->attr("target");
            if (!py::bool_(target)) break;
            py::object channel_id = py::getattr(target, "id", py::none());
            if (!channel_id.is_none()) run->overwritten_channel_ids.push_back(channel_id.cast<std::int64_t>());
            break;
        }
    }
}

Task<void> report(Run run) {
    core::stop_if_told(run->self);
    const std::int64_t guild_id = id_of(run->guild);
    const auto& actions = run->recovery_actions;
    if (actions.empty()) {
        log_info(cat("AntiNuke: No recovery actions needed for guild ", guild_id));
        co_return;
    }
    const auto counts = model::count_recovery_actions(actions);
    py::list fields;
    auto field = [&](const char* name, const std::string& value) {
        py::dict f;
        f["name"] = name;
        f["value"] = value;
        f["inline"] = false;
        fields.append(f);
    };
    field("Recovery Actions", model::recovery_actions_field(actions));
    field("Summary", model::recovery_summary_field(counts));
    co_await py_await(run->self.attr("log_action")(
        py::arg("guild") = run->guild,
        py::arg("title") = cat(emoji::kSync, " AntiNuke: Smart Recovery Performed"),
        py::arg("description") = cat("Intelligent recovery completed after attack by ", mention_of(run->member)),
        py::arg("color") = color("blue"), py::arg("fields") = fields, py::arg("user") = py::none()));
    py::list texts;
    for (const auto& t : actions) texts.append(py::str(t));
    co_await py_await(run->self.attr("send_owner_alert")(run->guild, run->member, texts));
    log_info(cat("AntiNuke: Recovery completed for guild ", guild_id, ". Total actions: ", actions.size()));
}

// The undoing steps, in their order.
Task<void> undo_steps(Run run) {
    co_await undo_created(run);
    co_await recreate_channels(run);
    co_await recreate_roles(run);
    co_await revert_role_permissions(run);
    co_await revert_channel_overwrites(run);
}

// Steps 5 to 11 of a run, once the backup is loaded.
Task<void> undo_and_report(Run run) {
    for (py::handle ch : run->guild.attr("channels"))
        run->current_channels[id_of(ch)] = py::reinterpret_borrow<py::object>(ch);
    for (py::handle role : run->guild.attr("roles"))
        run->current_roles[id_of(role)] = py::reinterpret_borrow<py::object>(role);
    run->cutoff_time = rt().datetime.attr("now")(rt().timezone_utc) -
                       rt().datetime_mod.attr("timedelta")(py::arg("minutes") = 10);
    log_info(cat("AntiNuke: Analyzing audit logs for malicious actions by ", run->member.attr("id")));
    co_await scan_audit_log(run);

    core::stop_if_told(run->self);
    auto undone = co_await attempt(undo_steps(run));
    // A quarantine role the run made again is named last: its channel pass must come after the
    // overwrites of the attacker's channels were set back to the backup's, which does not hold
    // the new role. And however the steps ended (stopped by an unload, a failure), since the
    // role exists either way.
    co_await follow_remade_quarantine_role(run->self, run->guild, run->recreated_roles);
    if (!undone) undone.error().rethrow();
    co_await report(run);
}

Task<model::Json> read_backup(py::object backup_file) {
    std::filesystem::path path(str_of(backup_file));
    const std::string content = co_await core::read_file_async(path);
    co_return model::parse_json(content);
}

// Answers the parsed document, or nothing when the run must end here (already logged).
Task<std::optional<model::Json>> load_backup(py::object self, std::int64_t guild_id) {
    py::object backup_file = co_await py_await(self.attr("get_latest_backup")(py_id(guild_id)));
    if (backup_file.is_none()) {
        log_warning(cat("No backup available for recovery in guild ", guild_id));
        co_return std::nullopt;
    }
    auto doc = co_await attempt(read_backup(backup_file));
    if (!doc) {
        log_error(cat("Error loading backup for recovery: ", doc.error().text));
        co_return std::nullopt;
    }
    co_return *std::move(doc);
}

Task<void> recover_from_backup(py::object self, py::object guild, py::object member, std::int64_t guild_id) {
    auto doc = co_await load_backup(self, guild_id);
    if (!doc) co_return;
    auto run = std::make_shared<RunState>();
    run->self = self;
    run->guild = guild;
    run->member = member;
    run->backup = std::move(*doc);
    co_await undo_and_report(run);
}

}  // namespace

bool run_active(const core::CogState& st, std::int64_t guild_id) {
    auto it = guild_queues().find({&st, guild_id});
    return it != guild_queues().end() && it->second.running.has_value();
}

Task<void> recover_changes(py::object self, py::object guild, py::object member) {
    // A repair goes before any other request of the bot.
    RequestsFirst first;
    core::CogState& st = core::state_of(self);
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t member_id = id_of(member);
    // A second run for the same attacker would recreate what the first one recreates. A flag
    // the host set with no run of ours under way says the same of a run we cannot see.
    const bool* flagged = st.recovery_locks.find(guild_id);
    if (queued(st, guild_id, member_id) || (guild_idle(st, guild_id) && flagged && *flagged)) {
        log_info(cat("AntiNuke: Recovery already in progress for guild ", guild_id,
                     ", skipping duplicate recovery"));
        co_return;
    }
    GuildTurn turn(st, guild_id, member_id);
    if (py::object wait = turn.wait(); !wait.is_none()) {
        log_info(cat("AntiNuke: Recovery for ", member_id, " in guild ", guild_id,
                     " waits for the recovery in progress"));
        co_await py_await(wait);
        // Stopped while it waited: the guild is no longer this cog's to repair.
        if (const char* why = core::stop_reason(self)) {
            log_warning(cat("AntiNuke: Recovery for guild ", guild_id, " stopped: ", why));
            co_return;
        }
    }
    RecoveryFlag flag(st, guild_id);
    auto done = co_await attempt(recover_from_backup(self, guild, member, guild_id));
    if (done) co_return;
    // Whatever ended the run once it should stop (its own check, or a request that failed on
    // the closed client) is said once, in place of an error line for each item left.
    if (const char* why = core::stop_of(self, done.error())) {
        log_warning(cat("AntiNuke: Recovery for guild ", guild_id, " stopped: ", why));
        co_return;
    }
    log_error(cat("Error during recovery process: ", done.error().text));
    log_error(done.error().traceback());
}

void add_methods(ClassBuilder& cog) {
    cog.def<&recover_changes>("recover_changes", {{"guild"}, {"member"}},
                  "Undo an attacker's changes of the last ten minutes from the audit log and the backup.");
    cog.def<&cleanup_malicious_messages>("cleanup_malicious_messages", {{"guild"}, {"member"}},
                  "Delete what a member wrote in the guild's text channels in the last 24 hours.");
    cog.def<&restore_channel_messages>("restore_channel_messages", {{"channel"}, {"original_channel_id"}},
                  "Repost a deleted channel's saved messages into its recreated channel.");
}

}  // namespace qm::recovery
