#include "qm_antinuke/detection/monitor_support.hpp"

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

py::object audit_log(py::handle guild, int limit, const char* action) {
    return guild.attr("audit_logs")(py::arg("limit") = limit,
                                    py::arg("action") = rt().AuditLogAction.attr(action));
}

namespace {

// Pages as long as Discord gives: under its rate limit one read of the newest entries of every
// action answers a whole burst, and reads further back, of one action, cover the most. With no
// limit known a read costs only its own time, and a short one answers sooner.
constexpr int kPageEntries = 100;
constexpr int kQuickPage = 10;
// Under a rate limit, the least time between two reads of a guild's newest entries while its
// window has room.
constexpr double kBurstSpacing = 0.1;
// How many reads further back one search makes at most: far more than Discord lets a guild
// write in any monitor's window, and a bound however a server answers.
constexpr int kMostPages = 50;
// How long a search waits for a read another search sent before it sends its own: long enough
// for a read queued behind Discord's rate limit, short enough that one stalled read holds up
// no event for long. The stalled read still serves whoever needs it once it answers.
constexpr double kReadWait = 2.0;
// An entry made this long before its event came may be history: only then is it tested for
// what came after it (an unban after a ban).
constexpr double kFreshSlack = 2.0;
// How long a taken entry is remembered at the least: beyond any monitor's window and the
// waits before its read.
constexpr double kCountedRetention = 600.0;
constexpr std::int64_t kDiscordEpochMs = 1420070400000;

double snowflake_time(std::int64_t id) {
    return static_cast<double>((id >> 22) + kDiscordEpochMs) / 1000.0;
}

// The smallest id made at `seconds` since the epoch or later.
std::int64_t snowflake_at(double seconds) {
    const auto ms = static_cast<std::int64_t>(seconds * 1000.0) - kDiscordEpochMs;
    return ms <= 0 ? 0 : ms << 22;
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

// What discord.py's entry.user would be for the entry's author: the cached member, else a user
// made from what the page said of them, else an object with only the id.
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

GuildAuditLog& log_of(py::handle self, std::int64_t guild_id) { return core::state_of(self).audit_logs[guild_id]; }

void merge(GuildAuditLog& log, Page& page) {
    for (Entry& entry : page.entries) {
        const std::int64_t id = entry.id;
        log.entries[entry.action].try_emplace(id, std::move(entry));
    }
}

// Forgets what no search can need any more: what was read before it counts as not read.
void prune(GuildAuditLog& log, double now) {
    const std::int64_t keep_from = snowflake_at(now - kReadRetention);
    for (auto it = log.entries.begin(); it != log.entries.end();) {
        auto& entries = it->second;
        entries.erase(entries.begin(), entries.lower_bound(keep_from));
        it = entries.empty() ? log.entries.erase(it) : std::next(it);
    }
    log.every.forget_before(keep_from);
    for (auto it = log.one.begin(); it != log.one.end();) {
        it->second.forget_before(keep_from);
        it = it->second.empty() ? log.one.erase(it) : std::next(it);
    }
}

// A read of the guild's log on its way, from before it is sent until it ends however it ends:
// it then wakes those waiting on it, through its own future.
class ReadGuard {
public:
    // `sent`: when it goes out, a moment from now where the read waits its turn first.
    ReadGuard(py::object self, std::int64_t guild_id, int action, std::optional<double> sent = std::nullopt)
        : self_(std::move(self)), guild_id_(guild_id), read_(std::make_shared<ReadOnItsWay>()) {
        read_->action = action;
        read_->loop = running_loop();
        read_->started = sent.value_or(wall_time());
        log_of(self_, guild_id_).reads.push_back(read_);
    }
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
    double started() const { return read_->started; }

private:
    py::object self_;
    std::int64_t guild_id_;
    std::shared_ptr<ReadOnItsWay> read_;
};

// The reads of `action` on their way on this loop, and when the newest of them counts as
// stalled; `since`: only reads sent at that time or later.
struct OnTheirWay {
    std::vector<std::shared_ptr<ReadOnItsWay>> reads;
    double stalled_at = 0;
};
OnTheirWay reads_on_their_way(py::handle self, std::int64_t guild_id, int action, double since = 0) {
    OnTheirWay out;
    auto* log = core::state_of(self).audit_logs.find(guild_id);
    if (!log || log->reads.empty()) return out;
    py::object loop = running_loop();
    for (const auto& read : log->reads) {
        if (read->action != action || read->started < since || !read->loop.is(loop)) continue;
        out.reads.push_back(read);
        out.stalled_at = std::max(out.stalled_at, read->started + kReadWait);
    }
    return out;
}

// Waits until one of the reads ends, or until `until` (wall clock); answers whether one ended.
// A waiter that is cancelled leaves the reads alone.
Task<bool> wait_for_reads(std::vector<std::shared_ptr<ReadOnItsWay>> reads, double until) {
    py::list futures;
    for (const auto& read : reads) {
        if (read->done) co_return true;
        if (!read->ended) read->ended = read->loop.attr("create_future")();
        futures.append(read->ended);
    }
    // Python ran meanwhile: a read that ended then has nobody left to set its future.
    for (const auto& read : reads)
        if (read->done) co_return true;
    const double timeout = until - wall_time();
    if (timeout <= 0) co_return false;
    co_await py_await(rt().asyncio.attr("wait")(futures, py::arg("timeout") = timeout,
                                                py::arg("return_when") = rt().asyncio.attr("FIRST_COMPLETED")));
    for (const auto& read : reads)
        if (read->done) co_return true;
    co_return false;
}

// How long a read of the guild's newest entries waits before it goes out. Under Discord's rate
// limit (one bucket a guild, whatever the action) reads sent back to back would each see a few
// entries of a burst and spend the window. So while the window has room, a read goes out a
// tenth of a second after the last at the soonest: the events of that moment share it. The
// client holds the answer of the read that spends the window's last request until the window
// starts again, so that read waits here for the new window and sees what happened until then;
// as does a read that would wait for the window anyway, so that it counts as sent when it goes
// out. Such reads ask for a whole page, as does the first, before any limit is known; where the
// answers carry no limit, a short read goes out at once.
struct ReadTurn {
    double wait = 0;
    int limit = kPageEntries;
};
// What the guild's HTTP client learned of the audit log's rate limit: one bucket a guild, whatever
// the action.
std::optional<BucketState> audit_log_bucket(py::handle guild, std::int64_t guild_id) {
    const std::optional<py::object> http = raw_http(guild);
    if (!http) return std::nullopt;
    return guild_route_bucket(*http, "GET", "/guilds/{guild_id}/audit-logs", guild_id);
}

ReadTurn read_turn(py::handle self, py::handle guild, std::int64_t guild_id) {
    const double now = wall_time();
    const GuildAuditLog& log = log_of(self, guild_id);
    if (log.unlimited_at && now - log.unlimited_at < 1.0) return {0, kQuickPage};
    const double last_sent = log.last_sent;
    const std::optional<BucketState> bucket = audit_log_bucket(guild, guild_id);
    if (!bucket) return {};
    if (!bucket->limited) {
        log_of(self, guild_id).unlimited_at = now;  // found again: the client's attributes were read meanwhile
        return {0, kQuickPage};
    }
    if (bucket->reset_in <= 0) return {};
    if (bucket->remaining <= 1) return {bucket->reset_in};
    return {std::max(0.0, last_sent + kBurstSpacing - wall_time())};
}

// Reads the newest entries of every action.
Task<void> read_newest(py::object self, py::object guild, std::int64_t guild_id) {
    const ReadTurn turn = read_turn(self, guild, guild_id);
    ReadGuard on_its_way(self, guild_id, ReadOnItsWay::kNewest, wall_time() + turn.wait);
    const double started = on_its_way.started();
    log_of(self, guild_id).last_sent = started;
    if (turn.wait > 0) co_await sleep(turn.wait);
    Page page = co_await read_audit_page(guild, nullptr, std::nullopt, turn.limit);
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
}

// Reads the entries of `action` before `before`: a stretch no read held.
Task<void> read_back(py::object self, py::object guild, std::int64_t guild_id, const char* action, int action_no,
                     std::int64_t before) {
    ReadGuard on_its_way(self, guild_id, action_no);
    Page page = co_await read_audit_page(guild, action, before);
    GuildAuditLog& log = log_of(self, guild_id);
    merge(log, page);
    // A page that reaches no further back ends the stretch as the log's beginning would.
    const bool last = page.whole || page.oldest >= before;
    log.one[action_no].add(last ? 0 : page.oldest, before - 1);
    arm_release(self, page.entries.empty() ? std::nullopt : std::optional<double>(snowflake_time(page.oldest) + kReadRetention));
}

}  // namespace

int name_index(const char* name) {
    // The names are the monitors' literals: the same literal is mostly the same pointer, so the
    // texts are compared only when the pointer is new.
    static std::vector<std::pair<const char*, std::string>> names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].first == name) return static_cast<int>(i);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].second == name) return static_cast<int>(i);
    // A rule's bit must fit in the 64 bits kept for each entry.
    if (names.size() == 64) throw std::logic_error("too many audit-log actions and rules");
    names.emplace_back(name, name);
    return static_cast<int>(names.size() - 1);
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

