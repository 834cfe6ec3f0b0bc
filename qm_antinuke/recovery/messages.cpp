// The message side of a recovery: deleting what the attacker wrote, and reposting the saved
// recent messages of a deleted channel into the channel recreated for it.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/recovery/recovery.hpp"
#include "qm_antinuke/recovery/run_state.hpp"

namespace qm::recovery {

namespace {

constexpr std::size_t kExamined = 100;
constexpr std::size_t kCollected = 10;
constexpr double kSingleDeletePause = 0.5;
constexpr double kRepostPause = 1.5;
constexpr long kMaxContent = 2000;
constexpr const char* kWebhookName = "AntiNuke Message Recovery";
constexpr const char* kSystemName = "AntiNuke System";

// A clean-up or a repost that stops says so, unless a recovery run of the guild awaits it:
// the run then stops as well, and its line says it for both.
void log_stopped(const core::CogState& st, py::handle guild, const std::string& line) {
    if (!run_active(st, id_of(guild))) log_warning(line);
}

py::object hours_ago(double hours) {
    return rt().datetime.attr("now")(rt().timezone_utc) - rt().datetime_mod.attr("timedelta")(py::arg("hours") = hours);
}

// One channel of the clean-up; answers how many messages it deleted.
Task<long long> clean_channel(py::object self, py::object channel, py::object me, std::int64_t member_id) {
    if (!channel.attr("permissions_for")(me).attr("manage_messages").cast<bool>()) co_return 0;
    co_await cache::acquire(core::state_of(self).rate_limiter);
    py::object cutoff = hours_ago(24);
    py::list doomed;
    AsyncIter history(channel.attr("history")(py::arg("limit") = kExamined, py::arg("after") = cutoff));
    while (auto message = co_await history.next()) {
        if (id_of(message->attr("author")) == member_id) doomed.append(*message);
        if (py::len(doomed) >= kCollected) break;
    }
    if (py::len(doomed) == 0) co_return 0;

    auto bulk = co_await attempt(py_await(channel.attr("delete_messages")(doomed)));
    if (bulk) co_return static_cast<long long>(py::len(doomed));
    if (!bulk.error().is(rt().Forbidden)) bulk.error().rethrow();

    // Bulk deletion refused: one at a time; a message that will not go is left quietly.
    long long deleted = 0;
    for (py::handle h : doomed) {
        if (core::stop_reason(self)) break;  // the caller says so
        auto gone = co_await attempt(py_await(h.attr("delete")()));
        if (!gone) continue;
        ++deleted;
        co_await sleep(kSingleDeletePause);
    }
    co_return deleted;
}

// Every text channel in turn; answers how many messages were deleted.
Task<long long> clean_channels(py::object self, py::object guild, py::object member) {
    long long cleaned = 0;
    const std::int64_t member_id = id_of(member);
    py::object me = guild.attr("me");
    // Channels a recovery of this guild has just deleted are gone whatever the cache says.
    std::vector<std::int64_t> deleted;
    if (const auto* ids = core::state_of(self).recovery_deleted_channels.find(id_of(guild))) deleted = *ids;
    const py::list channels(guild.attr("text_channels"));
    for (py::handle h : channels) {
        py::object channel = py::reinterpret_borrow<py::object>(h);
        if (std::find(deleted.begin(), deleted.end(), id_of(channel)) != deleted.end()) continue;
        // Checked before each channel: once the client is closed every channel fails alike,
        // and once the cog is unloaded the guild is no longer its to clean.
        const char* why = core::stop_reason(self);
        if (!why) {
            auto swept = co_await attempt(clean_channel(self, channel, me, member_id));
            if (swept) {
                cleaned += *swept;
                continue;
            }
            if (core::client_closed(self.attr("bot"))) why = "the client is closed";
            if (!why) {
                log_error(cat("Error cleaning messages in channel ", channel.attr("name"), ": ", swept.error().text));
                continue;
            }
        }
        log_stopped(core::state_of(self), guild,
                    cat("Cleanup of malicious messages in guild ", guild.attr("id"), " stopped after ", cleaned,
                        " messages: ", why));
        co_return cleaned;
    }
    log_info(cat("Cleaned up ", cleaned, " malicious messages from ", member.attr("id"), " in guild ", guild.attr("id")));
    co_return cleaned;
}

}  // namespace

Task<py::object> cleanup_malicious_messages(py::object self, py::object guild, py::object member) {
    auto cleaned = co_await attempt(clean_channels(self, guild, member));
    if (!cleaned) {
        log_error("Error during message cleanup: " + cleaned.error().text);
        co_return py::int_(0);
    }
    co_return py::int_(*cleaned);
}

namespace {

// Saved messages are reposted as they were written, but a saved "@everyone" or role ping
// (often the raid itself) must not ping anyone a second time.
py::object no_mentions() { return rt().discord.attr("AllowedMentions").attr("none")(); }

Task<void> post(py::object webhook, py::object content, py::object username, py::object avatar_url, bool wait) {
    co_await py_await(webhook.attr("send")(py::arg("content") = content, py::arg("username") = username,
                                           py::arg("avatar_url") = avatar_url, py::arg("wait") = wait,
                                           py::arg("allowed_mentions") = no_mentions()));
}

// Reposts one snapshot through the webhook; answers false for one with nothing to say.
Task<bool> repost_one(core::CogState& st, py::object webhook, py::object data, py::object bot_avatar_url) {
    co_await cache::acquire(st.rate_limiter);
    py::object get = data.attr("get");
    py::object content = get("content", "");
    if (py::len(content) > static_cast<std::size_t>(kMaxContent))
        content = py::object(content[py::slice(0, kMaxContent - 3, 1)]) + py::str("...");
    if (py::len(content.attr("strip")()) == 0) co_return false;
    py::object author_name = get("author_name", "Unknown User");
    py::object author_avatar = get("author_avatar", py::none());
    if (py::bool_(get("is_bot", false))) author_name = author_name + py::str(" [BOT]");
    py::object avatar_url = py::bool_(author_avatar) ? author_avatar : bot_avatar_url;
    co_await post(webhook, content, author_name, avatar_url, false);
    co_return true;
}

// What a repost did: how many snapshots it posted, and why it stopped before the last one.
struct Reposted {
    long long count = 0;
    const char* stopped = nullptr;
};

// Reposts the snapshots, oldest first. Checked before each one and after each failure: once
// the client is closed every post fails alike, and once the cog is unloaded its webhook is gone.
Task<Reposted> repost_all(py::object self, py::object webhook, py::list messages, py::object bot_avatar_url) {
    core::CogState& st = core::state_of(self);
    Reposted out;
    const auto n = py::len(messages);
    for (std::size_t i = n; i-- > 0;) {
        if ((out.stopped = core::stop_reason(self))) co_return out;
        auto posted = co_await attempt(repost_one(st, webhook, messages[i], bot_avatar_url));
        if (!posted) {
            if ((out.stopped = core::stop_reason(self))) co_return out;
            log_error("Error restoring individual message: " + posted.error().text);
        } else if (*posted) {
            ++out.count;
            co_await sleep(kRepostPause);
        }
    }
    co_return out;
}

// Deletes the webhook `creation` (the task of its creation request) makes, once it is made.
// A creation that failed made nothing: that is not this clean-up's to report.
Task<py::object> delete_when_made(py::object creation) {
    auto made = co_await attempt(py_await(creation));
    if (made) co_await py_await(made->attr("delete")());
    co_return py::none();
}

// Waits for a request's task whose outcome nobody else will read, so a failure is reported.
Task<py::object> outcome_of(py::object request) {
    co_await py_await(request);
    co_return py::none();
}

// The temporary webhook of a repost, taken down however the repost ends. The repost and
// its error path await the deletion; a cancellation or a destroyed frame cannot await, so
// the deletion then runs as a task of its own. Unloading the cog (bot.close() does, before it
// closes the HTTP session) takes it down at once: the frame holding it may be paused between
// posts, and would find the session closed once it resumes.
//
// Its creation and its deletion run as tasks of their own, awaited shielded: a request sent
// runs to its answer however the frame ends, and the unload waits for one still in flight
// (the webhook being made is deleted once it is made), while the session is open.
class TemporaryWebhook final : public core::HeldUntilUnload {
public:
    TemporaryWebhook(core::CogState& st, py::object channel) : st_(st), channel_(std::move(channel)) {}
    ~TemporaryWebhook() {
        let_go();
        clean_up_quietly("taking down a temporary webhook", [&] { give_back(); });
    }
    TemporaryWebhook(const TemporaryWebhook&) = delete;
    TemporaryWebhook& operator=(const TemporaryWebhook&) = delete;

