// RateLimiter: at most `max_requests` admissions in any sliding window of `window` seconds.
// The test and the stamp run without suspending, so they are atomic on the event loop.
#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::cache {

namespace {

void init(py::object self, py::object max_requests, py::object window) {
    self.attr("max_requests") = max_requests;
    self.attr("window") = window;
    static auto* deque = new py::object(py::module_::import("collections").attr("deque"));
    self.attr("requests") = (*deque)();
}

py::object& test_clock() {
    static auto* clock = new py::object();  // never destroyed: the interpreter may be gone by then
    return *clock;
}

double now() {
    const py::object& clock = test_clock();
    return clock ? clock().cast<double>() : wall_time();
}

// A value the limiter computes with, as a number; anything else is refused with the TypeError
// the arithmetic on it would raise (`now - window`, `len(requests) >= max_requests`, ...).
double number_of(py::handle value, const char* refusal) {
    if (!is_real_number(value)) throw py::type_error(cat(refusal, type_name(value), "'"));
    return float_of(value);
}

// How long to sleep before the next try, or 0 when the call was admitted. The settings are
// plain attributes a host may set to anything: each is checked on every call.
double try_admit(py::handle self) {
    const double now = cache::now();
    const double window = number_of(self.attr("window"), "unsupported operand type(s) for -: 'float' and '");
    const double max_requests = number_of(self.attr("max_requests"), "'>=' not supported between instances of 'int' and '");
    py::object requests = self.attr("requests");
    const char* stamp_refusal = "'<=' not supported between instances of '";
    while (py::len(requests) > 0) {
        py::object oldest = requests[py::int_(0)];
        if (!is_real_number(oldest))
            throw py::type_error(cat(stamp_refusal, type_name(oldest), "' and 'float'"));
        if (float_of(oldest) > now - window) break;
        requests.attr("popleft")();
    }
    if (static_cast<double>(py::len(requests)) >= max_requests) {
        double wait = window - (now - float_of(requests[py::int_(0)]));
        if (wait > 0) return wait;
    }
    requests.attr("append")(now);
    return 0;
}

Task<py::object> acquire_method(py::object self) {
    co_await acquire(self);
    co_return py::none();
}

}  // namespace

Task<void> acquire(py::object limiter) {
    for (;;) {
        double wait = try_admit(limiter);
        if (wait <= 0) co_return;
        co_await sleep(wait);
    }
}

void set_rate_limiter_clock(py::object clock) {
    test_clock() = clock.is_none() ? py::object() : std::move(clock);
}

py::object build_rate_limiter_class() {
    py::dict ns;
    ns["__module__"] = "qm_antinuke.antinuke";
    ns["__qualname__"] = "RateLimiter";
    ns["__doc__"] = "Paces bursts of Discord calls: at most max_requests within any window of seconds.";
    ns["__init__"] = make_function({"__init__", "RateLimiter.__init__", "", {{"self"}, {"max_requests", {}, py::int_(45)}, {"window", {}, py::int_(1)}}},
                                   plain_impl<&init>());
    ns["acquire"] = make_coroutine_function({"acquire", "RateLimiter.acquire", "Wait until the next call may be made.", {{"self"}}},
                                            coro_impl<&acquire_method>());
    return py::module_::import("builtins").attr("type")("RateLimiter", py::make_tuple(), ns);
}

}  // namespace qm::cache