std::optional<std::int64_t> as_int(py::handle value) {
    if (value.is_none() || py::isinstance<py::bool_>(value)) return std::nullopt;
    try {
        return py::int_(py::reinterpret_borrow<py::object>(value)).cast<std::int64_t>();
    } catch (...) {
        caught();
        return std::nullopt;
    }
}

EntrySearch::EntrySearch(py::object self, py::object guild, Sought sought)
    : self_(std::move(self)),
      guild_(std::move(guild)),
      guild_id_(id_of(guild_)),
      sought_(std::move(sought)),
      own_id_(own_user_id(self_)) {}

bool EntrySearch::is_own(const Entry& entry) const {
    if (sought_.target_id && entry.target_id != sought_.target_id) return false;
    return !sought_.own || sought_.own(entry);
}

void EntrySearch::start() {
    started_ = true;
    arrived_ = sought_.arrived.value_or(wall_time());
    floor_ = sought_.floor.value_or(arrived_ - sought_.window);
    // A read sent since the event came may hold its entry: the wait some monitors make before
    // they look is for entries that land late, which the later looks find too.
    need_ = sought_.need.value_or(arrived_);
    backoff_ = sought_.retry_wait;
}

void EntrySearch::rewind() {
    const GuildAuditLog& log = log_of(self_, guild_id_);
    cursor_ = log.newest + 1;
}