    // Makes the webhook in the channel. Answers it, or None when the cog was unloaded while
    // it was being made: the unload deletes it.
    Task<py::object> create(py::object avatar) {
        py::object creation = start(channel_.attr("create_webhook")(py::arg("name") = kWebhookName,
                                                                    py::arg("avatar") = avatar),
                                    Request::creating);
        auto made = co_await attempt(py_await(rt().asyncio.attr("shield")(creation)));
        if (!request_.is(creation)) co_return py::none();  // given back at the unload meanwhile
        request_ = py::object();
        if (!made) {
            let_go();
            made.error().rethrow();
        }
        webhook_ = *made;
        co_return webhook_;
    }
    const py::object& get() const { return webhook_; }
    // One attempt only, whatever it answers.
    Task<void> take_down() {
        py::object webhook = std::exchange(webhook_, py::object());
        if (!webhook) {
            let_go();
            co_return;
        }
        py::object deletion = start(webhook.attr("delete")(), Request::deleting);
        auto gone = co_await attempt(py_await(rt().asyncio.attr("shield")(deletion)));
        if (request_.is(deletion)) request_ = py::object();
        let_go();
        if (!gone) gone.error().rethrow();
    }
    // cog_unload has taken it off the cog's list already.
    py::object give_back_at_unload() noexcept override {
        py::object task;
        clean_up_quietly("taking down a temporary webhook", [&] { task = give_back(); });
        return task ? task : py::none();
    }

private:
    enum class Request { none, creating, deleting };

