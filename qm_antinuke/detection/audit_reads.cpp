#include "qm_antinuke/detection/audit_reads.hpp"

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/audit_release.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

namespace {

// Pages as long as Discord gives: under its rate limit one read of the newest entries of every
// action answers a whole burst, and reads further back, of one action, cover the most. With no
// limit known a read costs only its own time, and a short one answers sooner.
constexpr int kPageEntries = 100;
constexpr int kQuickPage = 10;
// Under a rate limit, the least time between two reads of a guild's newest entries while its
// window has room.
constexpr double kBurstSpacing = 0.1;
// How long a read's answer may take, once it went out and the rate limit no longer holds it,
// before every search waiting for it, the one that sent it included, counts it as stalled and goes
// on with the reads after it: short enough that one stalled read holds up no event for long. A
// stalled read gives its request back (see `answer_in_time`).
constexpr double kReadWait = 2.0;
// After reads of a guild that stalled in a row, the next is waited for twice as long as the last,
// up to this many times over: a Discord that is slow to answer still answers one, and the client's
// own timeout still ends a read that is never answered.
constexpr int kMostDoublings = 8;
// A read further back that waited for the window to start goes out this long after it: the reads
// of the newest entries that waited for it go first.
constexpr double kAfterNewest = 0.05;
// A read that waited for the end of a rate-limit window goes out this long after it, so that the
// client finds that window over: one it still counts as spent, it waits for inside itself, where
// discord.py may wake it early.
constexpr double kPastReset = 0.002;
// How often the loop is looked at for being held while reads are on their way.
constexpr double kTick = 0.25;

}  // namespace

// ---- what an entry says ----

namespace {

constexpr std::int64_t kDiscordEpochMs = 1420070400000;

double snowflake_time(std::int64_t id) {
    return static_cast<double>((id >> 22) + kDiscordEpochMs) / 1000.0;
}

// data[key] of an entry as Discord sent it (a dict), None when it leaves the key out.
py::object field(py::handle data, py::handle key) {
    if (!is_dict(data)) return data.attr("get")(key);
    py::object value = dict_get(data, key);
    return value ? value : py::object(py::none());
}

// A snowflake as Discord writes it (a string of digits), or as a number; nothing for None.
std::optional<std::int64_t> snowflake_of(py::handle value) {
    if (value.is_none()) return std::nullopt;
    if (auto text = cached_utf8(value)) {
        std::int64_t id = 0;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
        if (error == std::errc() && end == text->data() + text->size()) return id;
    }
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<std::int64_t>();
}

// The keys of the changes the monitors match on, with the attribute discord.py's entry gives
// each under, for a guild whose entries are read through the library.
struct ChangeKey {
    const char* key;
    const char* attribute;
};
constexpr ChangeKey kChangeKeys[] = {
    {"name", "name"},   {"icon_hash", "icon"}, {"permissions", "permissions"}, {"nick", "nick"},
    {"communication_disabled_until", "timed_out_until"}, {"code", "code"}, {"channel_id", "channel"},
};

// A value of the library's entry as Discord writes it.
py::object raw_value(py::handle value) {
    if (value.is_none()) return py::none();
    if (is_instance(value, rt().Permissions)) return py::str(value.attr("value"));
    if (py::hasattr(value, "key") && py::hasattr(value, "url")) return value.attr("key");  // an asset
    if (is_instance(value, rt().datetime)) return value.attr("isoformat")();
    if (py::hasattr(value, "id") && !py::isinstance<py::str>(value)) return py::str(value.attr("id"));
    return py::reinterpret_borrow<py::object>(value);
}

// The changes of a library entry, as Discord's list for the keys above.
py::list raw_changes(py::handle entry) {
    py::list out;
    py::object changes = entry.attr("changes");
    py::object before = changes.attr("before"), after = changes.attr("after");
    for (const ChangeKey& k : kChangeKeys) {
        const bool had = py::hasattr(before, k.attribute), has = py::hasattr(after, k.attribute);
        if (!had && !has) continue;
        py::dict change;
        change["key"] = k.key;
        if (had) change["old_value"] = raw_value(before.attr(k.attribute));
        if (has) change["new_value"] = raw_value(after.attr(k.attribute));
        out.append(change);
    }
    return out;
}

}  // namespace

std::int64_t snowflake_at(double seconds) {
    const auto ms = static_cast<std::int64_t>(seconds * 1000.0) - kDiscordEpochMs;
    return ms <= 0 ? 0 : ms << 22;
}

