// Construction, lifecycle hooks and the periodic save of the cog.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/audit_release.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/model/files.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

namespace {

// The steps of __init__ that need nothing of the cog: its directories, cache and rate limiter.
void fill_state(CogState& st, py::handle bot) {
    // discord.py's Client.user reads its connection state's user; the message listener reads
    // it there, sparing a property call per message.
    py::object connection = py::getattr(bot, "_connection", py::none());
    if (!connection.is_none() && py::hasattr(connection, "user")) st.bot_connection = WeakRef(connection);

    // The bot may not be logged in yet; then its own id stays unknown for the cog's life.
    try {
        py::object user = py::getattr(bot, "user", py::none());
        if (!user.is_none()) {
            py::object id = py::getattr(user, "id", py::none());
            if (!id.is_none()) st.app_id = id.cast<std::int64_t>();
        }
    } catch (...) {
        caught();
    }

    const char* env = std::getenv("QM_ANTINUKE_DIR");
    std::filesystem::path data_dir = env ? std::filesystem::path(env) : std::filesystem::path("qm_antinuke_data");
    st.config_dir = data_dir / "config";
    st.backup_dir = data_dir / "backups";
    st.cache_dir = data_dir / "cache";
    // Failures here are meant to reach the host's extension loader: without its
    // directories the cog cannot keep anything.
    py::object os_makedirs = py::module_::import("os").attr("makedirs");
    for (const auto* dir : {&st.config_dir, &st.backup_dir, &st.cache_dir})
        os_makedirs(dir->string(), py::arg("exist_ok") = true);

    st.redis_cache = rt().cls("RedisCache")();
    st.rate_limiter = rt().cls("RateLimiter")(py::arg("max_requests") = 45, py::arg("window") = 1);

    // A write interrupted by a crash leaves its temporary file behind; nothing else would
    // ever remove it.
    for (const auto* dir : {&st.config_dir, &st.backup_dir}) {
        for (const auto& path : model::remove_stale_temporaries(*dir))
            log_info(cat("Removed the temporary file ", path.string(), " of an interrupted write"));
    }
}

}  // namespace

void cog_init(py::object self, py::object bot) {
    // Made apart from the cog: until every step that can fail on ordinary input has run, the cog
    // keeps what it held (a failed second __init__ leaves the working state in place).
    NewState fresh(self);
    CogState& st = fresh.state();
    py::object previous_bot = find_state(self) ? py::getattr(self, "bot", py::object()) : py::object();
    self.attr("bot") = bot;
    try {
        fill_state(st, bot);
    } catch (...) {
        if (previous_bot) self.attr("bot") = previous_bot;
        throw;
    }

    // Discord limits the bot's requests together, whichever cog makes them: one budget a client.
    install_request_budget(bot);

    // The host's own loads run through the cog and may read or fill `self.guild_configs`: they
    // find the new state, which holds everything but the stored records by now.
    fresh.install(std::move(previous_bot));
    try {
        // Through the cog: a host's subclass may keep its settings and records elsewhere.
        self_call::load_all_configs(self);
        self_call::load_quarantined_users(self);

        if (st.app_id) {
            // By id: the log line runs the host's handlers, which may change the map.
            for (const std::int64_t guild_id : st.guild_configs.ids()) {
                const StoredConfig* cfg = st.guild_configs.find(guild_id);
                if (!cfg || cfg->record->is_whitelisted(*st.app_id)) continue;
                if (!cfg->record->whitelist.is_array()) continue;  // nothing sensible to append to
                cfg->record->whitelist.push_back(*st.app_id);
                log_info(cat("Added bot to whitelist for guild ", guild_id));
            }
        }
        log_info("Enhanced AntiNuke system initialized - waiting for cog load...");
    } catch (...) {
        fresh.roll_back();
        throw;
    }
    fresh.commit();
}

Task<void> cog_load(py::object) {
    log_info("AntiNuke cog loaded - waiting for bot to be ready...");
    co_return;
}

