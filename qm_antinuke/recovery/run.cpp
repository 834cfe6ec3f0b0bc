// The recovery run: the guild's recovery flag, the backup, the audit-log scan of the
// attacker's last ten minutes, the undoing steps in their order, and the report.
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "qm_antinuke/core/async_files.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/runtime.hpp"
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

// The runs under way, by cog state and guild. The recovery flag says the same, but it is a
// map the host may change (and so start a second run beside the first).
std::multiset<std::pair<const core::CogState*, std::int64_t>>& active_runs() {
    static auto* runs = new std::multiset<std::pair<const core::CogState*, std::int64_t>>();
    return *runs;
}

class ActiveRun {
public:
    ActiveRun(const core::CogState& st, std::int64_t guild_id) : key_(&st, guild_id) { active_runs().insert(key_); }
    ~ActiveRun() { active_runs().erase(active_runs().find(key_)); }
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;

private:
    std::pair<const core::CogState*, std::int64_t> key_;
};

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

Task<void> scan_audit_log(Run run) {
    AsyncIter entries(run->guild.attr("audit_logs")(py::arg("limit") = 100, py::arg("user") = run->member,
                                                    py::arg("after") = run->cutoff_time, py::arg("oldest_first") = true));
    while (auto entry = co_await entries.next()) {
        py::object action = entry->attr("action");
        for (const ScanRow& row : kScanRows) {
            if (!action.equal(rt().AuditLogAction.attr(row.action))) continue;
            py::object target = entry->attr("target");
            if (py::bool_(target)) {
                const std::int64_t target_id = id_of(target);
                if (row.set) ((*run).*(row.set)).add(target_id);
                py::object name = py::getattr(target, "name", py::str(row.default_name));
                log_info(cat(row.text, name, " (ID: ", target_id, ")"));
            }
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
        py::arg("description") = cat("Intelligent recovery completed after attack by ", run->member.attr("mention")),
        py::arg("color") = color("blue"), py::arg("fields") = fields, py::arg("user") = py::none()));
    py::list texts;
    for (const auto& t : actions) texts.append(py::str(t));
    co_await py_await(run->self.attr("send_owner_alert")(run->guild, run->member, texts));
    log_info(cat("AntiNuke: Recovery completed for guild ", guild_id, ". Total actions: ", actions.size()));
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
    co_await undo_created(run);
    co_await recreate_channels(run);
    co_await recreate_roles(run);
    co_await revert_role_permissions(run);
    co_await revert_channel_overwrites(run);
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
    return active_runs().count({&st, guild_id}) != 0;
}

Task<void> recover_changes(py::object self, py::object guild, py::object member) {
    core::CogState& st = core::state_of(self);
    const std::int64_t guild_id = id_of(guild);
    if (const bool* active = st.recovery_locks.find(guild_id); active && *active) {
        log_info(cat("AntiNuke: Recovery already in progress for guild ", guild_id,
                     ", skipping duplicate recovery"));
        co_return;
    }
    RecoveryFlag flag(st, guild_id);
    const ActiveRun active(st, guild_id);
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
