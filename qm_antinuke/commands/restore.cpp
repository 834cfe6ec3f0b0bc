// Rebuilding the guild from its backup after a typed confirmation: `backup restore` and
// `recover` differ only in how they find the file and in their texts.
#include <unordered_map>

#include "qm_antinuke/commands/commands.hpp"
#include "qm_antinuke/commands/common.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/interop/guards.hpp"

namespace qm::commands {

namespace {

struct RestoreTexts {
    std::string title;
    std::string description;
    std::string progress;
    std::string success;
    std::string failure;
    std::string cancelled;
    std::string timed_out;
};

const RestoreTexts kRestoreTexts{
    cat(emoji::kWarning, " Confirm Server Restoration"),
    "Are you sure you want to restore your server from backup?\n\nThis will:\n• Recreate deleted channels and roles\n"
    "• Fix permissions\n• NOT delete any existing channels or roles\n\n**This operation cannot be undone.**",
    cat(emoji::kSync, " Restoring from backup... This may take a while."),
    cat(emoji::kCheck, " Server Restored Successfully"),
    cat(emoji::kClose, " Restoration Failed"),
    cat(emoji::kCheck, " Restoration cancelled."),
    cat("⏱", emoji::kWallClock, " Confirmation timed out. Restoration cancelled."),
};

const RestoreTexts kRecoverTexts{
    cat(emoji::kWarning, " Confirm Recovery Operation"),
    "This will attempt to restore recently deleted channels and roles from backup.\n\n**This will:**\n• Recreate "
    "deleted channels and roles\n• NOT delete any existing channels or roles\n\nAre you sure you want to proceed?",
    cat(emoji::kSync, " Performing recovery... This may take a while."),
    cat(emoji::kCheck, " Recovery Completed"),
    cat(emoji::kClose, " Recovery Failed"),
    cat(emoji::kCheck, " Recovery operation cancelled."),
    cat(emoji::kWallClock, " Confirmation timed out. Recovery cancelled."),
};

// One restore per guild at a time: a second confirmed restore waits for the running one,
// then finds what the first recreated and adds nothing twice. The lock lives only while
// someone holds or waits for it.
struct GuildLock {
    py::object lock;
    int users = 0;
};
std::unordered_map<std::int64_t, GuildLock>& restore_locks() {
    static auto* locks = new std::unordered_map<std::int64_t, GuildLock>();
    return *locks;
}

// Counts one holder or waiter of the guild's lock for as long as it lives, and drops the
// lock with its last user.
class LockUser {
public:
    explicit LockUser(std::int64_t guild_id) : guild_id_(guild_id) {
        // A new lock is made before the entry is taken: making it runs Python, and an entry
        // added meanwhile could rehash the map under a held reference.
        auto& locks = restore_locks();
        const auto found = locks.find(guild_id_);
        py::object made = found != locks.end() && found->second.lock ? py::object() : rt().asyncio.attr("Lock")();
        GuildLock& entry = locks[guild_id_];
        if (!entry.lock) entry.lock = std::move(made);
        ++entry.users;
        lock_ = entry.lock;
    }
    ~LockUser() {
        auto& locks = restore_locks();
        if (--locks[guild_id_].users == 0) locks.erase(guild_id_);
    }
    LockUser(const LockUser&) = delete;
    LockUser& operator=(const LockUser&) = delete;
    const py::object& lock() const { return lock_; }

private:
    std::int64_t guild_id_;
    py::object lock_;
};

// Whatever ends the wait or the restore (cancellation and a closed frame included) gives
// the lock back through the guards.
Task<py::object> restore_serialised(py::object self, py::object guild, py::object backup_file) {
    LockUser user(id_of(guild));
    co_await py_await(user.lock().attr("acquire")());
    LockHold hold(user.lock());
    co_return co_await py_await(self.attr("restore_from_backup")(guild, backup_file));
}

Task<void> confirm_and_restore(py::object self, py::object ctx, py::object backup_file, const RestoreTexts* t,
                               std::optional<std::string> backup_date) {
    py::object prompt = make_embed(t->title, t->description, color("orange"));
    if (backup_date) add_field(prompt, "Backup Date", *backup_date, true);
    add_field(prompt, "Confirm", "Reply with `confirm` to proceed, or `cancel` to abort.");
    co_await reply_embed(ctx, prompt);

    std::vector<std::string> accepted{"confirm", "cancel"};
    const auto answer = co_await wait_for_reply(self, ctx, 30.0, std::move(accepted));
    if (!answer) {
        co_await reply(ctx, t->timed_out);
        co_return;
    }
    if (*answer != "confirm") {
        co_await reply(ctx, t->cancelled);
        co_return;
    }
    py::object progress = co_await reply(ctx, t->progress);
    py::tuple result(co_await restore_serialised(self, ctx.attr("guild"), backup_file));
    const bool success = result[0].cast<bool>();
    py::object embed = make_embed(success ? t->success : t->failure, str_of(result[1]), color(success ? "blue" : "red"));
    co_await py_await(progress.attr("edit")(py::arg("embed") = embed));
}

}  // namespace

Task<void> backup_restore(py::object self, py::object ctx) {
    const auto file = text::backup_file(core::state_of(self).backup_dir, guild_id_of(ctx));
    if (!std::filesystem::exists(file)) {
        co_await reply(ctx, cat(emoji::kCloudHistory, " No backups found for this server."));
        co_return;
    }
    py::object path = py::module_::import("pathlib").attr("Path")(file.string());
    co_await confirm_and_restore(self, ctx, path, &kRestoreTexts, text::mtime_text(file));
}

Task<void> antinuke_recover(py::object self, py::object ctx) {
    py::object path = co_await py_await(self.attr("get_latest_backup")(ctx.attr("guild").attr("id")));
    if (path.is_none()) {
        co_await reply(ctx, cat(text::kClose, " No backups found for this server. Cannot perform recovery."));
        co_return;
    }
    co_await confirm_and_restore(self, ctx, path, &kRecoverTexts, std::nullopt);
}

}  // namespace qm::commands
