// RedisCache: gzip'd pickles of snapshots and guild data, and plain pickles of
// malicious-user records, each under its own key family with an expiry.
#include <functional>

#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/cache/model/gzip.hpp"
#include "qm_antinuke/cache/unpickle.hpp"
#include "qm_antinuke/core/state_views.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::cache {

namespace {

constexpr const char* kOwner = "RedisCache";

py::object& pickle() {
    static auto* m = new py::object(py::module_::import("pickle"));
    return *m;
}

// A view of the cog's state would pickle as a call, which the reader refuses: plain data only.
std::string pickled(py::handle obj) {
    return pickle().attr("dumps")(core::plain_data(obj), py::arg("protocol") = 4).cast<std::string>();
}


py::object client(py::handle self) { return self.attr("redis_client"); }

// Snapshot lists are a few kilobytes; anything that inflates beyond this is not ours.
constexpr std::size_t kMaxValueBytes = 8 * 1024 * 1024;
// A stalled server must not hold a caller (and whatever waits behind it) for ever.
constexpr double kCallTimeout = 5.0;
// While the server is stalled every caller times out; one line per interval says so.
constexpr double kTimeoutLogInterval = 10.0;

struct RedisTimeout : std::runtime_error {
    RedisTimeout() : std::runtime_error("Redis did not answer within 5 seconds") {}
};

// Awaits one client command with the time-out, on whatever client the host handed out.
Task<py::object> bounded(py::object command) {
    static auto* wait_for = new py::object(rt().asyncio.attr("wait_for"));
    static auto* timeout_error = new py::object(rt().asyncio.attr("TimeoutError"));
    bool timed_out = false;
    try {
        co_return co_await py_await((*wait_for)(std::move(command), kCallTimeout));
    } catch (py::error_already_set& e) {
        if (!e.matches(*timeout_error)) throw;
        timed_out = true;
    }
    if (timed_out) throw RedisTimeout();
    co_return py::none();
}

// A failure of one command, remembering whether it was the time-out.
struct Failure {
    std::string text;
    bool timed_out = false;
};

// Call only inside a catch block, like caught().
Failure failure_in_flight() {
    try {
        throw;
    } catch (const RedisTimeout& e) {
        return {e.what(), true};
    } catch (...) {
        return {caught().text, false};
    }
}

void report(py::handle self, const char* error_text, const Failure& failure) {
    if (failure.timed_out) {
        static auto* key = new py::str("_timeout_logged_at");
        const double now = loop_time();
        py::object last = py::getattr(self, *key, py::none());
        if (!last.is_none() && now - last.cast<double>() < kTimeoutLogInterval) return;
        self.attr(*key) = now;
    }
    log_error(cat(error_text, failure.text));
}

Task<bool> store(py::object self, std::string key, std::string value, py::object expire, const char* error_text) {
    std::optional<Failure> failure;
    try {
        co_await bounded(client(self).attr("set")(key, py::bytes(value), py::arg("ex") = expire));
    } catch (...) {
        failure = failure_in_flight();
    }
    if (failure) {
        report(self, error_text, *failure);
        co_return false;
    }
    co_return true;
}

// Reads and decodes one compressed value; a null object is a miss. Values come from a shared
// server: the reader builds plain data only, never importing or calling anything, and within a
// memory bound of the value's size.
Task<py::object> fetch(py::object self, std::string key) {
    py::object raw = co_await bounded(client(self).attr("get")(key));
    if (raw.is_none()) co_return py::object();
    std::string bytes = raw.cast<std::string>();
    if (bytes.empty()) co_return py::object();
    co_return unpickle_plain(model::gzip_decompress(bytes, kMaxValueBytes));
}

// The value under the key `family` + `id` when `is_kind` accepts it (what it should be:
// `expected`); a null object for a miss, and for a failure, which is reported with
// `error_text`. None stored as the value is handed back as it is.
Task<py::object> fetch_checked(py::object self, const char* family, std::int64_t id, bool (*is_kind)(py::handle),
                               const char* expected, const char* error_text) {
    std::optional<Failure> failure;
    py::object value;
    try {
        value = co_await fetch(self, cat(family, id));
        if (value && !value.is_none() && !is_kind(value))
            throw std::runtime_error(cat("expected ", expected, ", found ", type_name(value)));
    } catch (...) {
        failure = failure_in_flight();
    }
    if (failure) {
        report(self, error_text, *failure);
        co_return py::object();
    }
    co_return value;
}

Task<py::object> connect(py::object self) {
    try {
        py::object c = rt().module.attr("get_redis_client")();
        self.attr("redis_client") = c;
        if (!c.is_none()) {
            self.attr("connected") = true;
            log_info("Using shared Redis connection pool for AntiNuke");
        } else {
            log_warning("Shared Redis connection not available");
            self.attr("connected") = false;
        }
    } catch (...) {
        log_error(cat("Failed to get shared Redis connection: ", caught().text));
        self.attr("connected") = false;
    }
    co_return py::none();
}

Task<py::object> disconnect(py::object self) {
    py::object c = client(self);
    if (c.is_none()) co_return py::none();
    // redis-py 5 names the awaitable close aclose(); older clients only have close().
    // (Chosen before the co_await: GCC 12 mishandles conditional temporaries inside one.)
    py::object closing = py::hasattr(c, "aclose") ? c.attr("aclose")() : c.attr("close")();
    co_await bounded(std::move(closing));
    self.attr("connected") = false;
    co_return py::none();
}

// Writes a setter's key and value. Setters name theirs before the co_await that hands it on:
// in a statement holding co_await, GCC 12 destroys twice what a lambda captures by copy, and
// each captured object would lose a reference (scripts/check_co_await.py).
using Build = std::function<void(std::string& key, std::string& value)>;

// Stores what `build` makes, with the expiry. A failure to make it is logged with the store's
// own `error_text` and answers False, as a failed store does.
Task<py::object> build_and_store(py::object self, py::object expire, const char* error_text, Build build) {
    std::string key, value;
    try {
        build(key, value);
    } catch (...) {
        log_error(cat(error_text, caught().text));
        co_return py::bool_(false);
    }
    co_return py::bool_(co_await store(self, key, value, expire, error_text));
}

Task<py::object> set_guild_cache(py::object self, std::int64_t guild_id, py::object data, py::object expire) {
    if (!is_connected(self)) co_return py::bool_(false);
    const Build build = [guild_id, data](std::string& key, std::string& value) {
        key = cat("antinuke:guild:", guild_id);
        value = model::gzip_compress(pickled(data), 9);
    };
    co_return co_await build_and_store(self, expire, "Failed to cache guild data: ", build);
}

Task<py::object> get_guild_cache(py::object self, std::int64_t guild_id) {
    if (!is_connected(self)) co_return py::none();
    py::object value = co_await fetch_checked(self, "antinuke:guild:", guild_id, &qm::is_dict, "a dict of guild data",
                                              "Failed to get cached guild data: ");
    co_return value ? value : py::none();
}

Task<py::object> cache_messages_method(py::object self, std::int64_t channel_id, py::object messages, py::object expire) {
    if (!is_connected(self)) co_return py::bool_(false);
    const Build build = [channel_id, messages](std::string& key, std::string& value) {
        key = cat("antinuke:messages:", channel_id);
        py::object kept = messages;
        const auto n = static_cast<py::ssize_t>(py::len(messages));
        if (n > 3) kept = py::list(messages)[py::slice(n - 3, n, 1)];
        value = model::gzip_compress(pickled(kept), 9);
    };
    co_return co_await build_and_store(self, expire, "Failed to cache channel messages: ", build);
}

Task<py::object> get_messages_method(py::object self, std::int64_t channel_id) {
    if (!is_connected(self)) co_return py::list();
    py::object value = co_await fetch_checked(self, "antinuke:messages:", channel_id, &qm::is_list,
                                              "a list of message snapshots", "Failed to get cached messages: ");
    if (!value || value.is_none()) co_return py::list();
    co_return value;
}

Task<py::object> set_malicious_user(py::object self, std::int64_t guild_id, std::int64_t user_id, py::object actions,
                                    py::object expire) {
    if (!is_connected(self)) co_return py::bool_(false);
    const Build build = [guild_id, user_id, actions](std::string& key, std::string& value) {
        key = cat("antinuke:malicious:", guild_id, ":", user_id);
        py::dict record;
        record["user_id"] = py_id(user_id);
        record["actions"] = actions;
        record["timestamp"] = wall_time();
        value = pickled(record);
    };
    co_return co_await build_and_store(self, expire, "Failed to mark user as malicious: ", build);
}

void init(py::object self, py::object) {
    self.attr("redis_client") = py::none();
    self.attr("connected") = false;
}

// Ids are checked at the call, as the cog's methods check theirs.
FunctionSpec method(const char* name, std::vector<Param> params, ArgCheck check = nullptr) {
    params.insert(params.begin(), Param{"self"});
    FunctionSpec decl{name, std::string(kOwner) + "." + name, "", std::move(params)};
    decl.check = check;
    return decl;
}

}  // namespace