Task<bool> EntrySearch::first_look() {
    const GuildAuditLog& log = log_of(self_, guild_id_);
    if (log.read && log.read_at >= need_) co_return true;
    // A read on its way, even one sent before the event came, may already hold its entry.
    const OnTheirWay on_their_way = reads_on_their_way(self_, guild_id_, ReadOnItsWay::kNewest);
    if (!on_their_way.reads.empty() && wall_time() < on_their_way.stalled_at) {
        co_await wait_for_reads(on_their_way.reads, on_their_way.stalled_at);
        const GuildAuditLog& now = log_of(self_, guild_id_);
        if (now.read) co_return now.read_at >= need_;
    }
    co_await read_newest(self_, guild_, guild_id_);
    co_return true;
}

Task<void> EntrySearch::refresh() {
    while (true) {
        const GuildAuditLog& log = log_of(self_, guild_id_);
        if (log.read && log.read_at >= need_) co_return;
        const OnTheirWay on_their_way = reads_on_their_way(self_, guild_id_, ReadOnItsWay::kNewest, need_);
        if (on_their_way.reads.empty() || wall_time() >= on_their_way.stalled_at) break;
        co_await wait_for_reads(on_their_way.reads, on_their_way.stalled_at);
    }
    co_await read_newest(self_, guild_, guild_id_);
}

