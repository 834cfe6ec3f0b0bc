#pragma once
// Task<T>: a lazily started C++20 coroutine that another C++ coroutine awaits.
//
// Tasks chain by symmetric transfer: awaiting a task resumes it directly, and its final
// suspension resumes the awaiter. A chain therefore suspends only where its innermost frame
// awaits a Python awaitable (see awaitable.hpp); control then returns to whoever resumed the
// chain, which is the Python coroutine object driving it (coroutine.hpp).
#include <coroutine>
#include <cstddef>
#include <new>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qm {

template <class T = void>
class Task;

// Awaiting a Task that holds no coroutine (made empty, or moved from), or taking the result of
// one that has not finished, is a programming error. It is reported as one, a C++ exception
// that reaches Python as a RuntimeError, instead of resuming or reading through nothing.
class EmptyTask : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace detail {

// Coroutine frames, recycled by size class. Every event runs a chain of a few frames that
// live for microseconds; kept blocks spare an allocation per frame per event.
namespace frame_pool {
inline constexpr std::size_t kGranule = 64;
inline constexpr std::size_t kClasses = 64;  // frames up to 4 KiB are kept
inline constexpr std::size_t kKeep = 64;     // blocks kept per class

struct Pool {
    void* heads[kClasses] = {};
    std::size_t counts[kClasses] = {};
    ~Pool() {
        for (void* head : heads) {
            while (head) {
                void* next = *static_cast<void**>(head);
                ::operator delete(head);
                head = next;
            }
        }
    }
};

inline Pool& pool() {
    thread_local Pool p;
    return p;
}

inline void* take(std::size_t size) {
    const std::size_t c = (size + kGranule - 1) / kGranule;
    if (c >= kClasses) return ::operator new(size);
    Pool& p = pool();
    if (void* head = p.heads[c]) {
        p.heads[c] = *static_cast<void**>(head);
        --p.counts[c];
        return head;
    }
    return ::operator new(c * kGranule);
}

inline void give(void* block, std::size_t size) noexcept {
    const std::size_t c = (size + kGranule - 1) / kGranule;
    if (c >= kClasses) return ::operator delete(block);
    Pool& p = pool();
    if (p.counts[c] >= kKeep) return ::operator delete(block);
    *static_cast<void**>(block) = p.heads[c];
    p.heads[c] = block;
    ++p.counts[c];
}
}  // namespace frame_pool

struct PromiseBase {
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr error;

    static void* operator new(std::size_t size) { return frame_pool::take(size); }
    static void operator delete(void* block, std::size_t size) noexcept { frame_pool::give(block, size); }

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            return h.promise().continuation;
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle h) noexcept : handle_(h) {}
    Task(Task&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            handle_ = std::exchange(o.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return bool(handle_); }
    bool done() const noexcept { return handle_ && handle_.done(); }
    Handle handle() const noexcept { return handle_; }

    // The result of a finished task; rethrows what escaped it.
    T take() {
        if (!done()) throw EmptyTask(handle_ ? "the result of an unfinished Task was taken" : "an empty Task was taken");
        return handle_.promise().take();
    }

    auto operator co_await() && noexcept {
        struct Awaiter {
            Handle h;
            // An empty task is ready at once, so that its resumption raises.
            bool await_ready() const noexcept { return !h; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
                h.promise().continuation = awaiting;
                return h;
            }
            T await_resume() {
                if (!h) throw EmptyTask("an empty Task was awaited");
                return h.promise().take();
            }
        };
        return Awaiter{handle_};
    }

private:
    void reset() noexcept {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace qm