bool is_connected(py::handle cache) { return py::bool_(cache.attr("connected")); }

Task<bool> cache_channel_messages(py::object cache, std::int64_t channel_id, py::object messages, long expire) {
    py::object r = co_await py_await(cache.attr("cache_channel_messages")(py::int_(channel_id), messages, expire));
    co_return r.cast<bool>();
}

Task<py::object> get_cached_messages(py::object cache, std::int64_t channel_id) {
    co_return co_await py_await(cache.attr("get_cached_messages")(py::int_(channel_id)));
}

py::object build_redis_cache_class() {
    py::dict ns;
    ns["__module__"] = "qm_antinuke.antinuke";
    ns["__qualname__"] = kOwner;
    ns["__doc__"] = "Optional Redis cache of recent-message snapshots, guild data and malicious-user records.";
    ns["__init__"] = make_function(method("__init__", {{"redis_url", {}, py::none()}}), plain_impl<&init>());
    ns["connect"] = make_coroutine_function(method("connect", {}), coro_impl<&connect>());
    ns["disconnect"] = make_coroutine_function(method("disconnect", {}), coro_impl<&disconnect>());
    ns["set_guild_cache"] = make_coroutine_function(
        method("set_guild_cache", {{"guild_id"}, {"data"}, {"expire", {}, py::int_(3600)}}, detail::arg_check<&set_guild_cache>()),
        coro_impl<&set_guild_cache>());
    ns["get_guild_cache"] = make_coroutine_function(method("get_guild_cache", {{"guild_id"}}, detail::arg_check<&get_guild_cache>()),
                                                   coro_impl<&get_guild_cache>());
    ns["cache_channel_messages"] = make_coroutine_function(
        method("cache_channel_messages", {{"channel_id"}, {"messages"}, {"expire", {}, py::int_(1800)}},
               detail::arg_check<&cache_messages_method>()),
        coro_impl<&cache_messages_method>());
    ns["get_cached_messages"] =
        make_coroutine_function(method("get_cached_messages", {{"channel_id"}}, detail::arg_check<&get_messages_method>()),
                                coro_impl<&get_messages_method>());
    ns["set_malicious_user"] = make_coroutine_function(
        method("set_malicious_user", {{"guild_id"}, {"user_id"}, {"actions"}, {"expire", {}, py::int_(86400)}},
               detail::arg_check<&set_malicious_user>()),
        coro_impl<&set_malicious_user>());
    return py::module_::import("builtins").attr("type")(kOwner, py::make_tuple(), ns);
}

}  // namespace qm::cache