    // Starts the request as a task held until it is answered.
    py::object start(py::object request, Request kind) {
        request_ = rt().asyncio.attr("ensure_future")(request);
        kind_ = kind;
        if (std::find(st_.held_until_unload.begin(), st_.held_until_unload.end(), this) == st_.held_until_unload.end())
            st_.held_until_unload.push_back(this);
        return request_;
    }
    void let_go() noexcept { std::erase(st_.held_until_unload, static_cast<core::HeldUntilUnload*>(this)); }
    std::string failure_prefix() const {
        return cat("Could not remove the temporary webhook from ", channel_.attr("name"), ": ");
    }
    // Takes down what it holds: the webhook, the one being made, or (already on its way) the
    // deletion; answers the task that does it (empty when it holds nothing). From then on it
    // holds nothing.
    py::object give_back() {
        if (py::object webhook = std::exchange(webhook_, py::object()))
            return finish_later(webhook.attr("delete")(), failure_prefix());
        py::object request = std::exchange(request_, py::object());
        if (!request) return py::object();
        if (kind_ == Request::creating)
            return finish_later(make_coroutine(delete_when_made(request), py::str("AntiNuke.delete_when_made")),
                                failure_prefix());
        return finish_later(make_coroutine(outcome_of(request), py::str("AntiNuke.delete_webhook")), failure_prefix());
    }

    core::CogState& st_;
    py::object channel_;
    py::object request_;  // the task of the creation or deletion while it runs
    Request kind_ = Request::none;
    py::object webhook_;  // empty: nothing to take down
};

// Answers why the repost stopped before its end, or nullptr once it is done.
Task<const char*> repost_saved(py::object self, py::object channel, std::int64_t old_id,
                               TemporaryWebhook& webhook) {
    core::CogState& st = core::state_of(self);
    py::object messages = py::list();
    if (cache::is_connected(st.redis_cache)) {
        messages = co_await cache::get_cached_messages(st.redis_cache, old_id);
    } else if (const py::object* held = st.message_cache.find(old_id)) {
        messages = *held;
    }
    if (messages.is_none() || !py::bool_(messages)) {
        log_debug(cat("No cached messages found for channel ", old_id));
        co_return nullptr;
    }
    if (const char* why = core::stop_reason(self)) co_return why;
    py::object bot_user = self.attr("bot").attr("user");
    py::object bot_avatar_url = py::none();
    py::object avatar = py::none();
    if (!bot_user.is_none()) {
        bot_avatar_url = py::str(bot_user.attr("display_avatar").attr("url"));
        avatar = co_await py_await(bot_user.attr("display_avatar").attr("read")());
    }
    // Checked again after the avatar's download: a webhook made now may be answered only after
    // the client's session is closed, with nobody left to delete it.
    if (const char* why = core::stop_reason(self)) co_return why;
    py::object made = co_await webhook.create(avatar);
    // Stopped while the webhook was being made: the unload or the caller takes it down.
    if (const char* why = core::stop_reason(self)) co_return why;
    if (made.is_none()) co_return core::kUnloadedReason;
    co_await post(webhook.get(), py::str(cat(emoji::kSync, " **AntiNuke Recovery**: Restoring recent "
                                         "messages from this channel...")),
                  py::str(kSystemName), bot_avatar_url, true);
    const Reposted reposted = co_await repost_all(self, webhook.get(), py::list(messages), bot_avatar_url);
    if (reposted.stopped) co_return reposted.stopped;
    if (const char* why = core::stop_reason(self)) co_return why;
    if (reposted.count > 0)
        co_await post(webhook.get(),
                      py::str(cat(emoji::kCheck, " **AntiNuke Recovery Complete**: Restored ", reposted.count,
                                  " messages")),
                      py::str(kSystemName), bot_avatar_url, true);
    co_await webhook.take_down();
    log_info(cat("Restored ", reposted.count, " messages to channel ", channel.attr("name")));
    co_return nullptr;
}

}  // namespace

Task<void> restore_channel_messages(py::object self, py::object channel, std::int64_t original_channel_id) {
    core::CogState& st = core::state_of(self);
    TemporaryWebhook webhook(st, channel);
    auto done = co_await attempt(repost_saved(self, channel, original_channel_id, webhook));
    // A failure once the repost should stop (a post refused by the closed client, or sent
    // through the webhook the unload took down) is the stop's.
    const char* stopped = done ? *done : core::stop_reason(self);
    if (done && !stopped) co_return;
    if (stopped)
        log_stopped(st, channel.attr("guild"), cat("Restoring messages to channel ", channel.attr("name"), " stopped: ", stopped));
    else if (done.error().is(rt().Forbidden))
        log_warning(cat("No permission to create webhook in ", channel.attr("name"), " for message restoration"));
    else
        log_error(cat("Error restoring messages to channel ", channel.attr("id"), ": ", done.error().text));
    // A failed post must not leave the temporary webhook (and its token) in the channel.
    if (auto left = co_await attempt(webhook.take_down()); !left)
        log_warning(cat("Could not remove the temporary webhook from ", channel.attr("name"), ": ", left.error().text));
}

}  // namespace qm::recovery
