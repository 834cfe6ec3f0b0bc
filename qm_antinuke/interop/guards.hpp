#pragma once
// Guards: objects whose destructor gives back what a frame took (an asyncio lock, a flag,
// a temporary Discord object), so a frame releases whether it ends normally, with an
// error, by cancellation, or is destroyed while suspended (a closed or collected coroutine
// destroys its C++ frames and so runs their destructors).
//
// A destructor may run while a Python error is on its way out or during garbage
// collection: the Python calls below keep any pending error as it was, and never throw.
// A destructor cannot await: an asynchronous clean-up is started as a task of its own.
#include <string>
#include <utility>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/pending_error.hpp"

namespace qm {

// Runs `clean_up` from a destructor: any pending Python error is kept and restored, and a
// failure of the clean-up itself is reported as unraisable, as CPython reports an error
// raised by `__del__`.
template <class F>
void clean_up_quietly(const char* what, F&& clean_up) noexcept;

// An acquired asyncio.Lock, released (synchronously, as `lock.release()` is) when the
// guard goes. Take it only once the acquire has completed:
//     co_await py_await(lock.attr("acquire")());
//     LockHold hold(lock);
class LockHold {
public:
    explicit LockHold(py::object lock) noexcept : lock_(std::move(lock)) {}
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    py::object lock_;
};

// Starts `awaitable` as a task on the running loop and keeps the task referenced until it
// ends (the loop holds tasks only weakly). A failure, or no running loop to start it on,
// is logged as a warning: `failure_prefix` followed by the error's text. Answers the task, or
// None when it could not be started.
py::object finish_later(py::object awaitable, std::string failure_prefix) noexcept;

// ---- implementation -------------------------------------------------------------------
void report_unraisable(const char* what) noexcept;

template <class F>
void clean_up_quietly(const char* what, F&& clean_up) noexcept {
    PendingErrorAside aside;
    try {
        clean_up();
    } catch (py::error_already_set& e) {
        e.restore();
        report_unraisable(what);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        report_unraisable(what);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
        report_unraisable(what);
    }
}

}  // namespace qm
