#include "qm_antinuke/detection/monitor_support.hpp"

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

py::object audit_log(py::handle guild, int limit, const char* action) {
    return guild.attr("audit_logs")(py::arg("limit") = limit,
                                    py::arg("action") = rt().AuditLogAction.attr(action));
}

namespace {

// A few entries first, as the event's entry is usually among the newest; one full page when
// those are all fresh.
constexpr int kNearEntries = 5;
constexpr int kFarEntries = 100;
constexpr double kLateEntryWait = 1.0;
// How long a counted entry is remembered at the least: beyond any monitor's window and the
// waits before its read.
constexpr double kCountedRetention = 600.0;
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

// What discord.py's entry.user would be for the author `id`: the cached member, else a user
// made from the page's own list of users, else an object with only the id.
py::object author_of(const py::object& guild, std::int64_t id, py::handle raw_id, py::handle page) {
    py::int_ key(id);
    py::object member = guild.attr("get_member"_py)(key);
    if (!member.is_none()) return member;
    py::object state = py::getattr(guild, "_state"_py, py::none());
    py::object users = field(page, "users"_py);
    if (!state.is_none() && !users.is_none()) {
        for (py::handle u : users) {
            if (!u.attr("get")("id"_py).equal(raw_id)) continue;
            return rt().User(py::arg("state") = state, py::arg("data") = u);
        }
    }
    return rt().Object(py::arg("id") = key);
}

}  // namespace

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
    : self_(std::move(self)), guild_(std::move(guild)), sought_(std::move(sought)), own_id_(own_user_id(self_)) {}

bool EntrySearch::seen(std::int64_t id) {
    const auto earlier = seen_ids_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    if (std::binary_search(seen_ids_.begin(), earlier, id)) return true;
    seen_ids_.push_back(id);
    return false;
}

bool EntrySearch::take(Entry& entry) {
    entry.created = snowflake_time(entry.id);
    if (sought_.target_id && entry.target_id != sought_.target_id) return false;
    if (sought_.own && !sought_.own(entry)) return false;
    found_own_ = true;
    return entry.user_id != own_id_;
}

Task<void> EntrySearch::read(int limit) {
    ++reads_;
    full_of_fresh_ = false;
    ready_.clear();
    next_ = 0;
    int on_page = 0;
    bool all_fresh = true;
    // Whether the entry is past the window: newest first, every entry after it is older still.
    const auto stale = [this](std::int64_t id, double now) {
        return sought_.window > 0 && !(now - snowflake_time(id) < sought_.window);
    };
    const std::optional<py::object> http = raw_http(guild_);
    if (http) {
        py::object action_value = rt().AuditLogAction.attr(sought_.action).attr("value");
        py::object data = co_await py_await(http->attr("get_audit_logs"_py)(
            guild_.attr("id"_py), py::arg("limit") = limit, py::arg("action_type") = action_value));
        const double now = wall_time();
        py::object entries = field(data, "audit_log_entries"_py);
        for (py::handle e : entries.is_none() ? py::object(py::list()) : entries) {
            ++on_page;
            // The library's iterator skips entries without an action type too.
            if (field(e, "action_type"_py).is_none()) continue;
            const auto id = snowflake_of(field(e, "id"_py));
            if (!id) continue;
            Entry entry;
            entry.id = *id;
            if (stale(entry.id, now)) {
                all_fresh = false;
                break;
            }
            if (seen(entry.id)) continue;
            entry.target_id = snowflake_of(field(e, "target_id"_py));
            py::object user_id = field(e, "user_id"_py);
            entry.user_id = snowflake_of(user_id);
            entry.data = py::reinterpret_borrow<py::object>(e);
            if (!take(entry)) continue;
            // Only the entries a monitor may take get an author: a page of a hundred others
            // costs no lookups.
            entry.author = entry.user_id ? author_of(guild_, *entry.user_id, user_id, data) : py::object(py::none());
            ready_.push_back(std::move(entry));
        }
    } else {
        // The library's own entries, through its public iterator: the same request.
        AsyncIter entries(audit_log(guild_, limit, sought_.action));
        while (auto e = co_await entries.next()) {
            ++on_page;
            Entry entry;
            entry.id = id_of(*e);
            if (stale(entry.id, wall_time())) {
                all_fresh = false;
                co_await entries.close();
                break;
            }
            if (seen(entry.id)) continue;
            py::object target = e->attr("target");
            if (py::bool_(target) && py::hasattr(target, "id")) entry.target_id = id_of(target);
            entry.author = e->attr("user");
            if (!entry.author.is_none()) entry.user_id = id_of(entry.author);
            py::dict raw;
            raw["changes"] = raw_changes(*e);
            entry.data = std::move(raw);
            if (take(entry)) ready_.push_back(std::move(entry));
        }
    }
    // A later read starts from the newest again: it passes over what this one read.
    std::sort(seen_ids_.begin(), seen_ids_.end());
    sorted_ = seen_ids_.size();
    full_of_fresh_ = all_fresh && on_page >= limit;
}