Task<void> start_antinuke_tasks(py::object self) {
    log_info("Starting AntiNuke task loops from on_ready...");
    // An unloaded cog's loops would save its old settings over those of the cog loaded since,
    // and back up and prune for a cog nobody uses.
    if (unloaded(self)) {
        log_error(cat("Failed to start AntiNuke task loops: ", kUnloadedReason));
        co_return;
    }
    try {
        const std::pair<const char*, const char*> tasks[] = {
            {"backup_servers", "Backup servers task started"},
            {"clear_old_actions", "Clear old actions task started"},
            {"save_configs", "Save configs task started"},
        };
        for (const auto& [name, line] : tasks) {
            py::object loop = self.attr(name);
            if (!loop.attr("is_running")().cast<bool>()) {
                loop.attr("start")();
                log_info(line);
            }
        }
        log_info("All AntiNuke task loops started successfully");
    } catch (...) {
        log_error(cat("Failed to start AntiNuke task loops: ", caught().text));
    }
    co_return;
}

Task<void> before_tasks(py::object self) {
    co_await py_await(self.attr("bot").attr("wait_until_ready")());
}

namespace {

py::object weak_set(py::object& slot) {
    if (!slot) slot = py::module_::import("weakref").attr("WeakSet")();
    return slot;
}

// Whether the task setting a new quarantine role's overwrites got through every channel.
bool role_pass_finished(py::handle task) {
    if (!task.attr("done")().cast<bool>() || task.attr("cancelled")().cast<bool>()) return false;
    if (!task.attr("exception")().is_none()) return false;
    return task.attr("result")().is(py::handle(Py_True));
}

// A saved quarantine role must be denied on every channel, or later quarantines reuse it as it
// is. A pass still running may never finish (the host may close the client next, as bot.close()
// does right after unloading), and once unloaded this cog cannot write the file again: the role
// is forgotten in the unload's own write, so the next quarantine makes a whole one.
void forget_unfinished_role_passes(CogState& st) {
    for (const std::int64_t guild_id : st.quarantine_role_passes.ids()) {
        const CogState::RolePass* found = st.quarantine_role_passes.find(guild_id);
        if (!found) continue;
        const CogState::RolePass pass = *found;
        if (role_pass_finished(pass.task)) continue;
        // Found again: the task's methods are Python.
        const StoredConfig* cfg = st.guild_configs.find(guild_id);
        if (!cfg || cfg->record->quarantine_role() != pass.role_id) continue;
        ConfigPtr record = cfg->record;
        record->quarantine_role_id = nullptr;
        log_info(cat("The quarantine role ", pass.role_id, " of guild ", guild_id,
                     " was still being set up on the channels; the next quarantine creates a new one"));
    }
    st.quarantine_role_passes.clear();
}

// The panel's message loses its buttons, which no longer answer; discord.py then stops
// tracking the message, the last thing that held the panel. Holds neither the panel nor the cog.
Task<py::object> take_buttons_off(py::object bot, py::object message) {
    if (client_closed(bot)) co_return py::none();  // shutting down: nothing is answered anyway
    auto edited = co_await attempt(py_await(message.attr("edit")(py::arg("view") = py::none())));
    if (!edited && !client_closed(bot))
        log_warning(cat("Could not take the buttons off a closed panel: ", edited.error().text));
    co_return py::none();
}

void stop_open_views(py::object self, CogState& st) {
    if (!st.open_views) return;
    const py::list views(st.open_views);
    st.open_views.attr("clear")();
    py::object bot = self.attr("bot");
    for (py::handle view : views) {
        try {
            view.attr("stop")();
            py::object message = py::getattr(view, "message", py::none());
            if (!message.is_none())
                finish_later(make_coroutine(take_buttons_off(bot, message), py::str("AntiNuke.take_buttons_off")),
                             "Could not take the buttons off a closed panel: ");
        } catch (...) {
            log_warning(cat("Could not stop a panel at unload: ", caught().text));
        }
    }
}

void end_reply_waits(CogState& st) {
    if (!st.reply_waits) return;
    const py::list waits(st.reply_waits);
    for (py::handle waiter : waits) waiter.attr("cancel")();
}

// Cancels the wait when the frame awaiting it goes first (closed or collected while suspended).
class EndWaitOnExit {
public:
    explicit EndWaitOnExit(py::object waiter) noexcept : waiter_(std::move(waiter)) {}
    ~EndWaitOnExit() {
        clean_up_quietly("ending a reply wait", [&] {
            if (!waiter_.attr("done")().cast<bool>()) waiter_.attr("cancel")();
        });
    }
    EndWaitOnExit(const EndWaitOnExit&) = delete;
    EndWaitOnExit& operator=(const EndWaitOnExit&) = delete;

private:
    py::object waiter_;
};

// A temporary object a suspended frame holds would otherwise be given back by that frame
// only after bot.close() has closed the session, so never. A host calling cog_unload itself
// gets None when nothing was held, as before; the gathered give-backs report their own failures.
py::list give_back_held(CogState& st) {
    const std::vector<HeldUntilUnload*> held = std::exchange(st.held_until_unload, {});
    py::list started;
    for (HeldUntilUnload* h : held) {
        py::object task = h->give_back_at_unload();
        if (!task.is_none()) started.append(task);
    }
    return started;
}

// The writes of the cog's files still on their way (a slow disk): the cog loaded next reads
// the files, so the unload ends only once they have landed.
void wait_for_writes(CogState& st, py::list& awaited) {
    // A copy: answering the writes' state calls into Python.
    std::vector<std::shared_ptr<OrderedWriter>> writers;
    for (const auto& [path, writer] : st.writers) writers.push_back(writer);
    for (const auto& writer : writers) {
        py::object pending = writer->in_flight();
        if (!pending.is_none()) awaited.append(pending);
    }
}

py::object all_of(const py::list& awaited) {
    if (py::len(awaited) == 0) return py::none();
    return rt().asyncio.attr("gather")(*awaited, py::arg("return_exceptions") = true);
}

// The unload's own write, ended however save_all_configs (maybe the host's) ends.
class WritingAtUnload {
public:
    explicit WritingAtUnload(CogState& st) noexcept : st_(st) { st_.writing_at_unload = true; }
    ~WritingAtUnload() { st_.writing_at_unload = false; }
    WritingAtUnload(const WritingAtUnload&) = delete;
    WritingAtUnload& operator=(const WritingAtUnload&) = delete;

private:
    CogState& st_;
};

}  // namespace

