#pragma once
// Awaiting something whose ordinary error the caller wants to handle:
//
//     auto sent = co_await attempt(py_await(channel.attr("send")(text)));
//     if (!sent) log_error(cat("...: ", sent.error().text));
//     else use(*sent);
//
// `attempt` wraps a Python await (`py_await(...)`) or a C++ `Task<T>` and answers an
// `Attempt<T>`: the value, or the ordinary error as `caught()` sees it. Cancellation and the
// other `BaseException`s are not ordinary and pass through unchanged, as they do through a
// `catch (...) { caught(); }` block. It adds no coroutine frame: the wrapped awaiter is
// driven directly.
//
// Attempt is the one way a fallible step reports its ordinary error: a save answers
// `Attempt<void>`, and "Discord refused" reads `!r && r.error().is(rt().Forbidden)`.
#include <coroutine>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm {

// Reading the side an Attempt does not hold (the value of an error, the error of a success)
// is a programming error. It is reported as one, a C++ exception that reaches Python as a
// RuntimeError, and never read from storage that holds something else.
class BadAttemptAccess : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace detail {
inline constexpr const char* kValueOfError = "Attempt: the value of an error was read";
inline constexpr const char* kErrorOfSuccess = "Attempt: the error of a success was read";
template <class P>
P& held(P* side, const char* misuse) {
    if (!side) throw BadAttemptAccess(misuse);
    return *side;
}
}  // namespace detail

template <class T>
class [[nodiscard]] Attempt {
public:
    explicit Attempt(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    explicit Attempt(CaughtError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& operator*() & { return detail::held(std::get_if<0>(&state_), detail::kValueOfError); }
    T&& operator*() && { return std::move(detail::held(std::get_if<0>(&state_), detail::kValueOfError)); }
    T* operator->() { return &**this; }
    CaughtError& error() { return detail::held(std::get_if<1>(&state_), detail::kErrorOfSuccess); }
    const CaughtError& error() const { return detail::held(std::get_if<1>(&state_), detail::kErrorOfSuccess); }

private:
    std::variant<T, CaughtError> state_;
};

// A step that answers nothing (a save, a revert) answers success or its ordinary error.
template <>
class [[nodiscard]] Attempt<void> {
public:
    Attempt() = default;
    explicit Attempt(CaughtError error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    CaughtError& error() { return detail::held(error_ ? &*error_ : nullptr, detail::kErrorOfSuccess); }
    const CaughtError& error() const { return detail::held(error_ ? &*error_ : nullptr, detail::kErrorOfSuccess); }

private:
    std::optional<CaughtError> error_;
};

namespace detail {

// Drives an inner awaiter and turns its ordinary error into an Attempt. `Inner` is either
// a PyAwait held by reference (the temporary of `attempt(py_await(x))` lives until the
// whole co_await expression ends) or a Task's own awaiter.
template <class Inner, class T>
class AttemptAwaiter {
public:
    template <class... A>
    explicit AttemptAwaiter(A&&... a) : inner_(std::forward<A>(a)...) {}

    bool await_ready() {
        try {
            return inner_.await_ready();
        } catch (...) {
            early_.emplace(caught());  // a Python awaitable can fail before it suspends
            return true;
        }
    }
    auto await_suspend(std::coroutine_handle<> h) { return inner_.await_suspend(h); }
    Attempt<T> await_resume() {
        if (early_) return Attempt<T>(std::move(*early_));
        try {
            if constexpr (std::is_void_v<T>) {
                inner_.await_resume();
                return Attempt<T>();
            } else {
                return Attempt<T>(inner_.await_resume());
            }
        } catch (...) {
            return Attempt<T>(caught());
        }
    }

private:
    Inner inner_;
    std::optional<CaughtError> early_;
};

}  // namespace detail

// `co_await attempt(py_await(obj))`: use it directly in the co_await expression.
inline detail::AttemptAwaiter<PyAwait&, py::object> attempt(PyAwait&& awaiting) {
    return detail::AttemptAwaiter<PyAwait&, py::object>(awaiting);
}

// `co_await attempt(some_task(...))`.
template <class T>
auto attempt(Task<T>&& task) {
    struct Owning {
        Task<T> task;
        decltype(std::declval<Task<T>>().operator co_await()) awaiter;
        explicit Owning(Task<T>&& t) : task(std::move(t)), awaiter(std::move(task).operator co_await()) {}
        bool await_ready() { return awaiter.await_ready(); }
        auto await_suspend(std::coroutine_handle<> h) { return awaiter.await_suspend(h); }
        T await_resume() { return awaiter.await_resume(); }
    };
    return detail::AttemptAwaiter<Owning, T>(std::move(task));
}

}  // namespace qm
