// Hidden entry points that exercise the bridge on its own, for its tests and benchmark:
// a C++ coroutine awaiting Python awaitables, catching ordinary errors and letting
// cancellation through, one holding a guard-like local while it waits, and one misusing the
// bridge's own types; the rate limiter's clock, for tests that drive its window in virtual
// time; and the pruning pass's slice, for tests that need to know where a pass lets the loop go.
#include <exception>
#include <stdexcept>
#include <string>

#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm {

namespace {

// Awaits `factory()` n times and answers the last result.
Task<py::object> await_many(py::object factory, py::object count) {
    const long n = count.cast<long>();
    py::object last = py::none();
    for (long i = 0; i < n; ++i) last = co_await py_await(factory());
    co_return last;
}

Task<py::object> nested(py::object awaitable) { co_return co_await py_await(awaitable); }

// Awaits through a nested C++ frame; an ordinary error comes back as ("error", text), anything
// else (cancellation) passes through untouched.
Task<py::object> await_catching(py::object awaitable) {
    auto value = co_await attempt(nested(awaitable));
    if (!value) co_return py::make_tuple("error", value.error().text);
    co_return py::make_tuple("ok", *value);
}

// A local whose destructor calls `on_release()`, as a guard releasing what it holds would:
// shows when a frame's locals end, and that Python may be called from there.
struct CallOnRelease {
    py::object on_release;
    explicit CallOnRelease(py::object fn) : on_release(std::move(fn)) {}
    CallOnRelease(const CallOnRelease&) = delete;
    CallOnRelease& operator=(const CallOnRelease&) = delete;
    ~CallOnRelease() {
        PyObject* r = PyObject_CallNoArgs(on_release.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(on_release.ptr());
    }
};

// Awaits `factory()` while holding a CallOnRelease.
Task<py::object> await_holding(py::object factory, py::object on_release) {
    CallOnRelease guard(on_release);
    co_return co_await py_await(factory());
}

// Reads the wrong side of an Attempt or awaits an empty Task, as `kind` names: each must
// raise, never read or resume through nothing.
Task<py::object> misuse(py::object kind) {
    const std::string k = kind.cast<std::string>();
    if (k == "error of a success") {
        Attempt<void> done;
        co_return py::str(done.error().text);
    }
    if (k == "value of an error") {
        Attempt<py::object> failed(CaughtError{"failed", std::nullopt, std::make_exception_ptr(std::runtime_error("failed"))});
        co_return *failed;
    }
    if (k == "empty task") {
        Task<py::object> empty;
        co_return co_await std::move(empty);
    }
    throw py::value_error("unknown misuse: " + k);
}

}  // namespace

void add_probes(py::module_& m) {
    m.attr("_await_many") = make_coroutine_function({"_await_many", "_await_many", "", {{"factory"}, {"count"}}},
                                                    coro_impl<&await_many>());
    m.attr("_await_catching") = make_coroutine_function(
        {"_await_catching", "_await_catching", "", {{"awaitable"}}}, coro_impl<&await_catching>());
    m.attr("_set_rate_limiter_clock") = py::cpp_function(&cache::set_rate_limiter_clock, py::arg("clock"));
    m.attr("_set_prune_slice") = py::cpp_function(&detection::set_prune_slice_entries, py::arg("entries"));
    m.attr("_await_holding") = make_coroutine_function(
        {"_await_holding", "_await_holding", "", {{"factory"}, {"on_release"}}}, coro_impl<&await_holding>());
    m.attr("_misuse") = make_coroutine_function({"_misuse", "_misuse", "", {{"kind"}}}, coro_impl<&misuse>());
}

}  // namespace qm
