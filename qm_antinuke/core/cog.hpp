#pragma once
// The cog's state and the frame's operations over it. The cog object itself is a discord.py
// Cog built at import (antinuke.cpp); everything it holds lives in one CogState made by its
// __init__, reached from `self` with state_of() (core/state_keeping.cpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "qm_antinuke/core/model/id_map.hpp"
#include "qm_antinuke/core/model/quarantine.hpp"
#include "qm_antinuke/core/model/settings.hpp"
#include "qm_antinuke/core/ordered_writer.hpp"
#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/detection/model/action_store.hpp"
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/collected.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"
#include "qm_antinuke/messages/model/content_record.hpp"

namespace qm::core {

using ConfigPtr = std::shared_ptr<model::GuildConfig>;

// A guild's settings record as guild_configs holds it. A host may store an instance of its own
// subclass of AntiNukeConfig, with attributes and methods of its own: the store keeps that
// object beside the record it holds, so the guild's record reads back as the object stored,
// while every C++ reader reads and changes the record itself. An AntiNukeConfig proper keeps
// no object: it has nothing beyond its fields, and its Python face is made when asked for.
struct StoredConfig {
    ConfigPtr record;
    py::object host;  // the host's subclass instance whose record this is, or null

    StoredConfig() = default;
    // Implicit: a record the cog made itself keeps no object.
    StoredConfig(ConfigPtr r) : record(std::move(r)) {}
    StoredConfig(ConfigPtr r, py::object h) : record(std::move(r)), host(std::move(h)) {}
};

// What a suspended frame holds that only a request can give back (a repost's temporary
// webhook). bot.close() unloads the cog before it closes the client's HTTP session, so
// cog_unload starts each give-back itself, while requests still go out.
class HeldUntilUnload {
public:
    // Starts the give-back and answers its task (None when there is nothing left to give
    // back); from then on the holder has nothing to give back itself. Never raises.
    virtual py::object give_back_at_unload() noexcept = 0;

protected:
    ~HeldUntilUnload() = default;
};

// Every Python object the state holds is shown to the collector (visit_held) and let go by
// drop_held, so a cycle through the state (the cog holds it, and what it holds may reach the
// cog) is collected like any other; a field added here goes into both.
struct CogState {
    std::optional<std::int64_t> app_id;  // the bot's own id at construction; never refreshed
    std::filesystem::path config_dir, backup_dir, cache_dir;
    // The bot's connection state (bot.user is its `user`), when it has one. Held weakly: the
    // connection reaches the bot, which must not live on through a view of the state that a
    // host still holds after dropping its bot.
    WeakRef bot_connection;
    py::object redis_cache;   // RedisCache
    py::object rate_limiter;  // RateLimiter
    model::IdMap<StoredConfig> guild_configs;
    model::ActionStore recent_actions;
    model::ContentRecords recent_message_contents;
    model::QuarantineTable quarantined_users;
    // Entries of the quarantine file named beyond 64 bits, which the table cannot hold: kept to
    // be written back with it.
    model::QuarantineOverflow quarantine_overflow;
    model::IdMap<py::object> message_cache;        // channel id -> list of snapshots
    model::IdMap<bool> recovery_locks;
    // guild id -> the channels its running recovery deleted, which the guild's cached channel
    // list may still hold while the recovery cleans up messages
    model::IdMap<std::vector<std::int64_t>> recovery_deleted_channels;
    model::IdMap<py::object> message_cache_locks;  // channel id -> asyncio.Lock
    // channel id -> the snapshots (newest first) that the channel's Redis write waiting for
    // its lock will add; see backup/snapshots.cpp
    model::IdMap<py::object> pending_snapshots;
    model::IdMap<int> snapshot_tasks;  // channel id -> snapshot tasks started and not yet ended
    model::IdMap<double> perm_audit_cooldowns;
    // guild id -> the audit-log entries that events took as their own, by entry id and the rule
    // that took it ("nick", "timeout", "ban", ...), each with when it may be forgotten: an entry
    // several runs read is taken by one of them alone, and once by each rule it falls under
    struct CountedEntries {
        struct Taken {
            double until = 0;
            std::uint64_t rules = 0;  // one bit a rule
        };
        std::unordered_map<std::int64_t, Taken> until;
        std::size_t size_at_prune = 0;
    };
    model::IdMap<CountedEntries> counted_entries;
    // guild id -> what the monitors have read of its audit log
    model::IdMap<detection::support::GuildAuditLog> audit_logs;
    // When the cog began to hear the gateway's ban and unban events (wall clock): a change made
    // before had its event heard by no history of this cog.
    double bans_heard_since = 0;
    // guild id -> how many times the bot left it: a search begun before it left reads no more.
    model::IdMap<std::uint64_t> guilds_left;
    // guild id -> the bot's own requests on their way and what they made or removed
    model::IdMap<detection::support::OwnChanges> own_changes;
    // The timer that lets go of what was read once it expires (a handle of the loop it runs on).
    py::object release_timer, release_loop;
    double release_at = 0;  // when that timer is due (wall clock)
    model::IdMap<model::IdMap<double>> nick_revert_cooldowns;
    model::IdMap<model::IdMap<double>> nick_revert_backoff;
    model::IdMap<py::object> backup_locks;         // guild id -> asyncio.Lock: one backup run at a time
    // The ordered writers of the files the cog saves (settings files, the quarantine file):
    // each the one of its file in the process, shared with any other cog that writes it.
    std::map<std::filesystem::path, std::shared_ptr<OrderedWriter>> writers;
    // Per guild, the settings record whose text the guild's writer last put in place, with
    // that writer: the periodic save compares records instead of rendering every text.
    struct WrittenConfig {
        model::GuildConfig record;
        std::shared_ptr<OrderedWriter> writer;
    };
    model::IdMap<WrittenConfig> written_configs;
    // The set `_active_punishments` of in-progress keys: made on the first punishment (null
    // before), so hosts can tell whether one ever ran; a host may add keys or replace it.
    py::object active_punishments;
    // (guild id, user id) -> the users a punishment left outside the guild: banned or kicked by
    // the bot, or found gone already. Each maps to when the user had joined as the member it
    // removed (a POSIX time; -infinity where they were no member or it is not known). The bot's
    // cache may still show them for seconds, as the gateway last told it: until a member who joined
    // after that shows up, the user is no member to the bot, and their later events find nothing
    // more to do.
    std::map<std::pair<std::int64_t, std::int64_t>, double> removed_authors;
    // The member update whose listener hands it to the nickname and timeout handlers now: its
    // `before` (the copy discord.py made when it came) and the numbers its changes were noted
    // under. The member object itself is live, and a resumed session delivers the next update of
    // the member before this one's listener runs: the handler finds what this update left of the
    // field through its noted change (change_history.hpp, `reported_after`). Set just before the
    // handler is called and taken by it before it waits for anything.
    struct NotedUpdate {
        py::object before;
        std::uint64_t nick = 0, timeout = 0;
    };
    NotedUpdate noted_update;
    // Set by cog_unload. From then on the cog writes no file and changes no record: the cog
    // that replaces it (a reload) read the files and owns them.
    bool unloaded = false;
    // True only while cog_unload makes its own write of every settings file, the last one this
    // cog makes.
    bool writing_at_unload = false;
    // The files the unload wrote, and whether each write landed. A change made on this cog
    // before the unload, whose own save came too late to be written, is in that write.
    std::map<std::filesystem::path, bool> written_at_unload;
    // The panels and forms open on this cog's settings, and the tasks waiting for a typed
    // reply, held weakly (weakref.WeakSet, made on first use): cog_unload stops and ends them.
    py::object open_views, reply_waits;
    // guild id -> the quarantine role whose channel overwrites a task of its own is setting
    // (the task answers True once every channel was done): cog_unload forgets a saved role
    // whose pass may never finish.
    struct RolePass {
        std::int64_t role_id = 0;
        py::object task;
    };
    model::IdMap<RolePass> quarantine_role_passes;
    // The state an earlier __init__ of the same cog made: a frame started before may still use it.
    py::object earlier;
    // Registered by their holders for as long as they hold something; cog_unload gives each back.
    std::vector<HeldUntilUnload*> held_until_unload;
};
void visit_held(const CogState& st, Visitor& visit);
void drop_held(CogState& st);

// The cog's state; AttributeError for an object whose __init__ has not run to its end. The cog holds its
// state's owner in a slot no attribute reaches (so deleting or replacing an attribute cannot
// free it, while the collector sees it); the state lives as long as the cog and as long as a
// view holds its owner.
CogState& state_of(py::handle self);
// The same, or nullptr for an object that is not a cog of this extension.
CogState* find_state(py::handle self);
// The Python object that owns the cog's state: what a view of the state keeps alive.
py::object state_holder(py::handle self);
// The state `holder` (a state_holder) owns.
CogState& state_in(py::handle holder);
// The state a cog's __init__ builds. It is made apart from the cog, filled, then put into the
// cog's slot (install) before the steps that call the cog's own methods through the cog (a
// host's load_all_configs reads and fills `self.guild_configs`), and kept there (commit) only
// once every step has run. A build that fails leaves the cog as it was: a failure before
// install changes nothing, and roll_back after it puts back the state (and the bot) the cog
// had, or none, so a half-built state is never what the cog holds.
class NewState {
public:
    // TypeError for an object that is not a cog of this extension.
    explicit NewState(py::handle self);
    CogState& state() const noexcept { return *state_; }
    // Puts the state into the cog's slot; the one there before stays alive with it, as frames
    // started on it may still use it. `bot` is what the cog's `bot` held before, for roll_back.
    void install(py::object previous_bot);
    // The cog holds the state from now on.
    void commit() noexcept { installed_ = false; }
    // Puts back what the cog held before install. Never raises.
    void roll_back() noexcept;

private:
    py::object self_;
    py::object holder_;            // the state's owner, until install hands it to the slot
    CogState* state_ = nullptr;    // owned by holder_, then by the slot
    bool installed_ = false;
    py::object previous_bot_;
};
// The cog class: its namespace declares the state's slot before the class is built, and the
// slot is attached to the built class.
void declare_state_slot(py::dict& ns);
void attach_state_slot(py::handle cog_class);

// ---- construction and lifecycle ----
void cog_init(py::object self, py::object bot);
Task<void> cog_load(py::object self);
Task<void> start_antinuke_tasks(py::object self);
Task<void> before_tasks(py::object self);
// Writes every settings file, and the quarantine file when it does not hold the table. Answers
// None, or an awaitable of the give-backs it started (HeldUntilUnload) and of the writes of its
// files still on their way, which discord.py awaits before bot.close() goes on to close the
// HTTP session, and before reload_extension loads the cog that reads the files.
py::object cog_unload(py::object self);
Task<void> save_configs(py::object self);

// ---- what cog_unload ends ----
// Whether `cog` is this extension's cog and has been unloaded.
bool unloaded(py::handle cog);
// The panel or form (shown for the cog's settings) is stopped when the cog is unloaded.
void track_view(py::handle cog, py::handle view);
// The next message that passes `check` within `timeout` seconds, or nullopt when the time ran
// out. Unloading the cog ends the wait: the frame awaiting it then ends as cancelled, which is
// how discord.py ends a command or a button press quietly.
Task<std::optional<py::object>> wait_for_message(py::object cog, py::object check, double timeout);
// Whether a dialog may take `message` as its answer: its author holds the administrator
// permission in its channel now, as the commands' own check reads it (the dialog was opened
// by an administrator, who may have been demoted since). A reply without it is answered, as a
// panel answers such a press, and the dialog goes on waiting. Called from a wait's predicate,
// so the answer is sent as a task of its own.
bool admit_reply(py::handle message);
// Whether the bot's client has been closed: every request through it now fails alike.
bool client_closed(py::handle bot);
// Why work the cog is doing over many channels should stop now ("the client is closed",
// "the extension was unloaded"), or nullptr to go on.
const char* stop_reason(py::handle cog);
// Ends a run over many items (a recovery, a restore) at the first sign that it should stop:
// once the client is closed every request left fails alike (one error line an item), and once
// the cog is unloaded the guild is the replacing cog's. It reaches the run's catch-all, which
// logs the one line saying so.
class WorkStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Throws WorkStopped when the run should stop now: a run calls it before every item.
void stop_if_told(py::handle cog);
// Throws WorkStopped when an item's failure is the closed client's, before the caller logs it
// as the item's own.
void stop_if_closed(py::handle cog);
// Why the error that ended a run makes it a stop: a WorkStopped, or any error once the client
// is closed; nullptr for a failure of the run's own.
const char* stop_of(py::handle cog, const CaughtError& error);

// ---- settings store ----
ConfigPtr get_guild_config(CogState& st, std::int64_t guild_id);
ConfigPtr load_config(CogState& st, std::int64_t guild_id);
// Success when the guild's file now holds its record (or the guild has none), else the
// write's error; the failure is logged here already.
Task<Attempt<void>> save_config(py::object self, std::int64_t guild_id);
// Whether the guild's file certainly holds its record as it is now: the last write of the
// file landed, nothing else has touched the file since, and the record is unchanged.
bool config_on_disk(CogState& st, std::int64_t guild_id);
// What a command or panel answers, in place of its confirmation, when its change was made
// but save_config could not write it.
std::string unsaved_change_text(std::string_view error);
// Each settings file found is read by `load_config`, as `self.load_config(guild_id)` reads it.
using ConfigLoader = std::function<StoredConfig(std::int64_t)>;
void load_all_configs(CogState& st, const ConfigLoader& load_config);
// Writes every guild's file at once, blocking; an unloaded cog writes none (each guild's
// failure says so), except in cog_unload's own call.
void save_all_configs(CogState& st);

// The writer of one file, the process's one for that path (OrderedWriter::of), which the cog
// holds from its first use: the unload waits for what it still writes.
std::shared_ptr<OrderedWriter> writer_for(CogState& st, const std::filesystem::path& path);

// ---- quarantine file ----
// Success when the file now holds the table, else the write's error (already logged).
Task<Attempt<void>> save_quarantined_users(py::object self);
// The same, but leaves the file alone when it already holds the table as it is now.
Task<void> save_quarantined_users_if_changed(py::object self);
// A blocking write of the table, for unloading, when the file does not hold it already (a save
// that failed, or one still on its way); a failure is logged.
void save_unsaved_quarantine(CogState& st);
void load_quarantined_users(CogState& st);

// ---- work in flight across an unload ----
// A command, panel, dialog or punishment that began on a cog may reach its write after the cog
// was unloaded (a reload while one of its requests was in flight). Its one change then
// belongs to the cog loaded in its place, which owns the files now: the change is made there
// and saved through that cog, when the write is made. A change made on a cog before its
// unload is not made again on the next cog: its write, or the unload's own write, put it in
// the file that cog reads (the unload waits for the writes in flight), and by the time the
// change's save answers, that cog may hold a newer change of the same field or record. Only
// a change written nowhere follows to the next cog.

// Why a save asked of an unloaded cog wrote nothing, as its failure reads.
inline constexpr const char* kUnloadedReason = "the extension was unloaded";
CaughtError unloaded_error();

// `cog` while it is loaded (or when it is no cog of this extension); otherwise the bot's cog
// of the same name when this extension made it and it is loaded; otherwise None.
py::object live_cog(py::handle cog);

// What an in-flight write came to. `kept` is false only when no loaded cog took the change
// (and, for a quarantine record, no file either): the invoker must be told to do it again.
struct KeptChange {
    Attempt<void> saved;
    bool kept = false;
    ConfigPtr record;  // a settings change: the record that holds it (null when not kept)
    bool ok() const { return kept && saved.ok(); }
    // What the invoker is told in place of the confirmation when !ok().
    std::string failure_text() const;
};

// One change of a guild's settings record (setting a field, adding or removing one whitelist
// entry), applied to the record of the cog loaded at the write. It may be applied more than
// once (again on the next cog when its write reached no file), so it sets rather than flips.
// When no cog of this extension is loaded and `to_file` is set (a quarantine role a punishment
// made), it is made in the guild's settings file itself, which the next cog reads; a change
// made so must hold however often it is made, since a cog loaded during that write takes it too.
// Callers name the change before the co_await: some GCC releases destroy a temporary of a
// co_await expression twice.
using SettingsChange = std::function<void(model::GuildConfig&)>;
Task<KeptChange> change_settings(py::object cog, std::int64_t guild_id, SettingsChange change, bool to_file = false);

// One change of the quarantine table (a member's record set or removed); answers whether it
// changed anything. Applied as a settings change is; when no cog of this extension is loaded
// and `to_file` is set (a punishment whose roles are gone, a release whose roles are back), it
// is made in the file itself, which the next cog reads. A removal removes only the record it
// was meant for, so a record set since (a new quarantine) is never lost to it.
using QuarantineEdit = std::function<bool(model::QuarantineTable&)>;
Task<KeptChange> change_quarantine(py::object cog, QuarantineEdit edit, bool to_file);

// What the invoker is told when a change was not kept: no loaded cog took it.
std::string not_kept_text();

// Whether the unload of the cog whose state this is wrote `path`, and that write landed.
bool written_at_unload(const CogState& st, const std::filesystem::path& path);
// `value` as guild_configs stores it; an empty one (no record) for anything that is no
// AntiNukeConfig holding a record.
StoredConfig as_stored_config(py::handle value);

// Python bindings of the state classes (AntiNukeConfig, the hidden state holder).
void bind_state_holder(py::module_& m);
void bind_state_types(py::module_& m);
// The cog's methods over the settings and quarantine stores.
void add_methods(ClassBuilder& cog);
// Attribute views of the state on the cog class: APP_ID, config_dir, guild_configs, ...
void add_state_properties(py::dict& ns);

}  // namespace qm::core