// Once unloaded, the cog's records and files belong to the cog that replaces it: nothing of
// this one may act on them any more. Its panels stop, its reply waits end, a save it still
// asks for is not written, and what its suspended frames hold until unload is given back.
py::object cog_unload(py::object self) {
    CogState& st = state_of(self);
    // Once only: asked again (by a host that kept the cog object after a reload), it would
    // write this cog's settings over those of the cog loaded since.
    if (st.unloaded) return py::none();
    st.unloaded = true;
    // What the monitors read goes now: the cog loaded next reads for itself.
    detection::support::forget_all(st);
    for (const char* name : {"backup_servers", "clear_old_actions", "save_configs"}) self.attr(name).attr("cancel")();
    forget_unfinished_role_passes(st);
    // What a failed save left only in memory reaches the file now, as the settings do.
    self_call::save_unsaved_quarantine(self);
    // A host's save_all_configs may raise; the panels and waits still end, and what frames hold
    // is still given back, before it is passed on.
    try {
        // The one write an unloaded cog makes: what it holds becomes the files' last state.
        WritingAtUnload writing(st);
        self_call::save_all_configs(self);
    } catch (...) {
        CogState& now = state_of(self);
        stop_open_views(self, now);
        end_reply_waits(now);
        give_back_held(now);
        throw;
    }
    CogState& now = state_of(self);  // found again: the host's method may have run
    stop_open_views(self, now);
    end_reply_waits(now);
    py::list awaited = give_back_held(now);
    wait_for_writes(state_of(self), awaited);
    return all_of(awaited);
}

// Something that is not this extension's cog (a stand-in a host built a panel with) is never
// unloaded by us.
bool unloaded(py::handle cog) {
    const CogState* st = find_state(cog);
    return st && st->unloaded;
}

void track_view(py::handle cog, py::handle view) {
    CogState* found = find_state(cog);
    if (!found) return;
    CogState& st = *found;
    // Built for an unloaded cog: it never starts answering.
    if (st.unloaded) {
        view.attr("stop")();
        return;
    }
    weak_set(st.open_views).attr("add")(view);
}

