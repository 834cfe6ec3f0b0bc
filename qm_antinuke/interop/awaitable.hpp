#pragma once
// Awaiting Python awaitables from C++ coroutines.
//
// `co_await py_await(obj)` behaves like Python's `await obj`: the awaitable's iterator is
// started at once, and when it finishes without yielding (an already-done future, a
// coroutine that never suspends) the C++ frame carries on without ever suspending. When it
// yields, the yielded value travels unchanged to the asyncio Task driving the outermost
// Python coroutine object, which later sends values or throws exceptions back in.
#include <coroutine>
#include <optional>

#include "qm_antinuke/interop/python.hpp"

namespace qm {

class PyAwait;

// The Python coroutine object that drives a chain of C++ frames (coroutine.cpp). The
// innermost frame registers with it when it suspends on a Python iterator.
class Driver {
public:
    virtual void suspend_on(PyAwait* awaiter, PyObject* iter, PyObject* yielded,
                            std::coroutine_handle<> resume_point) = 0;
    // The coroutine object itself, borrowed: it outlives the frames it drives. A frame may hand
    // it to whoever is to end the chain (close it) once what the frame waits for can never come.
    virtual PyObject* object() const noexcept = 0;

protected:
    ~Driver() = default;
};

// The driver whose chain is being resumed right now, or nullptr.
Driver* current_driver() noexcept;

class PyAwait {
public:
    explicit PyAwait(py::object awaitable) : awaitable_(std::move(awaitable)) {}
    PyAwait(const PyAwait&) = delete;
    PyAwait& operator=(const PyAwait&) = delete;
    ~PyAwait();

    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    py::object await_resume();

    // Called by the driver when the awaited iterator has finished.
    void deliver_result(PyObject* owned_result) { result_ = py::reinterpret_steal<py::object>(owned_result); }
    // Takes the pending Python error as this await's outcome.
    void deliver_error() { error_.emplace(); }

private:
    py::object awaitable_;         // given up once its iterator is taken
    PyObject* iter_ = nullptr;     // owned until handed to the driver
    PyObject* yielded_ = nullptr;  // owned until handed to the driver
    py::object result_;
    std::optional<py::error_already_set> error_;
};

inline PyAwait py_await(py::object awaitable) { return PyAwait(std::move(awaitable)); }

}  // namespace qm