py::object author_of(const py::object& guild, const Entry& entry) {
    if (!entry.user_id) return py::none();
    py::int_ key(*entry.user_id);
    py::object member = guild.attr("get_member"_py)(key);
    if (!member.is_none()) return member;
    if (!entry.user) return rt().Object(py::arg("id") = key);
    if (!is_list(entry.user)) return entry.user;  // the library's own user
    py::object state = py::getattr(guild, "_state"_py, py::none());
    if (!state.is_none()) {
        for (py::handle u : entry.user) {
            if (snowflake_of(field(u, "id"_py)) != entry.user_id) continue;
            return rt().User(py::arg("state") = state, py::arg("data") = u);
        }
    }
    return rt().Object(py::arg("id") = key);
}

std::optional<std::pair<py::object, py::object>> Entry::change(const char* key) const {
    if (!data || data.is_none()) return std::nullopt;
    py::object changes = field(data, "changes"_py);
    if (changes.is_none()) return std::nullopt;
    for (py::handle c : changes) {
        py::object get = c.attr("get");
        py::object k = get("key"_py);
        if (!py::isinstance<py::str>(k) || k.cast<std::string>() != key) continue;
        return std::make_pair(get("old_value"_py), get("new_value"_py));
    }
    return std::nullopt;
}

py::object Entry::new_value(const char* key) const {
    auto c = change(key);
    return c ? c->second : py::none();
}

int action_number(const char* name) {
    // Looked up once a name: the monitors' names are few, and their events many.
    static std::map<std::string, int, std::less<>> numbers;
    const auto it = numbers.find(std::string_view(name));
    if (it != numbers.end()) return it->second;
    const int number = rt().AuditLogAction.attr(name).attr("value").cast<int>();
    numbers.emplace(name, number);
    return number;
}

// ---- pages ----

namespace {

// One page of the audit log, newest first.
struct Page {
    std::vector<Entry> entries;
    bool whole = false;  // shorter than asked: nothing older is left
    std::int64_t newest = 0, oldest = 0;
};

void keep(Page& page, Entry entry) {
    entry.created = snowflake_time(entry.id);
    if (!page.newest || entry.id > page.newest) page.newest = entry.id;
    if (!page.oldest || entry.id < page.oldest) page.oldest = entry.id;
    page.entries.push_back(std::move(entry));
}

// The request for a page as Discord sends it: the newest entries of every action (no
// `action`), or those of `action` before `before`; nothing where the library offers no such
// path (its own entries are then read, `library_page`).
std::optional<py::object> page_request(py::handle guild, const char* action, std::optional<std::int64_t> before,
                                       int limit) {
    const std::optional<py::object> http = raw_http(guild);
    if (!http) return std::nullopt;
    if (!action) return http->attr("get_audit_logs"_py)(guild.attr("id"_py), py::arg("limit") = limit);
    py::object action_value = rt().AuditLogAction.attr(action).attr("value");
    return http->attr("get_audit_logs"_py)(guild.attr("id"_py), py::arg("limit") = limit,
                                            py::arg("before") = py_id(*before), py::arg("action_type") = action_value);
}

// The page a request answered.
Page read_page(py::handle data, int limit) {
    Page page;
    int on_page = 0;
    // Who the page names: an author who left the guild is still described.
    py::object users = field(data, "users"_py);
    if (!is_list(users)) users = py::object();
    py::object entries = field(data, "audit_log_entries"_py);
    for (py::handle e : entries.is_none() ? py::object(py::list()) : entries) {
        ++on_page;
        // The library's iterator skips entries without an action type too.
        py::object action = field(e, "action_type"_py);
        if (action.is_none()) continue;
        const auto id = snowflake_of(field(e, "id"_py));
        if (!id) continue;
        Entry entry;
        entry.id = *id;
        entry.action = py::int_(action).cast<int>();
        entry.target_id = snowflake_of(field(e, "target_id"_py));
        entry.user_id = snowflake_of(field(e, "user_id"_py));
        entry.data = py::reinterpret_borrow<py::object>(e);
        entry.user = users;
        keep(page, std::move(entry));
    }
    page.whole = on_page < limit;
    return page;
}

// The same page through the library's public iterator, for a release without the raw path.
Task<Page> library_page(py::object guild, const char* action, std::optional<std::int64_t> before, int limit) {
    Page page;
    int on_page = 0;
    py::object iterable =
        action ? guild.attr("audit_logs")(py::arg("limit") = limit,
                                          py::arg("before") = rt().Object(py::arg("id") = *before),
                                          py::arg("action") = rt().AuditLogAction.attr(action))
               : guild.attr("audit_logs")(py::arg("limit") = limit);
    AsyncIter entries(iterable);
    while (auto e = co_await entries.next()) {
        ++on_page;
        Entry entry;
        entry.id = id_of(*e);
        entry.action = e->attr("action").attr("value").cast<int>();
        py::object target = e->attr("target");
        if (py::bool_(target) && py::hasattr(target, "id")) entry.target_id = id_of(target);
        entry.user = e->attr("user");
        if (!entry.user.is_none()) entry.user_id = id_of(entry.user);
        else entry.user = py::object();
        py::dict raw;
        raw["changes"] = raw_changes(*e);
        entry.data = std::move(raw);
        keep(page, std::move(entry));
    }
    page.whole = on_page < limit;
    co_return page;
}

// A page: the newest entries of every action (no `action`), or those of `action` before
// `before`. Read straight from the request where the library gives the page as sent.
Task<Page> read_audit_page(py::object guild, const char* action, std::optional<std::int64_t> before,
                           int limit = kPageEntries) {
    if (auto request = page_request(guild, action, before, limit)) {
        py::object data = co_await py_await(*request);
        co_return read_page(data, limit);
    }
    co_return co_await library_page(guild, action, before, limit);
}

void merge(GuildAuditLog& log, Page& page) {
    for (Entry& entry : page.entries) {
        const std::int64_t id = entry.id;
        log.entries[entry.action].try_emplace(id, std::move(entry));
    }
}

}  // namespace