Task<bool> EntrySearch::look_again() {
    // The next look would come too late to find an entry that could still be the event's.
    const double wait = backoff_;
    if (wall_time() + wait > arrived_ + sought_.looking) co_return false;
    backoff_ *= 2;
    co_await sleep(wait);
    // A read sent in the second half of the wait serves too: the guild's other searches share it.
    need_ = wall_time() - wait / 2;
    co_await refresh();
    rewind();
    co_return true;
}

Task<bool> EntrySearch::followed(const Entry& entry) {
    const char* action = sought_.followed_by;
    const int action_no = action_number(action);
    // Every entry of that action from this one up to the newest read is held first.
    while (pages_ < kMostPages) {
        const GuildAuditLog& log = log_of(self_, guild_id_);
        const auto one = log.one.find(action_no);
        const auto gap = model::highest_gap(log.every, one == log.one.end() ? nullptr : &one->second, log.newest);
        if (!gap || *gap <= entry.id) break;
        ++pages_;
        const OnTheirWay on_their_way = reads_on_their_way(self_, guild_id_, action_no);
        if (!on_their_way.reads.empty() && wall_time() < on_their_way.stalled_at) {
            co_await wait_for_reads(on_their_way.reads, on_their_way.stalled_at);
            continue;
        }
        co_await read_back(self_, guild_, guild_id_, action, action_no, *gap + 1);
    }
    const GuildAuditLog& log = log_of(self_, guild_id_);
    const auto later = log.entries.find(action_no);
    if (later == log.entries.end()) co_return false;
    for (auto it = later->second.upper_bound(entry.id); it != later->second.end(); ++it)
        if (it->second.target_id == entry.target_id) co_return true;
    co_return false;
}

Task<std::optional<Entry>> EntrySearch::next() {
    if (!started_) {
        start();
        co_await refresh();
        conclusive_ = true;
        rewind();
    }
    const std::int64_t floor_id = snowflake_at(floor_);
    while (cursor_ > 0) {
        const GuildAuditLog& log = log_of(self_, guild_id_);
        // The first stretch below the cursor that no read held: an entry may hide there. It stays
        // the same while the walk passes held entries, until something is read.
        const auto one = log.one.find(sought_.action_no);
        const auto gap = model::highest_gap(log.every, one == log.one.end() ? nullptr : &one->second, cursor_ - 1);
        // The entries of the action below the cursor, newest first. Those naming another object
        // are passed here without looking the log up again: in a flood, every event of the guild
        // walks past the entries of the others.
        const auto of_action = log.entries.find(sought_.action_no);
        const std::map<std::int64_t, Entry>* entries = of_action == log.entries.end() ? nullptr : &of_action->second;
        auto below = entries ? entries->lower_bound(cursor_) : std::map<std::int64_t, Entry>::const_iterator{};
        const Entry* held = nullptr;
        while (true) {
            held = entries && below != entries->begin() ? &std::prev(below)->second : nullptr;
            if (!held || (gap && *gap > held->id)) break;
            cursor_ = held->id;
            --below;
            if (held->created < floor_) co_return std::nullopt;
            if (!sought_.target_id || held->target_id == sought_.target_id) break;
        }
        if (gap && (!held || *gap > held->id)) {
            // Past the window, or read far enough: what lies below is not looked at.
            if (*gap < floor_id || pages_ >= kMostPages) co_return std::nullopt;
            ++pages_;
            const OnTheirWay on_their_way = reads_on_their_way(self_, guild_id_, sought_.action_no);
            if (!on_their_way.reads.empty() && wall_time() < on_their_way.stalled_at) {
                co_await wait_for_reads(on_their_way.reads, on_their_way.stalled_at);
                continue;
            }
            co_await read_back(self_, guild_, guild_id_, sought_.action, sought_.action_no, *gap + 1);
            continue;
        }
        if (!held) co_return std::nullopt;
        // Tested once taken out: a test reads the entry's changes, which runs Python.
        Entry entry = *held;
        if (!is_own(entry)) continue;
        found_own_ = true;
        entry.author = author_of(guild_, entry);
        co_return entry;
    }
    co_return std::nullopt;
}

