// Hidden entry points that exercise the bridge on its own, for its tests and benchmark:
// a C++ coroutine awaiting Python awaitables, catching ordinary errors and letting
// cancellation through.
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

}  // namespace

void add_probes(py::module_& m) {
    m.attr("_await_many") = make_coroutine_function({"_await_many", "_await_many", "", {{"factory"}, {"count"}}},
                                                    coro_impl<&await_many>());
    m.attr("_await_catching") = make_coroutine_function(
        {"_await_catching", "_await_catching", "", {{"awaitable"}}}, coro_impl<&await_catching>());
}

}  // namespace qm