Task<std::optional<Entry>> EntrySearch::next() {
    while (true) {
        if (next_ < ready_.size()) co_return std::move(ready_[next_++]);
        if (sought_.only_one && found_own_) co_return std::nullopt;
        if (reads_ == 0) {
            co_await read(kNearEntries);
        } else if (reads_ == 1 && full_of_fresh_) {
            co_await read(kFarEntries);
        } else if (sought_.read_again_late && !found_own_ && reads_ < 3) {
            reads_ = 2;  // one late read, after whichever reads came before
            co_await sleep(kLateEntryWait);
            co_await read(kFarEntries);
        } else {
            co_return std::nullopt;
        }
    }
}

bool entry_counted(core::CogState& st, std::int64_t guild_id, const Entry& entry) {
    const auto* counted = st.counted_entries.find(guild_id);
    return counted && counted->until.count(entry.id) != 0;
}

bool claim_entry(core::CogState& st, std::int64_t guild_id, const Entry& entry, double window) {
    const double now = wall_time();
    auto& counted = st.counted_entries[guild_id];
    if (counted.until.count(entry.id)) return false;
    counted.until.emplace(entry.id, entry.created + std::max(window, kCountedRetention));
    // Forgets what no search can read any more, once the map has doubled since the last time.
    if (counted.until.size() > 2 * counted.size_at_prune + 64) {
        std::erase_if(counted.until, [now](const auto& item) { return item.second <= now; });
        counted.size_at_prune = counted.until.size();
    }
    return true;
}

Task<std::optional<py::object>> take_entry(py::object self, const EntrySearch& search, const Entry& entry,
                                           Judge judge) {
    const std::int64_t guild_id = id_of(search.guild());
    if (entry_counted(core::state_of(self), guild_id, entry)) co_return std::nullopt;
    py::object author = entry.author;
    if (judge == Judge::as_member) {
        author = co_await self_call::resolve_member(self, search.guild(), entry.author);
        if (!author.is_none()) {
            const bool exempt = co_await self_call::is_authorized(self, author);
            if (exempt) co_return std::nullopt;
        }
    } else {
        const bool exempt = co_await self_call::is_authorized(self, author);
        if (exempt) co_return std::nullopt;
    }
    // Another run may have counted it while this one asked who its author is.
    if (!claim_entry(core::state_of(self), guild_id, entry, search.sought().window)) co_return std::nullopt;
    co_return std::move(author);
}

Task<std::optional<Owned>> next_owned(py::object self, EntrySearch& search, Judge judge) {
    while (auto entry = co_await search.next()) {
        auto author = co_await take_entry(self, search, *entry, judge);
        if (author) co_return Owned{std::move(*entry), std::move(*author)};
    }
    co_return std::nullopt;
}

Task<std::optional<Owned>> own_entry(py::object self, py::object guild, Sought sought, Judge judge) {
    const char* action = sought.action;
    const std::optional<std::int64_t> target = sought.target_id;
    const bool oldest = sought.take_oldest;
    EntrySearch search(self, guild, std::move(sought));
    std::optional<Owned> owned;
    if (oldest) {
        std::vector<Entry> fresh;
        while (auto entry = co_await search.next()) fresh.push_back(std::move(*entry));
        for (auto it = fresh.rbegin(); it != fresh.rend() && !owned; ++it)
            if (auto author = co_await take_entry(self, search, *it, judge)) owned = Owned{std::move(*it), std::move(*author)};
    } else {
        owned = co_await next_owned(self, search, judge);
    }
    if (!owned && !search.found_own()) {
        if (target)
            log_debug(cat("AntiNuke: No ", action, " audit log entry names ", *target, " in guild ", id_of(guild),
                          "; not counted"));
        else
            log_debug(cat("AntiNuke: No ", action, " audit log entry is the event's own in guild ", id_of(guild),
                          "; not counted"));
    }
    co_return owned;
}

Task<void> count_fresh_entries(py::object self, py::object guild, std::span<const char* const> actions, double window,
                               const char* key) {
    const std::int64_t guild_id = id_of(guild);
    std::set<std::int64_t> punished;
    for (const char* action : actions) {
        EntrySearch search(self, guild, Sought(action, window));
        while (auto owned = co_await next_owned(self, search, Judge::as_given)) {
            const std::int64_t author_id = id_of(owned->author);
            const bool crossed = co_await self_call::record_action(self, guild_id, author_id, key);
            if (crossed && punished.insert(author_id).second)
                co_await self_call::apply_punishment(self, guild, owned->author);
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