namespace {

bool entry_taken(core::CogState& st, std::int64_t guild_id, const Entry& entry, std::uint64_t bit) {
    const auto* counted = st.counted_entries.find(guild_id);
    if (!counted) return false;
    const auto it = counted->until.find(entry.id);
    return it != counted->until.end() && (it->second.rules & bit) != 0;
}

// Marks the entry taken by the rule; false when it was already.
bool claim_entry(core::CogState& st, std::int64_t guild_id, const Entry& entry, std::uint64_t bit, double window) {
    auto& counted = st.counted_entries[guild_id];
    auto& taken = counted.until[entry.id];
    if (taken.rules & bit) return false;
    taken.rules |= bit;
    taken.until = std::max(taken.until, entry.created + std::max(window, kCountedRetention));
    return true;
}

// Whether the author is exempt, judged as the monitor judges; the member it resolves to goes
// into `member` (as_member).
Task<bool> exempt_author(py::object self, py::object guild, py::object author, Judge judge, py::object* member) {
    if (judge == Judge::as_member) {
        py::object resolved = co_await self_call::resolve_member(self, guild, author);
        if (member) *member = resolved;
        if (resolved.is_none()) co_return false;
        co_return co_await self_call::is_authorized(self, resolved);
    }
    co_return co_await self_call::is_authorized(self, author);
}

}  // namespace

Task<std::optional<Entry>> EntrySearch::untaken() {
    if (!started_) {
        start();
        conclusive_ = co_await first_look();
        rewind();
    } else if (sought_.take_oldest) {
        // The oldest untaken entry is chosen from all that are held: another run took the one
        // chosen last time meanwhile.
        rewind();
    }
    while (true) {
        std::optional<Entry> pick;
        while (auto entry = co_await next()) {
            if (entry_taken(core::state_of(self_), guild_id_, *entry, sought_.rule_mask)) continue;
            if (sought_.followed_by && entry->created < arrived_ - kFreshSlack) {
                const bool history = co_await followed(*entry);
                if (history) continue;
            }
            pick = std::move(entry);
            if (!sought_.take_oldest) break;
        }
        if (pick) co_return pick;
        if (!conclusive_) {
            // What a read sent before the event gave does not hold its entry: a newer read may.
            co_await refresh();
            conclusive_ = true;
            rewind();
            continue;
        }
        const bool again = co_await look_again();
        if (!again) co_return std::nullopt;
    }
}

Task<Taken> take_entry(py::object self, const EntrySearch& search, const Entry& entry, Judge judge) {
    const std::int64_t guild_id = search.guild_id();
    const std::uint64_t rule = search.sought().rule_mask;
    if (entry_taken(core::state_of(self), guild_id, entry, rule)) co_return Taken{};
    bool exempt = search.by_bot(entry);
    py::object author = entry.author;
    if (!exempt && judge == Judge::as_member) {
        author = co_await self_call::resolve_member(self, search.guild(), entry.author);
        if (!author.is_none()) exempt = co_await self_call::is_authorized(self, author);
    } else if (!exempt) {
        exempt = co_await self_call::is_authorized(self, author);
    }
    // Another run may have taken it while this one asked who its author is.
    if (!claim_entry(core::state_of(self), guild_id, entry, rule, search.sought().window)) co_return Taken{};
    arm_release(self, entry.created + std::max(search.sought().window, kCountedRetention));
    if (exempt) co_return Taken{Verdict::exempt, py::none()};
    co_return Taken{Verdict::counts, std::move(author)};
}