// The wait runs as a task of its own so that unloading can end it without cancelling the
// task it serves, which may be the host's (a command runs inside the host's message handler).
Task<std::optional<py::object>> wait_for_message(py::object cog, py::object check, double timeout) {
    py::object wait = cog.attr("bot").attr("wait_for")("message", py::arg("check") = check, py::arg("timeout") = timeout);
    py::object waiter = rt().asyncio.attr("ensure_future")(wait);
    EndWaitOnExit end(waiter);
    CogState& st = state_of(cog);
    weak_set(st.reply_waits).attr("add")(waiter);
    if (st.unloaded) waiter.attr("cancel")();
    auto reply = co_await attempt(py_await(waiter));
    if (reply) co_return *std::move(reply);
    if (!reply.error().is(rt().asyncio.attr("TimeoutError"))) reply.error().rethrow();
    co_return std::nullopt;
}

bool admit_reply(py::handle message) {
    py::object author = message.attr("author");
    py::object channel = message.attr("channel");
    // A user who is no member of the guild (left it, or not cached) holds no permission here.
    if (is_instance(author, rt().Member) && py::bool_(channel.attr("permissions_for")(author).attr("administrator")))
        return true;
    finish_later(channel.attr("send")(cat(emoji::kWarning, " Only an administrator can answer this dialog.")),
                 "Failed to answer a dialog reply from a non-administrator: ");
    return false;
}

bool client_closed(py::handle bot) {
    py::object is_closed = py::getattr(bot, "is_closed", py::none());
    return !is_closed.is_none() && py::bool_(is_closed()).cast<bool>();
}

const char* stop_reason(py::handle cog) {
    if (client_closed(cog.attr("bot"))) return "the client is closed";
    if (state_of(cog).unloaded) return "the extension was unloaded";
    return nullptr;
}

void stop_if_told(py::handle cog) {
    if (const char* why = stop_reason(cog)) throw WorkStopped(why);
}

void stop_if_closed(py::handle cog) {
    if (client_closed(cog.attr("bot"))) throw WorkStopped("the client is closed");
}

const char* stop_of(py::handle cog, const CaughtError& error) {
    if (!error.py) {
        try {
            error.rethrow();
        } catch (const WorkStopped&) {
            return stop_reason(cog);
        } catch (...) {
        }
    }
    return client_closed(cog.attr("bot")) ? "the client is closed" : nullptr;
}

Task<void> save_configs(py::object self) {
    CogState& st = state_of(self);
    // Guilds seen for the first time during the run are written by the next one. A file that
    // already holds its guild's record is left alone; every other one (changed, never written
    // by this cog, a write that failed, a file kept aside as unreadable, or touched by anyone
    // else since) is written as before.
    const std::vector<std::int64_t> ids = st.guild_configs.ids();
    for (const std::int64_t guild_id : ids)
        if (!config_on_disk(st, guild_id)) (void)co_await self_call::save_config(self, guild_id);
    co_await self_call::save_quarantined_users_periodically(self);
}

namespace {

ConfigPtr get_guild_config_method(py::object self, std::int64_t guild_id) {
    return self_call::own_get_guild_config(self, guild_id);
}
ConfigPtr load_config_method(py::object self, std::int64_t guild_id) { return load_config(state_of(self), guild_id); }

// Answers whether the guild's file was written (False too for a guild without a record).
Task<py::object> save_config_method(py::object self, std::int64_t guild_id) {
    const bool held = state_of(self).guild_configs.find(guild_id) != nullptr;
    Attempt<void> saved = co_await save_config(self, guild_id);
    co_return py::bool_(held && saved);
}

void load_all_configs_method(py::object self) { self_call::own_load_all_configs(self); }
void save_all_configs_method(py::object self) { save_all_configs(state_of(self)); }

// Answers whether the quarantine file was written.
Task<py::object> save_quarantined_users_method(py::object self) {
    Attempt<void> saved = co_await save_quarantined_users(std::move(self));
    co_return py::bool_(bool(saved));
}

void load_quarantined_users_method(py::object self) { load_quarantined_users(state_of(self)); }

}  // namespace

void add_methods(ClassBuilder& cog) {
    cog.def<&get_guild_config_method>("get_guild_config", {{"guild_id"}});
    cog.def<&load_config_method>("load_config", {{"guild_id"}});
    cog.def<&save_config_method>("save_config", {{"guild_id"}});
    cog.def<&load_all_configs_method>("load_all_configs");
    cog.def<&save_all_configs_method>("save_all_configs");
    cog.def<&save_quarantined_users_method>("save_quarantined_users");
    cog.def<&load_quarantined_users_method>("load_quarantined_users");
}

}  // namespace qm::core