GuildAuditLog& log_of(py::handle self, std::int64_t guild_id) { return core::state_of(self).audit_logs[guild_id]; }

std::uint64_t reads_epoch(py::handle self, std::int64_t guild_id) {
    const std::uint64_t* left = core::state_of(self).guilds_left.find(guild_id);
    return left ? *left : 0;
}

void check_reads(py::handle self, std::int64_t guild_id, std::optional<std::uint64_t> epoch) {
    const core::CogState* st = core::find_state(self);
    if (!st || st->unloaded) throw ReadsStopped();
    if (epoch && reads_epoch(self, guild_id) != *epoch) throw ReadsStopped();
}

// ---- the time the loop could run ----

namespace {

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The stretches in which the loop could not run, told by a timer that ticks while reads are on
// their way: a tick that comes late shows the loop was held for as long as it is late. Reads are
// on their way only on the loop their searches run on; a host runs one loop at a time.
struct LoopClock {
    py::object loop;       // the loop the timer ticks on
    py::object timer;      // its next tick; none once no read is on its way
    double last_tick = 0;  // when the last tick ran (steady clock)
    double held = 0;       // how long the loop was held, up to the last tick
    int watches = 0;       // reads on their way (LoopWatch)
};

LoopClock& loop_clock() {
    // Never destroyed: the objects it holds belong to an interpreter that may be gone by then.
    static auto* clock = new LoopClock();
    return *clock;
}

void tick();

void arm_tick(LoopClock& clock, py::object loop) {
    static auto* callback = new py::object(py::cpp_function(&tick));
    clock.timer = loop.attr("call_later")(kTick, *callback);
    clock.loop = std::move(loop);
}

void tick() {
    LoopClock& clock = loop_clock();
    py::object loop = running_loop();
    // A tick left on a loop that another replaced since.
    if (!clock.loop || !clock.loop.is(loop)) return;
    const double now = steady_now();
    clock.held += std::max(0.0, now - clock.last_tick - kTick);
    clock.last_tick = now;
    if (clock.watches > 0) {
        arm_tick(clock, std::move(loop));
    } else {
        clock.timer = py::object();
        clock.loop = py::object();
    }
}

}  // namespace

LoopWatch::LoopWatch() {
    LoopClock& clock = loop_clock();
    // Nothing was on its way before: the loop was held for no read until now.
    if (clock.watches++ == 0) clock.last_tick = steady_now();
    try {
        py::object loop = running_loop();
        if (clock.timer && clock.loop.is(loop)) return;
        clock.last_tick = steady_now();
        arm_tick(clock, std::move(loop));
    } catch (...) {
        try {
            // Unwatched, a hold spends the bounds as time does; the read goes on all the same.
            caught();
        } catch (...) {
            --clock.watches;  // not made: its destructor does not run
            throw;
        }
    }
}

LoopWatch::~LoopWatch() { --loop_clock().watches; }