Task<std::optional<Owned>> own_entry(py::object self, py::object guild, Sought sought, Judge judge) {
    const char* action = sought.action;
    const std::optional<std::int64_t> target = sought.target_id;
    EntrySearch search(self, guild, std::move(sought));
    while (true) {
        std::optional<Entry> own = co_await search.untaken();
        if (!own) break;
        Taken taken = co_await take_entry(self, search, *own, judge);
        // Another run took it while this one judged its author: look on.
        if (taken.verdict == Verdict::taken_before) continue;
        if (taken.verdict != Verdict::counts) co_return std::nullopt;
        co_return Owned{std::move(*own), std::move(taken.author)};
    }
    if (!search.found_own()) {
        if (target)
            log_debug(cat("AntiNuke: No ", action, " audit log entry names ", *target, " in guild ", id_of(guild),
                          "; not counted"));
        else
            log_debug(cat("AntiNuke: No ", action, " audit log entry is the event's own in guild ", id_of(guild),
                          "; not counted"));
    }
    co_return std::nullopt;
}

Task<void> count_fresh_entries(py::object self, py::object guild, std::span<const char* const> actions, double window,
                               double arrived, const char* key) {
    const std::int64_t guild_id = id_of(guild);
    std::set<std::int64_t> punished;
    // One read of the newest entries serves every action.
    const double need = wall_time();
    for (const char* action : actions) {
        EntrySearch search(self, guild, Sought(action, window).since(arrived).read_since(need));
        while (auto entry = co_await search.next()) {
            Taken taken = co_await take_entry(self, search, *entry, Judge::as_given);
            if (taken.verdict != Verdict::counts) continue;
            const std::int64_t author_id = id_of(taken.author);
            const bool crossed = co_await self_call::record_action(self, guild_id, author_id, key);
            if (crossed && punished.insert(author_id).second)
                co_await self_call::apply_punishment(self, guild, taken.author);
        }
    }
}

Task<bool> changed_since_by_exempt(py::object self, py::object guild, const char* action, const Entry& entry,
                                   std::function<bool(const Entry&)> touches, Judge judge) {
    const std::int64_t guild_id = id_of(guild), own_id = own_user_id(self);
    std::vector<Entry> later;
    {
        const GuildAuditLog& log = log_of(self, guild_id);
        const auto of_action = log.entries.find(action_number(action));
        if (of_action != log.entries.end())
            for (auto it = of_action->second.upper_bound(entry.id); it != of_action->second.end(); ++it) {
                const Entry& other = it->second;
                if (entry.target_id && other.target_id != entry.target_id) continue;
                later.push_back(other);
            }
    }
    // Tested once taken out: a test reads the entry's changes, which runs Python.
    for (Entry& other : later) {
        if (!touches(other)) continue;
        if (other.user_id == own_id) co_return true;
        other.author = author_of(guild, other);
        const bool exempt = co_await exempt_author(self, guild, other.author, judge, nullptr);
        if (exempt) co_return true;
    }
    co_return false;
}

std::optional<Entry> newest_change(py::handle self, std::int64_t guild_id, const char* action, const Entry& entry,
                                   std::function<bool(const Entry&)> touches) {
    std::vector<Entry> since;  // newest first
    {
        const GuildAuditLog& log = log_of(self, guild_id);
        const auto of_action = log.entries.find(action_number(action));
        if (of_action != log.entries.end())
            for (auto it = of_action->second.end(); it != of_action->second.begin();) {
                --it;
                if (it->first < entry.id) break;
                if (entry.target_id && it->second.target_id != entry.target_id) continue;
                since.push_back(it->second);
            }
    }
    // Tested once taken out: a test reads the entry's changes, which runs Python.
    for (Entry& other : since)
        if (touches(other)) return std::move(other);
    return std::nullopt;
}

