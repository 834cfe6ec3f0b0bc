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

// A few entries first, as the event's entry is usually among the newest; then pages of as many
// as Discord gives, further back.
constexpr int kNearEntries = 5;
constexpr int kFarEntries = 100;
// How many pages one read goes back at most: far more than Discord lets a guild write in any
// monitor's window, and a bound however a server answers.
constexpr int kMostPages = 50;
constexpr double kLateEntryWait = 1.0;
// How long a taken entry is remembered at the least: beyond any monitor's window and the
// waits before its read.
constexpr double kCountedRetention = 600.0;
// How long what was read is kept: beyond any monitor's window and the waits before its read.
constexpr double kReadRetention = 120.0;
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

// The request for `limit` entries of the action as Discord sends them, the newest first, or
// those before `before`; nothing where the library offers no such path (its own entries are
// then read, `library_page`).
std::optional<py::object> page_request(py::handle guild, const char* action, int limit,
                                       std::optional<std::int64_t> before) {
    const std::optional<py::object> http = raw_http(guild);
    if (!http) return std::nullopt;
    py::object action_value = rt().AuditLogAction.attr(action).attr("value");
    if (before)
        return http->attr("get_audit_logs"_py)(guild.attr("id"_py), py::arg("limit") = limit,
                                                py::arg("before") = py_id(*before), py::arg("action_type") = action_value);
    return http->attr("get_audit_logs"_py)(guild.attr("id"_py), py::arg("limit") = limit,
                                            py::arg("action_type") = action_value);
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
        if (field(e, "action_type"_py).is_none()) continue;
        const auto id = snowflake_of(field(e, "id"_py));
        if (!id) continue;
        Entry entry;
        entry.id = *id;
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
Task<Page> library_page(py::object guild, const char* action, int limit, std::optional<std::int64_t> before) {
    Page page;
    int on_page = 0;
    py::object iterable =
        before ? guild.attr("audit_logs")(py::arg("limit") = limit, py::arg("before") = rt().Object(py::arg("id") = *before),
                                          py::arg("action") = rt().AuditLogAction.attr(action))
               : audit_log(guild, limit, action);
    AsyncIter entries(iterable);
    while (auto e = co_await entries.next()) {
        ++on_page;
        Entry entry;
        entry.id = id_of(*e);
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

// The 100 entries before `before`: a read further back than the newest few.
Task<Page> page_before(py::object guild, const char* action, std::int64_t before) {
    if (auto request = page_request(guild, action, kFarEntries, before)) {
        py::object data = co_await py_await(*request);
        co_return read_page(data, kFarEntries);
    }
    co_return co_await library_page(guild, action, kFarEntries, before);
}

ActionLog& log_of(py::handle self, std::int64_t guild_id, int action) {
    return core::state_of(self).audit_logs[guild_id][action];
}

// asyncio.get_running_loop(), looked up once.
py::object running_loop() {
    static auto* get = new py::object(rt().asyncio.attr("get_running_loop"));
    return (*get)();
}

// Adds a page to what the guild's monitors read.
void merge(ActionLog& log, Page& page) {
    for (Entry& entry : page.entries) {
        const std::int64_t id = entry.id;
        log.entries.try_emplace(id, std::move(entry));
    }
}

// Forgets what no search can need any more: the span then starts after it.
void prune(ActionLog& log, double now) {
    const std::int64_t keep_from = snowflake_at(now - kReadRetention);
    auto end = log.entries.lower_bound(keep_from);
    if (end == log.entries.begin()) return;
    log.entries.erase(log.entries.begin(), end);
    log.low = std::max(log.low, keep_from);
}

// A read of one action of one guild on its way: every search waits for it before it reads, so
// one read serves the events that came while another was on its way. However the read ends,
// those waiting are woken, and they look at what it left.
class ReadOnItsWay {
public:
    ReadOnItsWay(py::object self, std::int64_t guild_id, int action)
        : self_(std::move(self)), guild_id_(guild_id), action_(action) {
        py::object loop = running_loop();
        ActionLog& log = log_of(self_, guild_id_, action_);
        log.reading_loop = std::move(loop);
        log.reading = py::object();
    }
    ~ReadOnItsWay() {
        clean_up_quietly("ending an audit-log read", [&] {
            core::CogState* st = core::find_state(self_);
            auto* actions = st ? st->audit_logs.find(guild_id_) : nullptr;
            if (!actions) return;
            auto it = actions->find(action_);
            if (it == actions->end() || !it->second.reading_loop) return;
            py::object loop = std::move(it->second.reading_loop);
            py::object waiting = std::move(it->second.reading);
            if (!waiting || waiting.attr("done")().cast<bool>() || loop.attr("is_closed")().cast<bool>()) return;
            waiting.attr("set_result")(py::none());
        });
    }
    ReadOnItsWay(const ReadOnItsWay&) = delete;
    ReadOnItsWay& operator=(const ReadOnItsWay&) = delete;

private:
    py::object self_;
    std::int64_t guild_id_;
    int action_;
};

// Waits for the action's read on its way on this loop, if there is one; answers whether it
// waited. A waiter that is cancelled leaves the read alone (shield).
Task<bool> wait_for_read(py::object self, std::int64_t guild_id, int action) {
    if (!log_of(self, guild_id, action).reading_loop) co_return false;
    py::object loop = running_loop();
    if (!log_of(self, guild_id, action).reading_loop.is(loop)) co_return false;
    py::object future = loop.attr("create_future")();
    // Looked up again: Python ran in between.
    ActionLog& log = log_of(self, guild_id, action);
    if (!log.reading_loop) co_return false;
    if (!log.reading) log.reading = std::move(future);
    py::object reading = log.reading;
    co_await py_await(rt().asyncio.attr("shield")(reading));
    co_return true;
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

Task<void> EntrySearch::read_from_top(double since) {
    while (true) {
        const ActionLog& log = log_of(self_, guild_id_, sought_.action_id);
        if (log.spanned && log.read_at >= since) co_return;
        if (!log.reading_loop) break;
        const bool waited = co_await wait_for_read(self_, guild_id_, sought_.action_id);
        if (!waited) break;
    }
    ReadOnItsWay on_its_way(self_, guild_id_, sought_.action_id);
    const double started = wall_time();
    // Read straight from the request where the library gives the page as sent: one coroutine
    // frame fewer on every event.
    Page page;
    if (auto request = page_request(guild_, sought_.action, kNearEntries, std::nullopt)) {
        py::object data = co_await py_await(*request);
        page = read_page(data, kNearEntries);
    } else {
        page = co_await library_page(guild_, sought_.action, kNearEntries, std::nullopt);
    }
    const std::int64_t newest = page.newest;
    std::int64_t low = page.whole ? 0 : page.oldest;
    bool joined = page.whole;
    {
        ActionLog& log = log_of(self_, guild_id_, sought_.action_id);
        joined = joined || (log.spanned && page.oldest <= log.high);
        merge(log, page);
    }
    // Back page by page until what was held before is met, or the window ends.
    for (int pages = 1; !joined && snowflake_time(low) >= floor_; ++pages) {
        const std::int64_t before = low;
        page = co_await page_before(guild_, sought_.action, before);
        ActionLog& log = log_of(self_, guild_id_, sought_.action_id);
        // A page that reaches no further back ends the read as the log's beginning would.
        const bool last = page.whole || page.oldest >= before || pages == kMostPages;
        joined = last || (log.spanned && page.oldest <= log.high);
        low = last ? 0 : page.oldest;
        merge(log, page);
    }
    ActionLog& log = log_of(self_, guild_id_, sought_.action_id);
    log.low = joined && log.spanned ? std::min(log.low, low) : low;
    log.high = std::max(log.high, newest);
    log.read_at = std::max(log.read_at, started);
    log.spanned = true;
    prune(log, wall_time());
}

Task<void> EntrySearch::read_back() {
    if (log_of(self_, guild_id_, sought_.action_id).reading_loop) {
        const bool waited = co_await wait_for_read(self_, guild_id_, sought_.action_id);
        if (waited) co_return;
    }
    ReadOnItsWay on_its_way(self_, guild_id_, sought_.action_id);
    const std::int64_t before = log_of(self_, guild_id_, sought_.action_id).low;
    Page page = co_await page_before(guild_, sought_.action, before);
    ActionLog& log = log_of(self_, guild_id_, sought_.action_id);
    merge(log, page);
    // Another read may have started the span anew meanwhile: this page then joins nothing. A
    // page that reaches no further back ends the walk as the log's beginning would.
    if (log.low == before) log.low = page.whole || page.oldest >= before ? 0 : page.oldest;
}

Task<std::optional<Entry>> EntrySearch::next() {
    if (!started_) {
        started_ = true;
        const double now = wall_time();
        floor_ = sought_.arrived.value_or(now) - sought_.window;
        cursor_ = std::numeric_limits<std::int64_t>::max();
        co_await read_from_top(now);
    }
    while (true) {
        const ActionLog& log = log_of(self_, guild_id_, sought_.action_id);
        auto it = log.entries.lower_bound(cursor_);
        const bool held = it != log.entries.begin() && std::prev(it)->first >= log.low;
        if (held) {
            --it;
            cursor_ = it->first;
            if (it->second.created >= floor_) {
                if (sought_.target_id && it->second.target_id != sought_.target_id) continue;
                // Tested once taken out: a test reads the entry's changes, which runs Python.
                Entry entry = it->second;
                if (!is_own(entry)) continue;
                found_own_ = true;
                entry.author = author_of(guild_, entry);
                co_return entry;
            }
        } else if (log.low != 0 && snowflake_time(log.low) >= floor_) {
            co_await read_back();
            continue;
        }
        // The window is read.
        if (sought_.read_again_late && !found_own_ && !read_late_) {
            read_late_ = true;
            co_await sleep(kLateEntryWait);
            co_await read_from_top(wall_time());
            cursor_ = std::numeric_limits<std::int64_t>::max();
            continue;
        }
        co_return std::nullopt;
    }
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
    const double now = wall_time();
    auto& counted = st.counted_entries[guild_id];
    auto& taken = counted.until[entry.id];
    if (taken.rules & bit) return false;
    taken.rules |= bit;
    taken.until = std::max(taken.until, entry.created + std::max(window, kCountedRetention));
    // Forgets what no search can read any more, once the map has doubled since the last time.
    if (counted.until.size() > 2 * counted.size_at_prune + 64) {
        std::erase_if(counted.until, [now](const auto& item) { return item.second.until <= now; });
        counted.size_at_prune = counted.until.size();
    }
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
    if (exempt) co_return Taken{Verdict::exempt, py::none()};
    co_return Taken{Verdict::counts, std::move(author)};
}

Task<std::optional<Owned>> own_entry(py::object self, py::object guild, Sought sought, Judge judge) {
    const char* action = sought.action;
    const std::optional<std::int64_t> target = sought.target_id;
    const bool oldest = sought.take_oldest;
    EntrySearch search(self, guild, std::move(sought));
    std::optional<Entry> own;
    if (oldest) {
        std::vector<Entry> fresh;
        while (auto entry = co_await search.next()) fresh.push_back(std::move(*entry));
        for (auto it = fresh.rbegin(); it != fresh.rend() && !own; ++it)
            if (!entry_taken(core::state_of(self), search.guild_id(), *it, search.sought().rule_mask)) own = std::move(*it);
    } else {
        own = co_await search.next();
    }
    if (!own) {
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
    Taken taken = co_await take_entry(self, search, *own, judge);
    if (taken.verdict != Verdict::counts) co_return std::nullopt;
    co_return Owned{std::move(*own), std::move(taken.author)};
}

Task<void> count_fresh_entries(py::object self, py::object guild, std::span<const char* const> actions, double window,
                               double arrived, const char* key) {
    const std::int64_t guild_id = id_of(guild);
    std::set<std::int64_t> punished;
    for (const char* action : actions) {
        EntrySearch search(self, guild, Sought(action, window).since(arrived));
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
        const ActionLog& log = log_of(self, guild_id, name_index(action));
        for (auto it = log.entries.upper_bound(entry.id); it != log.entries.end(); ++it) {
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
        if (co_await exempt_author(self, guild, other.author, judge, nullptr)) co_return true;
    }
    co_return false;
}

Task<py::object> value_before_changes(py::object self, py::object guild, const char* action, const Entry& entry,
                                      const char* key, double since, Judge judge,
                                      std::function<bool(py::handle, py::handle)> same) {
    const std::int64_t own_id = own_user_id(self);
    auto own_change = entry.change(key);
    py::object value = own_change ? own_change->first : py::object(py::none());
    std::vector<Entry> older;  // newest first
    {
        const ActionLog& log = log_of(self, id_of(guild), name_index(action));
        for (auto it = log.entries.lower_bound(entry.id); it != log.entries.begin();) {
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
        if (co_await exempt_author(self, guild, other.author, judge, nullptr)) break;
        value = change->first;
    }
    co_return value;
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