double usable_time() {
    const LoopClock& clock = loop_clock();
    double held = clock.held;
    // Held since the last tick, where the next is late now.
    if (clock.timer && clock.loop.is(running_loop())) held += std::max(0.0, steady_now() - clock.last_tick - kTick);
    return wall_time() - held;
}

// ---- reads on their way ----

namespace {

// A read of the guild's log, registered as on its way from now: searches wait for it rather than
// send their own.
std::shared_ptr<ReadOnItsWay> register_read(py::handle self, std::int64_t guild_id, int action, double started) {
    auto read = std::make_shared<ReadOnItsWay>();
    read->action = action;
    read->loop = running_loop();
    read->started = started;
    log_of(self, guild_id).reads.push_back(read);
    return read;
}

// A read of the guild's log on its way, from before it is sent until it ends however it ends:
// it then wakes those waiting on it, through its own future.
class ReadGuard {
public:
    // `sent`: when it goes out, a moment from now where the read waits its turn first.
    ReadGuard(py::object self, std::int64_t guild_id, int action, std::optional<double> sent = std::nullopt)
        : ReadGuard(self, guild_id, register_read(self, guild_id, action, sent.value_or(wall_time()))) {}
    // A read already registered as on its way (a read further back, asked for by a search).
    ReadGuard(py::object self, std::int64_t guild_id, std::shared_ptr<ReadOnItsWay> read)
        : self_(std::move(self)), guild_id_(guild_id), read_(std::move(read)) {}
    ~ReadGuard() {
        clean_up_quietly("ending an audit-log read", [&] {
            if (core::CogState* st = core::find_state(self_))
                if (auto* log = st->audit_logs.find(guild_id_)) std::erase(log->reads, read_);
            py::object ended = std::move(read_->ended);
            py::object loop = std::move(read_->loop);
            read_->done = true;
            if (!ended || ended.attr("done")().cast<bool>() || loop.attr("is_closed")().cast<bool>()) return;
            ended.attr("set_result")(py::none());
        });
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadOnItsWay& read() { return *read_; }
    // It goes out now, `started` (wall clock) as what it holds counts.
    void went_out(double started) {
        read_->started = started;
        read_->sent = true;
        read_->sent_usable = usable_time();
        const int stalls = std::min(log_of(self_, guild_id_).stalls, kMostDoublings);
        read_->patience = std::ldexp(kReadWait, stalls);
    }
    const std::shared_ptr<ReadOnItsWay>& shared() const { return read_; }

private:
    py::object self_;
    std::int64_t guild_id_;
    std::shared_ptr<ReadOnItsWay> read_;
};

}  // namespace

Reads reads_on_their_way(py::handle self, std::int64_t guild_id, int action, double since) {
    Reads out;
    auto* log = core::state_of(self).audit_logs.find(guild_id);
    if (!log || log->reads.empty()) return out;
    py::object loop = running_loop();
    const double now = wall_time();
    for (const auto& read : log->reads) {
        // One still waiting its turn goes out now at the soonest: it holds what happened until now.
        const double started = read->sent ? read->started : std::max(read->started, now);
        if (read->action == action && started >= since && read->loop.is(loop)) out.push_back(read);
    }
    return out;
}

namespace {

// What the guild's HTTP client learned of the audit log's rate limit: one bucket a guild, whatever
// the action.
std::optional<BucketState> audit_log_bucket(py::handle guild, std::int64_t guild_id) {
    const std::optional<py::object> http = raw_http(guild);
    if (!http) return std::nullopt;
    return guild_route_bucket(*http, "GET", "/guilds/{guild_id}/audit-logs", guild_id);
}

// The guild's reads that have gone out and not ended: while the client counts a window as over,
// they are what it holds of the next.
// The reads of the guild that went out on the running loop and have not ended. A read of a loop
// the host stopped goes nowhere until that loop runs again: the reads of this one wait for no such
// read, as they wait for none of its answers.
int in_flight(const GuildAuditLog& log) {
    py::object loop = running_loop();
    int n = 0;
    for (const auto& read : log.reads)
        if (read->sent && !read->done && read->loop.is(loop)) ++n;
    return n;
}

// When the read counts as stalled (`usable_time`), the client holding the guild's answers until
// `spent_until`; see stalled_at.
double stall_of(const ReadOnItsWay& read, double spent_until) {
    if (!read.sent) return std::numeric_limits<double>::infinity();
    return std::max(read.sent_usable, spent_until) + read.patience;
}

// Until when (`usable_time`) the client holds the answers of the guild's reads: the end of a
// window its reads have spent; nothing where none is.
double spent_until(py::handle guild, std::int64_t guild_id) {
    const std::optional<BucketState> bucket = audit_log_bucket(guild, guild_id);
    if (!bucket || !bucket->limited || bucket->remaining > 0 || bucket->reset_in <= 0) return 0;
    return usable_time() + bucket->reset_in;
}

}  // namespace

double stalled_at(py::handle guild, std::int64_t guild_id, const Reads& reads) {
    if (reads.empty()) return 0;
    // A window of one request spends itself on each read: discord.py holds that read's answer
    // until the next window, however long the window, and every search waiting for it waits so.
    const double spent = spent_until(guild, guild_id);
    double at = 0;
    for (const auto& read : reads) at = std::max(at, stall_of(*read, spent));
    return at;
}

bool newest_waits_for_window(py::handle guild, std::int64_t guild_id) {
    const std::optional<BucketState> bucket = audit_log_bucket(guild, guild_id);
    return bucket && bucket->limited && bucket->reset_in > 0 && bucket->remaining <= 1;
}

namespace {

// A search counted as waiting for the reads while it does, however its wait ends: a read further
// back that nobody waits for any more is not sent.
class Waiting {
public:
    explicit Waiting(const Reads& reads) : reads_(reads) {
        for (const auto& read : reads_) ++read->waiting;
    }
    ~Waiting() {
        for (const auto& read : reads_) --read->waiting;
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    const Reads& reads_;
};

// Whether one of the reads ended with its answer or its error; one let go brought neither.
bool any_ended(const Reads& reads) {
    return std::any_of(reads.begin(), reads.end(), [](const auto& read) { return read->done && !read->let_go; });
}

}  // namespace

Task<bool> wait_for_reads(py::object guild, std::int64_t guild_id, Reads reads, double until) {
    if (any_ended(reads)) co_return true;
    Waiting waiting(reads);
    while (true) {
        // The reads still on their way; one let go ends nobody's wait, and no longer wakes anyone.
        Reads live;
        py::list futures;
        for (const auto& read : reads) {
            if (read->done || read->let_go) continue;
            if (!read->ended) read->ended = read->loop.attr("create_future")();
            futures.append(read->ended);
            live.push_back(read);
        }
        // Python ran meanwhile: a read that ended then has nobody left to set its future.
        if (any_ended(reads)) co_return true;
        if (live.empty()) co_return false;
        // Both ends are looked at again after every wake: the loop may have been held meanwhile,
        // which spends no read's bound, and the window the reads spent may have come to light.
        const double timeout = std::min(until - wall_time(), stalled_at(guild, guild_id, live) - usable_time());
        if (timeout <= 0) co_return false;
        py::object limit = std::isinf(timeout) ? py::object(py::none()) : py::object(py::float_(timeout));
        co_await py_await(rt().asyncio.attr("wait")(futures, py::arg("timeout") = limit,
                                                    py::arg("return_when") = rt().asyncio.attr("FIRST_COMPLETED")));
        if (any_ended(reads)) co_return true;
    }
}

// ---- a read's answer, or its request given back ----

namespace {

// What a read's request brought: its page, or its error.
struct Fetched {
    std::optional<Page> page;
    std::optional<CaughtError> failed;
};

// The request of a read, run as a task of its own, so that the search waiting for it can let it go.
Task<py::object> fetch(py::object guild, const char* action, std::optional<std::int64_t> before, int limit,
                       std::shared_ptr<Fetched> into) {
    try {
        into->page = co_await read_audit_page(std::move(guild), action, before, limit);
    } catch (...) {
        // Cancellation passes: the read was let go, and nobody needs what it would bring.
        into->failed = caught();
    }
    co_return py::none();
}

// A request's task, cancelled where the search waiting for it leaves before it ends (cancelled
// itself, or destroyed): as a request the search awaited itself would be.
class Request {
public:
    explicit Request(py::object task) : task_(std::move(task)) {}
    ~Request() {
        clean_up_quietly("cancelling an audit-log read", [&] {
            if (!done()) task_.attr("cancel")();
        });
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    bool done() const { return task_.attr("done")().cast<bool>(); }
    // Waits until it ends, or `timeout` seconds at most (none: no limit).
    Task<void> wait(std::optional<double> timeout) {
        py::object limit = timeout ? py::object(py::float_(*timeout)) : py::object(py::none());
        co_await py_await(rt().asyncio.attr("wait")(py::make_tuple(task_), py::arg("timeout") = limit));
    }
    void cancel() { task_.attr("cancel")(); }

private:
    py::object task_;
};

// Whether discord.py holds every request back for Discord's global limit now: the read may be the
// one that sleeps it out, which must not be cancelled.
bool held_for_global_limit(py::handle guild) {
    const std::optional<py::object> http = raw_http(guild);
    return http && global_limit_held(*http);
}

// Sends the read's request and waits for its page as every search waits for a read on its way,
// the search that sent it included: until it stalls (`stalled_at`). A read that stalled gives its
// request back: its request is cancelled, so discord.py leaves the route's bucket (`Ratelimit`
// counts it as outgoing, and under a window of one request lets no other read go while it is), and
// once it has, it ends, so the pacing no longer counts it either. Should Discord answer it still,
// nobody needs the answer. Answers the page, or nothing for a read let go; the request's error is
// the caller's.
Task<std::optional<Page>> answer_in_time(py::object self, py::object guild, std::int64_t guild_id,
                                         std::shared_ptr<ReadOnItsWay> read, const char* action,
                                         std::optional<std::int64_t> before, int limit) {
    auto fetched = std::make_shared<Fetched>();
    py::object task = finish_later(
        make_coroutine(fetch(guild, action, before, limit, fetched), py::str("AntiNuke.read_audit_log")),
        "Could not read the audit log: ");
    if (task.is_none()) throw std::runtime_error("the read could not be started");
    Request request(std::move(task));
    const Reads just_this{read};
    while (!request.done()) {
        // Looked at again after every wake, as a search waiting for it does: the loop may have been
        // held meanwhile, and the window the read spent may have come to light.
        double timeout = stalled_at(guild, guild_id, just_this) - usable_time();
        if (timeout <= 0) {
            if (!held_for_global_limit(guild)) break;
            timeout = kTick;  // the client holds it back: it is not stalled, and is looked at again
        }
        co_await request.wait(timeout);
    }
    GuildAuditLog& log = log_of(self, guild_id);
    if (!request.done()) {
        read->let_go = true;
        ++log.stalls;
        request.cancel();
        // discord.py gives the bucket back as the cancelled request leaves it: at once, unless it
        // sleeps out a window first, which no other read could go out in either.
        co_await request.wait(kReadWait);
        co_return std::nullopt;
    }
    // An answer, a page or an error: the guild's reads are answered again.
    log.stalls = 0;
    if (fetched->failed) fetched->failed->rethrow();
    co_return std::move(fetched->page);
}

}  // namespace

// ---- reads and their pacing ----

namespace {

// How long a read of the guild's newest entries waits before it goes out. Under Discord's rate
// limit (one bucket a guild, whatever the action) reads sent back to back would each see a few
// entries of a burst and spend the window. So while the window has room, a read goes out a
// tenth of a second after the last at the soonest: the events of that moment share it. The
// client holds the answer of the read that spends the window's last request until the window
// starts again, so that read waits here for the new window and sees what happened until then;
// as does a read that would wait for the window anyway, so that it counts as sent when it goes
// out. Such reads ask for a whole page, as does the first, before any limit is known; where the
// answers carry no limit, a short read goes out at once.
//
// A read goes to the client only once its bucket has a request left for it: one that waits inside
// the client may be woken by a refresh that counts from before the window began and go out
// inside it, meeting a 429 (and after a held loop, two may share a window so).
struct ReadTurn {
    double wait = 0;
    int limit = kPageEntries;
};

// `spaced`: the read has waited its tenth of a second after the last one already (the last one
// may be itself, planned).
ReadTurn read_turn(py::handle self, py::handle guild, std::int64_t guild_id, bool spaced = false) {
    const double now = wall_time();
    GuildAuditLog& log = log_of(self, guild_id);
    if (log.unlimited_at && now - log.unlimited_at < 1.0) return {0, kQuickPage};
    const std::optional<BucketState> bucket = audit_log_bucket(guild, guild_id);
    if (!bucket) {
        // No answer has taught the client the limit yet: it sends the route's requests one at a
        // time, and one of ours is on its way.
        if (in_flight(log) > 0) return {kBurstSpacing};
        return {};
    }
    if (!bucket->limited) {
        // Before any answer, a read let go leaves the client's bucket as an answer without a limit
        // would: it shows nothing of the route yet.
        if (!log.read) return {};
        log.unlimited_at = now;  // found again: the client's attributes were read meanwhile
        return {0, kQuickPage};
    }
    if (bucket->reset_in <= 0) {
        // The window is over: the reads on their way hold what the client has of the next one.
        if (bucket->limit - in_flight(log) <= 0) return {kBurstSpacing};
        return {};
    }
    log.window_seen = std::max(log.window_seen, bucket->reset_in);
    if (bucket->remaining <= 1) return {bucket->reset_in + kPastReset};
    return {spaced ? 0.0 : std::max(0.0, log.last_sent + kBurstSpacing - now)};
}

// A read's turn among the bot's requests (guilds take turns under the bot-wide budget), taken
// before it counts as sent: while it waits for it, it is waiting its turn, not stalled, and serves
// every search of the guild that comes meanwhile. Where another read spent the guild's bucket
// meanwhile, it waits for the bucket too: it goes to the client only once the bucket has room.
Task<ReadTicket> budget_turn(py::object self, py::object guild, std::int64_t guild_id,
                             std::optional<std::uint64_t> epoch) {
    ReadTicket ticket = co_await audit_read_turn(guild);
    check_reads(self, guild_id, epoch);
    const ReadTurn turn = read_turn(self, guild, guild_id, true);
    if (turn.wait > 0) co_await sleep(turn.wait);
    co_return ticket;
}

}  // namespace

Task<bool> read_newest(py::object self, py::object guild, std::int64_t guild_id, std::optional<std::uint64_t> epoch) {
    check_reads(self, guild_id, epoch);
    ReadTurn turn = read_turn(self, guild, guild_id);
    ReadGuard on_its_way(self, guild_id, ReadOnItsWay::kNewest, wall_time() + turn.wait);
    // It waits its turn until the bucket has room for it: what another read took meanwhile is
    // seen once it wakes.
    while (turn.wait > 0) {
        on_its_way.read().started = std::max(on_its_way.read().started, wall_time() + turn.wait);
        log_of(self, guild_id).last_sent = std::max(log_of(self, guild_id).last_sent, on_its_way.read().started);
        co_await sleep(turn.wait);
        check_reads(self, guild_id, epoch);
        turn = read_turn(self, guild, guild_id, true);
    }
    const ReadTicket ticket = co_await budget_turn(self, guild, guild_id, epoch);
    // Searches that came meanwhile took it for one sent when it was due: it holds at least that.
    const double started = std::max(on_its_way.read().started, wall_time());
    on_its_way.went_out(started);
    log_of(self, guild_id).last_sent = started;
    std::optional<Page> answer =
        co_await answer_in_time(self, guild, guild_id, on_its_way.shared(), nullptr, std::nullopt, turn.limit);
    if (!answer) co_return false;
    Page& page = *answer;
    GuildAuditLog& log = log_of(self, guild_id);
    if (!page.entries.empty()) {
        log.every.add(page.whole ? 0 : page.oldest, page.newest);
        log.newest = std::max(log.newest, page.newest);
    } else if (page.whole) {
        log.every.add(0, log.newest);  // nothing was written before this read
    }
    merge(log, page);
    log.read_at = log.read ? std::max(log.read_at, started) : started;
    log.read = true;
    prune(log, wall_time());
    arm_release(self, page.entries.empty() ? std::nullopt : std::optional<double>(snowflake_time(page.oldest) + kReadRetention));
    co_return true;
}

namespace {

// Waits until a read further back may go out; false when nobody waits for it any more (it is not
// sent then). Reads of the newest entries go first. Under the audit log's rate limit they never
// spend a window's last request (they wait for the next window, see read_turn): a read further
// back may take that one. A window that nothing else needs (none is open, no read of the newest
// entries waits its turn and no look falls due in the window it would open) it may open, however
// few requests a window allows: so it goes out at least once a window while no look is due, and a
// walk back goes on once the looks are over. Any other request of the window, the one open now or
// the one it would open, goes to it only where the window keeps, besides, one request for each
// read of the newest entries waiting its turn and each look due in it, and one more for an event
// that comes meanwhile (where a window allows more than one). Otherwise it waits for the next
// window, a moment after it starts, or for the looks due to go out first. Like every read, it
// goes to the client only once the bucket has a request for it (see read_turn).
Task<bool> back_turn(py::object self, py::object guild, std::int64_t guild_id, std::uint64_t epoch,
                     const ReadOnItsWay& read) {
    while (true) {
        check_reads(self, guild_id, epoch);
        const std::optional<BucketState> bucket = audit_log_bucket(guild, guild_id);
        GuildAuditLog& log = log_of(self, guild_id);
        double wait = kBurstSpacing;
        if (!bucket) {
            // The first answer teaches the client the limit; until then it sends one at a time.
            if (in_flight(log) == 0) co_return true;
        } else if (!bucket->limited) {
            co_return true;
        } else {
            const double now = wall_time();
            const bool open = bucket->reset_in > 0;
            if (open) log.window_seen = std::max(log.window_seen, bucket->reset_in);
            const int room = open ? bucket->remaining : bucket->limit - in_flight(log);
            if (open && room == 1) co_return true;
            const double window_end = now + (open ? bucket->reset_in : std::max(log.window_seen, 1.0));
            int needed = 0;
            for (const auto& other : log.reads)
                if (other->action == ReadOnItsWay::kNewest && !other->sent && !other->done) ++needed;
            const auto first_due = log.looks_due.lower_bound(now - 1.0);
            const auto due_end = log.looks_due.upper_bound(window_end);
            for (auto it = first_due; it != due_end; ++it) ++needed;
            if (room > 0) {
                if (!open && needed == 0) co_return true;
                const int kept = bucket->limit > 1 ? 1 : 0;
                if (room >= needed + kept + 2) co_return true;
            }
            if (open) {
                wait = bucket->reset_in + kAfterNewest;
            } else if (room > 0) {
                wait = kAfterNewest;
                // A fresh window the looks due will need: wait until the first of them has gone out.
                if (first_due != due_end) wait = std::max(wait, *first_due - now + kAfterNewest);
            }
        }
        co_await sleep(wait);
        // Every search that needed it stopped waiting (its look was due, or the read counted as
        // stalled): one that needs the stretch again asks for it anew.
        if (read.waiting == 0) co_return false;
    }
}

// The read further back itself, run as a task of its own.
Task<py::object> run_read_back(py::object self, py::object guild, std::int64_t guild_id, const char* action,
                               int action_no, std::int64_t before, std::uint64_t epoch,
                               std::shared_ptr<ReadOnItsWay> read) {
    ReadGuard on_its_way(self, guild_id, read);
    try {
        const bool wanted = co_await back_turn(self, guild, guild_id, epoch, *read);
        if (!wanted) co_return py::none();
        const ReadTicket ticket = co_await budget_turn(self, guild, guild_id, epoch);
        on_its_way.went_out(wall_time());
        std::optional<Page> answer = co_await answer_in_time(self, guild, guild_id, read, action, before, kPageEntries);
        // Let go: the searches that waited for it read that stretch again, as suits them.
        if (!answer) co_return py::none();
        Page& page = *answer;
        GuildAuditLog& log = log_of(self, guild_id);
        merge(log, page);
        // A page that reaches no further back ends the stretch as the log's beginning would.
        const bool last = page.whole || page.oldest >= before;
        const std::int64_t from = last ? 0 : page.oldest;
        log.one[action_no].add(from, before - 1);
        std::optional<double> due = keep_back(log, from, wall_time());
        if (!due && !page.entries.empty()) due = snowflake_time(page.oldest) + kReadRetention;
        arm_release(self, due);
    } catch (...) {
        // Cancellation passes; an ordinary error is for the search that asked for the read to
        // report.
        read->failed = caught();
    }
    co_return py::none();
}

}  // namespace

std::shared_ptr<ReadOnItsWay> start_read_back(py::object self, py::object guild, std::int64_t guild_id,
                                              const char* action, int action_no, std::int64_t before,
                                              std::uint64_t epoch, std::uint64_t asked_by) {
    std::shared_ptr<ReadOnItsWay> read = register_read(self, guild_id, action_no, wall_time());
    read->asked_by = asked_by;
    py::object started = finish_later(
        make_coroutine(run_read_back(self, guild, guild_id, action, action_no, before, epoch, read),
                       py::str("AntiNuke.read_audit_log_back")),
        "Could not read the audit log back: ");
    if (started.is_none()) {
        // Not started: nobody is left to end it.
        std::erase(log_of(self, guild_id).reads, read);
        read->done = true;
        read->failed = CaughtError{"the read could not be started", std::nullopt,
                                   std::make_exception_ptr(std::runtime_error("the read could not be started"))};
    }
    return read;
}

Task<void> leave_reads_to_monitors(py::object guild) {
    const std::optional<BucketState> bucket = audit_log_bucket(guild, id_of(guild));
    if (bucket && bucket->limited && bucket->remaining < bucket->limit && bucket->reset_in > 0)
        co_await sleep(bucket->reset_in);
}

}  // namespace qm::detection::support