Task<py::object> value_before_changes(py::object self, py::object guild, const char* action, const Entry& entry,
                                      const char* key, double since, Judge judge,
                                      std::function<bool(py::handle, py::handle)> same) {
    const std::int64_t own_id = own_user_id(self);
    auto own_change = entry.change(key);
    py::object value = own_change ? own_change->first : py::object(py::none());
    std::vector<Entry> older;  // newest first
    {
        const GuildAuditLog& log = log_of(self, id_of(guild));
        const auto of_action = log.entries.find(action_number(action));
        if (of_action != log.entries.end())
            for (auto it = of_action->second.lower_bound(entry.id); it != of_action->second.begin();) {
                --it;
                if (it->second.created < since) break;
                if (entry.target_id && it->second.target_id != entry.target_id) continue;
                older.push_back(it->second);
            }
    }
    for (Entry& other : older) {
        auto change = other.change(key);
        if (!change || !same(change->second, value)) continue;
        if (other.user_id == own_id) break;
        other.author = author_of(guild, other);
        const bool exempt = co_await exempt_author(self, guild, other.author, judge, nullptr);
        if (exempt) break;
        value = change->first;
    }
    co_return value;
}

void note_ban(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    log_of(self, guild_id).banned[user_id] = wall_time();
    arm_release(self, wall_time() + kReadRetention);
}

bool ban_seen(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    const auto* log = core::state_of(self).audit_logs.find(guild_id);
    return log && log->banned.contains(user_id);
}

Task<void> leave_reads_to_monitors(py::object guild) {
    const std::optional<BucketState> bucket = audit_log_bucket(guild, id_of(guild));
    if (bucket && bucket->limited && bucket->remaining < bucket->limit && bucket->reset_in > 0)
        co_await sleep(bucket->reset_in);
}

// ---- letting go ----

namespace {

// When the oldest thing the cog holds of what was read expires; nullopt when it holds nothing.
std::optional<double> next_expiry(const core::CogState& st) {
    std::optional<double> first;
    const auto sooner = [&first](double at) { first = first ? std::min(*first, at) : at; };
    for (const auto& [guild_id, log] : st.audit_logs) {
        for (const auto& [action, entries] : log.entries)
            if (!entries.empty()) sooner(entries.begin()->second.created + kReadRetention);
        for (const auto& [user_id, when] : log.banned) sooner(when + kReadRetention);
    }
    for (const auto& [guild_id, own] : st.own_changes)
        for (const auto& [key, when] : own.done) sooner(when + kReadRetention);
    for (const auto& [guild_id, counted] : st.counted_entries)
        for (const auto& [id, taken] : counted.until) sooner(taken.until);
    return first;
}

// Run by the cog's release timer. It holds the cog weakly: a dropped cog goes, and its timer
// finds nothing to do.
void release_now(py::handle cog_ref) {
    py::object cog = cog_ref();
    if (cog.is_none()) return;
    core::CogState* st = core::find_state(cog);
    if (!st) return;
    st->release_timer = py::object();
    release_expired(*st, wall_time());
    if (!st->unloaded) arm_release(cog, std::nullopt);
}

}  // namespace

