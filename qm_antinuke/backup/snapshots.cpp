// Recent-message snapshots: each text channel's three newest messages, held in Redis while
// the cache is connected and in the cog's memory otherwise, so that recovery can repost them
// into a channel it recreates.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "qm_antinuke/backup/backup.hpp"
#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::backup {

namespace {

constexpr int kKept = 3;
constexpr int kAttempts = 3;

// The nine values, read in the order the snapshot lists them.
py::dict snapshot_of(py::handle message) {
    py::object author = message.attr("author");
    py::dict d;
    d["id"] = message.attr("id");
    d["author_id"] = author.attr("id");
    d["author_name"] = author.attr("display_name");
    d["author_avatar"] = py::str(author.attr("display_avatar").attr("url"));
    d["content"] = message.attr("content");
    d["timestamp"] = message.attr("created_at").attr("isoformat")();
    py::list attachments;
    for (py::handle a : message.attr("attachments")) attachments.append(a.attr("url"));
    d["attachments"] = attachments;
    py::list embeds;
    for (py::handle e : message.attr("embeds")) embeds.append(e.attr("to_dict")());
    d["embeds"] = embeds;
    d["is_bot"] = author.attr("bot");
    return d;
}

// One lock per channel, made on first use; the test and the store do not suspend, so a
// channel never gets two.
py::object lock_for(core::CogState& st, std::int64_t channel_id) {
    if (py::object* found = st.message_cache_locks.find(channel_id)) return *found;
    py::object lock = rt().asyncio.attr("Lock")();
    st.message_cache_locks[channel_id] = lock;
    return lock;
}

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// One attempt of the refresh under the channel's lock: the read and the store happen with
// no message-caching task of the channel in between, so neither overwrites the other's list
// with an older one. Answers the stored list, or an empty list when the store failed.
Task<py::object> refresh_once(py::object self, py::object channel, std::int64_t channel_id) {
    core::CogState& st = core::state_of(self);
    py::object lock = lock_for(st, channel_id);
    co_await py_await(lock.attr("acquire")());
    LockHold hold(lock);
    py::list list;
    AsyncIter it(channel.attr("history")(py::arg("limit") = kKept));
    while (auto m = co_await it.next()) list.append(snapshot_of(*m));
    bool stored = true;
    if (cache::is_connected(st.redis_cache)) {
        // A failed Redis write stores nothing; the list then must not count as backed up.
        stored = co_await cache::cache_channel_messages(st.redis_cache, channel_id, list);
    } else {
        st.message_cache[channel_id] = list;
    }
    co_return stored ? py::object(list) : py::object(py::list());
}

// Puts the message's snapshot in front of the channel's stored list, which keeps its three
// newest. Runs under the channel's lock.
Task<void> prepend_snapshot(core::CogState& st, py::object message, std::int64_t channel_id) {
    py::dict snap = snapshot_of(message);
    py::object current;
    if (cache::is_connected(st.redis_cache)) {
        current = co_await cache::get_cached_messages(st.redis_cache, channel_id);
    } else if (py::object* found = st.message_cache.find(channel_id)) {
        current = *found;
    }
    // New first, then the older ones; a snapshot of the same message already taken
    // by a refresh is not kept twice (recovery would repost it twice).
    py::list list;
    list.append(snap);
    py::object id = snap["id"];
    if (current && !current.is_none() && py::bool_(current)) {
        for (py::handle old : current) {
            if (py::len(list) >= static_cast<std::size_t>(kKept)) break;
            if (PyDict_Check(old.ptr())) {
                py::dict old_snap = py::reinterpret_borrow<py::dict>(old);
                if (old_snap.contains("id") && py::object(old_snap["id"]).equal(id)) continue;
            }
            list.append(old);
        }
    }
    if (cache::is_connected(st.redis_cache))
        co_await cache::cache_channel_messages(st.redis_cache, channel_id, list);
    else
        st.message_cache[channel_id] = list;
}

}  // namespace

Task<py::object> backup_channel_messages(py::object self, py::object channel) {
    const std::int64_t channel_id = id_of(channel);
    int waits = 0;
    while (waits < kAttempts) {
        auto answer = co_await attempt(refresh_once(self, channel, channel_id));
        if (answer) co_return *std::move(answer);
        const CaughtError& err = answer.error();
        if (err.is(rt().HTTPException)) {
            py::object ev = err.py->value();
            if (py::int_(ev.attr("status")).cast<int>() == 429) {
                py::object own = py::getattr(ev, "retry_after", py::none());
                const double wait = own.is_none() ? std::pow(2.0, waits) : own.cast<double>();
                log_warning(cat("Rate limited on channel ", channel_id, ", waiting ", two_decimals(wait), "s (attempt ",
                                waits + 1, "/", kAttempts, ")"));
                co_await sleep(wait);
                ++waits;
                continue;
            }
            log_error(cat("HTTP error backing up messages for channel ", channel_id, ": ", err.text));
            co_return py::list();
        }
        log_error(cat("Error backing up messages for channel ", channel_id, ": ", err.text));
        co_return py::list();
    }
    log_error(cat("Failed to backup messages for channel ", channel_id, " after ", kAttempts, " retries"));
    co_return py::list();
}

Task<void> cache_message_background(py::object self, py::object message) {
    core::CogState& st = core::state_of(self);
    const std::int64_t channel_id = id_of(message.attr("channel"));
    py::object lock = lock_for(st, channel_id);
    co_await py_await(lock.attr("acquire")());
    LockHold hold(lock);
    auto stored = co_await attempt(prepend_snapshot(st, message, channel_id));
    if (!stored) log_error(cat("Error caching message for backup in channel ", channel_id, ": ", stored.error().text));
}

}  // namespace qm::backup
