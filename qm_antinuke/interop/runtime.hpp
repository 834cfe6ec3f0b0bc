#pragma once
// Small typed helpers over the Python runtime and discord.py that every subsystem uses:
// cached module references, logging on the "qm_antinuke" logger, error classification,
// awaiting sleeps and async iterators, and text building.
#include <cstdint>
#include <exception>
#include <optional>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm {

// Modules and classes looked up once at import; valid for the life of the interpreter.
struct Runtime {
    py::module_ discord, commands, tasks, asyncio, logging, json, datetime_mod, traceback;
    py::object logger;
    py::object Forbidden, NotFound, HTTPException, DiscordException;
    py::object Embed, Color, Guild, Member, User, TextChannel, VoiceChannel, CategoryChannel,
        ForumChannel, Role, Object, AuditLogAction, Permissions, PermissionOverwrite, Message;
    py::object datetime, timezone_utc;
    py::object CancelledError;
    py::object module;  // qm_antinuke.antinuke itself, for the classes it defines

    // A class the extension module defines (RedisCache, AntiNukeConfig, ...).
    py::object cls(const char* name) const { return module.attr(name); }

    static Runtime& get();
    static void init(py::module_ self);  // at module import, after the libraries are bound
};
inline Runtime& rt() { return Runtime::get(); }

// ---- logging --------------------------------------------------------------------------
void log_debug(std::string_view text);
void log_info(std::string_view text);
void log_warning(std::string_view text);
void log_error(std::string_view text);
// A formatted traceback: logged as one entry that keeps its line breaks.
struct TracebackText {
    std::string text;
};
void log_error(const TracebackText& trace);
bool debug_enabled();

// ---- errors ---------------------------------------------------------------------------
// An error a handler may deal with: any C++ exception or a Python `Exception`. Cancellation
// and the other `BaseException`s are never ordinary and must pass through every frame.
struct CaughtError {
    std::string text;                          // str(e) for Python errors, what() for C++ ones
    std::optional<py::error_already_set> py;   // set for Python errors
    std::exception_ptr original;               // the error as it was thrown
    bool is(py::handle cls) const;             // isinstance test on the Python error
    TracebackText traceback() const;           // the formatted traceback, as traceback.format_exception
    [[noreturn]] void rethrow() const { std::rethrow_exception(original); }
};

// Call only inside a `catch (...)` block: answers the ordinary error in flight, and rethrows
// anything else (CancelledError, GeneratorExit, KeyboardInterrupt, SystemExit).
// C++ cannot co_await inside a catch block: take the error here and act after the block.
CaughtError caught();

// ---- async ----------------------------------------------------------------------------
Task<void> sleep(double seconds);

// `async for` over a Python asynchronous iterable:
//     AsyncIter it(obj);
//     while (auto item = co_await it.next()) { ... *item ... }
class AsyncIter {
public:
    explicit AsyncIter(py::handle iterable);
    Task<std::optional<py::object>> next();
    // Leaving before the end: closes an asynchronous generator now, where `async for` would
    // leave it to the loop's finalizer hook (a task and a wake-up of the loop each).
    Task<void> close();

private:
    py::object iter_;
};

// ---- values ---------------------------------------------------------------------------
std::int64_t id_of(py::handle obj);  // obj.id as a 64-bit integer
py::object py_id(std::int64_t id);   // an int for a snowflake
double wall_time();                  // time.time(), read in C++
py::object running_loop();           // asyncio.get_running_loop()
double loop_time();                  // the running loop's monotonic clock

// Text building: concatenates strings, numbers and Python objects (their str()).
namespace detail {
inline void put(std::string& o, std::string_view s) { o += s; }
inline void put(std::string& o, const char* s) { o += s; }
inline void put(std::string& o, const std::string& s) { o += s; }
inline void put(std::string& o, char c) { o += c; }
void put(std::string& o, py::handle h);
// Numbers as an ostream writes them by default: integers in decimal, floating point as "%g".
template <class T>
    requires std::is_arithmetic_v<T>
void put(std::string& o, T v) {
    if constexpr (std::is_same_v<T, bool>) {
        o += v ? "True" : "False";
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        o.append(buf, end);
    } else {
        char buf[32];
        const int n = std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
        o.append(buf, static_cast<std::size_t>(n));
    }
}
}  // namespace detail

template <class... A>
std::string cat(const A&... parts) {
    std::string o;
    (detail::put(o, parts), ...);
    return o;
}

std::string str_of(py::handle h);  // str(h) as UTF-8 (a lone surrogate replaced)

}  // namespace qm