void release_expired(core::CogState& st, double now) {
    for (const std::int64_t guild_id : st.audit_logs.ids()) {
        auto* log = st.audit_logs.find(guild_id);
        if (!log) continue;
        prune(*log, now);
        std::erase_if(log->banned, [now](const auto& item) { return item.second + kReadRetention <= now; });
        // A guild with nothing held and no read on its way goes whole: what it read says
        // nothing any more, and its next event reads afresh.
        if (log->entries.empty() && log->reads.empty() && log->banned.empty()) st.audit_logs.erase(guild_id);
    }
    for (const std::int64_t guild_id : st.own_changes.ids()) {
        auto* own = st.own_changes.find(guild_id);
        if (!own) continue;
        std::erase_if(own->done, [now](const auto& item) { return item.second + kReadRetention <= now; });
        if (own->done.empty() && own->in_flight.empty()) st.own_changes.erase(guild_id);
    }
    for (const std::int64_t guild_id : st.counted_entries.ids()) {
        auto* counted = st.counted_entries.find(guild_id);
        if (!counted) continue;
        std::erase_if(counted->until, [now](const auto& item) { return item.second.until <= now; });
        if (counted->until.empty()) st.counted_entries.erase(guild_id);
    }
}

void arm_release(py::handle self, std::optional<double> due) {
    core::CogState* st = core::find_state(self);
    if (!st || st->unloaded) return;
    py::object loop = running_loop();
    // One timer on the running loop, due when the oldest thing held expires: it stays while it
    // comes no later than what was just added expires; one due later, or left on a loop that
    // stopped, is replaced here. When it runs, it arms itself again for what is left. (Only this
    // code cancels it, and it forgets a timer it cancels.)
    const auto armed = [&](double expiry) {
        return st->release_timer && st->release_loop.is(loop) && st->release_at <= expiry + 1.0;
    };
    if (due && armed(*due)) return;
    const std::optional<double> expiry = next_expiry(*st);
    if (!expiry || armed(*expiry)) return;
    static auto* release = new py::object(py::cpp_function(&release_now));
    static auto* weak_ref = new py::object(py::module_::import("weakref").attr("ref"));
    py::object cog_ref = (*weak_ref)(self);
    const double delay = std::max(0.0, *expiry - wall_time()) + 0.05;
    if (st->release_timer) st->release_timer.attr("cancel")();
    st->release_timer = loop.attr("call_later")(delay, *release, cog_ref);
    st->release_loop = std::move(loop);
    st->release_at = wall_time() + delay;
}

void forget_guild(core::CogState& st, std::int64_t guild_id) {
    // Let go of together at the end: a finaliser run by letting go finds the state already
    // without them.
    auto* log = st.audit_logs.find(guild_id);
    GuildAuditLog gone = log ? std::move(*log) : GuildAuditLog{};
    st.audit_logs.erase(guild_id);
    st.counted_entries.erase(guild_id);
    if (auto* own = st.own_changes.find(guild_id)) own->done.clear();
}

void forget_all(core::CogState& st) {
    auto logs = std::exchange(st.audit_logs, {});
    st.counted_entries = {};
    for (const std::int64_t guild_id : st.own_changes.ids())
        if (auto* own = st.own_changes.find(guild_id)) own->done.clear();
    py::object timer = std::move(st.release_timer);
    py::object loop = std::move(st.release_loop);
    if (timer) {
        try {
            timer.attr("cancel")();
        } catch (...) {
            caught();
        }
    }
}

std::int64_t own_user_id(py::handle self) {
    // bot.user is the bot's connection state's user (see CogState::bot_connection).
    const py::object connection = core::state_of(self).bot_connection.get();
    return id_of(connection ? connection.attr("user"_py) : self.attr("bot"_py).attr("user"_py));
}

Task<void> guarded(py::object self, std::int64_t guild_id, std::string what, Task<void> work) {
    auto done = co_await attempt(std::move(work));
    if (done) co_return;
    // A read or a request that failed because the bot is shutting down is no fault of the guild.
    if (core::client_closed(self.attr("bot"_py))) {
        log_debug(cat("AntiNuke: ", what, " monitoring in guild ", guild_id, " stopped: the client is closed"));
        co_return;
    }
    if (done.error().is(rt().Forbidden))
        log_warning(cat("Missing permissions to check audit logs in guild ", guild_id));
    else
        log_error(cat("Error in ", what, " monitoring: ", done.error().text));
}

}  // namespace qm::detection::support
