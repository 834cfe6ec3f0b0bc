// Recent-message snapshots: each text channel's three newest messages, held in Redis while
// the cache is connected and in the cog's memory otherwise, so that recovery can repost them
// into a channel it recreates.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "qm_antinuke/backup/backup.hpp"
#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/request_budget.hpp"

namespace qm::backup {

namespace {

constexpr int kKept = 3;
constexpr int kAttempts = 3;

// message.created_at.isoformat() for a plain discord.Message, whose creation time is its
// id's: the epoch milliseconds in the id, written as datetime writes them (microseconds only
// when not zero; whole milliseconds never round differently through the float division).
// Anything else asks the object.
py::object created_iso(py::handle message, std::int64_t id) {
    if (!is_exactly(message, rt().Message) || id < 0)
        return message.attr("created_at"_py).attr("isoformat"_py)();
    constexpr std::int64_t kDiscordEpochMs = 1420070400000;
    const std::int64_t ms = (id >> 22) + kDiscordEpochMs;
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (!gmtime_r(&secs, &tm) || tm.tm_year + 1900 > 9999) return message.attr("created_at"_py).attr("isoformat"_py)();
    char buf[48];
    const int millis = static_cast<int>(ms % 1000);
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (millis) n += std::snprintf(buf + n, sizeof buf - n, ".%03d000", millis);
    std::snprintf(buf + n, sizeof buf - n, "+00:00");
    return py::str(buf);
}

void put(py::dict& d, py::handle key, py::object value) {
    set_item(d, key, value);
}

// The nine values, read in the order the snapshot lists them.
py::dict snapshot_of(py::handle message) {
    py::object author = message.attr("author"_py);
    py::object id = message.attr("id"_py);
    py::dict d;
    put(d, "id"_py, id);
    put(d, "author_id"_py, author.attr("id"_py));
    put(d, "author_name"_py, author.attr("display_name"_py));
    put(d, "author_avatar"_py, py::str(author.attr("display_avatar"_py).attr("url"_py)));
    put(d, "content"_py, message.attr("content"_py));
    put(d, "timestamp"_py, created_iso(message, is_int(id) ? id.cast<std::int64_t>() : -1));
    py::list attachments;
    for (py::handle a : message.attr("attachments"_py)) attachments.append(a.attr("url"_py));
    put(d, "attachments"_py, attachments);
    py::list embeds;
    for (py::handle e : message.attr("embeds"_py)) embeds.append(e.attr("to_dict"_py)());
    put(d, "embeds"_py, embeds);
    put(d, "is_bot"_py, author.attr("bot"_py));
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

void log_caching_error(std::int64_t channel_id, const std::string& text) {
    log_error(cat("Error caching message for backup in channel ", channel_id, ": ", text));
}

// The new snapshots (newest first), then the older ones, at most three in all; a snapshot of
// a message already listed (taken by a refresh) is not kept twice: recovery would repost it
// twice.
py::list merged(const py::list& fresh, const py::object& current) {
    py::list list;
    py::list ids;
    for (py::handle snap : fresh) {
        if (py::len(list) >= static_cast<std::size_t>(kKept)) break;
        list.append(snap);
        ids.append(snap["id"]);
    }
    if (!current || current.is_none() || !py::bool_(current)) return list;
    for (py::handle old : current) {
        if (py::len(list) >= static_cast<std::size_t>(kKept)) break;
        if (is_dict(old)) {
            py::dict old_snap = py::reinterpret_borrow<py::dict>(old);
            if (old_snap.contains("id") && ids.contains(old_snap["id"])) continue;
        }
        list.append(old);
    }
    return list;
}

// A Redis write can stall for the whole call time-out, and a busy channel gets a message far
// more often than that. So each channel has at most one write waiting for its lock: a message
// that finds one adds its snapshot to that write's list (newest first, at most three) and its
// task ends at once. The waiting write leaves its slot as soon as it holds the lock, so the
// next message starts the next one, and writes of a channel still reach Redis in order.
class WaitingWrite {
public:
    WaitingWrite(core::CogState& st, std::int64_t channel_id, const py::dict& snap) : st_(st), channel_id_(channel_id) {
        fresh_.append(snap);
        st_.pending_snapshots[channel_id_] = fresh_;
    }
    ~WaitingWrite() { leave(); }
    WaitingWrite(const WaitingWrite&) = delete;
    WaitingWrite& operator=(const WaitingWrite&) = delete;

    // Adds a snapshot to the channel's waiting write; false when the channel has none.
    static bool join(core::CogState& st, std::int64_t channel_id, const py::dict& snap) {
        py::object* waiting = st.pending_snapshots.find(channel_id);
        if (!waiting) return false;
        py::list fresh = py::reinterpret_borrow<py::list>(*waiting);
        fresh.insert(0, snap);
        if (py::len(fresh) > static_cast<std::size_t>(kKept)) fresh.attr("pop")();
        return true;
    }

    // The snapshots gathered so far; no more join once this write holds the lock.
    py::list take() {
        leave();
        return fresh_;
    }

private:
    void leave() {
        py::object* slot = st_.pending_snapshots.find(channel_id_);
        if (slot && slot->is(fresh_)) st_.pending_snapshots.erase(channel_id_);
    }

    core::CogState& st_;
    std::int64_t channel_id_;
    py::list fresh_;
};

Task<void> cache_message_in_redis(py::object self, py::object message, std::int64_t channel_id) {
    core::CogState& st = core::state_of(self);
    std::optional<WaitingWrite> waiting;
    {
        std::optional<std::string> failure;
        try {
            py::dict snap = snapshot_of(message);
            if (WaitingWrite::join(st, channel_id, snap)) co_return;
            waiting.emplace(st, channel_id, snap);
        } catch (...) {
            failure = caught().text;
        }
        if (failure) {
            log_caching_error(channel_id, *failure);
            co_return;
        }
    }
    py::object lock = lock_for(st, channel_id);
    co_await py_await(lock.attr("acquire")());
    LockHold hold(lock);
    const py::list fresh = waiting->take();
    auto current = co_await attempt(cache::get_cached_messages(st.redis_cache, channel_id));
    if (!current) {
        log_caching_error(channel_id, current.error().text);
        co_return;
    }
    auto stored = co_await attempt(cache::cache_channel_messages(st.redis_cache, channel_id, merged(fresh, *current)));
    if (!stored) log_caching_error(channel_id, stored.error().text);
}

}  // namespace

Task<py::object> backup_channel_messages(py::object self, py::object channel) {
    // A backup takes one turn among the guilds' reads: it never holds up the reads that find a raid.
    RequestsInBackground background;
    const std::int64_t channel_id = id_of(channel);
    int waits = 0;
    while (waits < kAttempts) {
        auto answer = co_await attempt(refresh_once(self, channel, channel_id));
        if (answer) co_return *std::move(answer);
        // A closed client fails every channel alike; the message pass stops on it and says so.
        if (core::client_closed(self.attr("bot"))) co_return py::list();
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

// Puts the message's snapshot first in the channel's list in memory; a failure is logged and
// leaves the list as it was.
static void store_in_memory(core::CogState& st, py::handle message, std::int64_t channel_id) {
    std::optional<std::string> failure;
    try {
        py::list fresh;
        fresh.append(snapshot_of(message));
        const py::object* current = st.message_cache.find(channel_id);
        st.message_cache[channel_id] = merged(fresh, current ? *current : py::object());
    } catch (...) {
        failure = caught().text;
    }
    if (failure) log_caching_error(channel_id, *failure);
}

bool cache_message_now(core::CogState& st, py::handle message, std::int64_t channel_id) {
    if (cache::is_connected(st.redis_cache)) return false;
    if (const int* started = st.snapshot_tasks.find(channel_id); started && *started > 0) return false;
    if (const py::object* found = st.message_cache_locks.find(channel_id)) {
        static auto* waiters = new py::str("_waiters");
        // Held, not pointed at: asking the lock runs Python, which may replace the map.
        const py::object lock = *found;
        if (lock.attr("locked")().cast<bool>()) return false;
        // Released a moment ago with a waiter not yet woken: that waiter goes first.
        if (py::bool_(py::getattr(lock, *waiters, py::none()))) return false;
    }
    store_in_memory(st, message, channel_id);
    return true;
}

Task<void> cache_message_background(py::object self, py::object message) {
    core::CogState& st = core::state_of(self);
    const std::int64_t channel_id = id_of(message.attr("channel"));
    if (cache::is_connected(st.redis_cache)) {
        co_await cache_message_in_redis(self, message, channel_id);
        co_return;
    }
    py::object lock = lock_for(st, channel_id);
    co_await py_await(lock.attr("acquire")());
    LockHold hold(lock);
    store_in_memory(st, message, channel_id);
}

}  // namespace qm::backup
