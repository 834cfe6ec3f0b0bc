#pragma once
// Function-like objects: callables that discord.py and `inspect` take for ordinary Python
// functions. They carry a real code object (with CO_COROUTINE for coroutine functions),
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__signature__`, `__annotations__`,
// `__defaults__`/`__kwdefaults__` set to None, a writable `__dict__` for decorators, and bind
// as methods through `__get__`.
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm {

class Args;
// Checks a call's bound arguments before anything else runs: for a coroutine function, at the
// call, before the coroutine object is made (see detail::check_args).
using ArgCheck = void (*)(Args&);

// One declared parameter. Parameters are positional-or-keyword; `annotation` and
// `default_value` are left empty (a null handle) when the parameter has none.
struct Param {
    std::string name;
    py::object annotation = {};
    py::object default_value = {};
};

struct FunctionSpec {
    std::string name;
    std::string qualname;  // "Class.method" for methods
    std::string doc;       // empty: no docstring
    std::vector<Param> params;
    std::string module = "qm_antinuke.antinuke";
    ArgCheck check = nullptr;  // none: every parameter takes any object
};

// Bound arguments, in declared order. Up to six live inside the object itself, so binding a
// call allocates nothing; more go to the heap.
class Args {
public:
    static constexpr std::size_t kInline = 6;

    Args() = default;
    Args(Args&& o) noexcept { take(o); }
    Args& operator=(Args&& o) noexcept {
        if (this != &o) {
            clear();
            take(o);
        }
        return *this;
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args() { clear(); }

    void resize(std::size_t n) {
        clear();
        if (n > kInline) heap_.resize(n);
        size_ = n;
    }
    std::size_t size() const noexcept { return size_; }
    py::object* begin() noexcept { return size_ > kInline ? heap_.data() : inline_; }
    py::object* end() noexcept { return begin() + size_; }
    const py::object* begin() const noexcept { return size_ > kInline ? heap_.data() : inline_; }
    const py::object* end() const noexcept { return begin() + size_; }
    py::object& operator[](std::size_t i) noexcept { return begin()[i]; }
    const py::object& operator[](std::size_t i) const noexcept { return begin()[i]; }

private:
    void clear() noexcept {
        for (std::size_t i = 0; i < kInline; ++i) inline_[i] = py::object();
        heap_.clear();
        size_ = 0;
    }
    void take(Args& o) noexcept {
        size_ = o.size_;
        if (size_ > kInline) {
            heap_ = std::move(o.heap_);
        } else {
            for (std::size_t i = 0; i < size_; ++i) inline_[i] = std::move(o.inline_[i]);
        }
        o.clear();
    }

    py::object inline_[kInline];
    std::vector<py::object> heap_;
    std::size_t size_ = 0;
};
using CoroImpl = std::function<Task<py::object>(Args)>;
using PlainImpl = std::function<py::object(Args)>;

py::object make_coroutine_function(FunctionSpec decl, CoroImpl impl);

// A coroutine function whose body runs when it is called, as far as it can without waiting:
// it answers nothing when it has finished, or the (unstarted) Task that carries on from where
// it must wait on Python. The call answers a coroutine object either way, so `await`,
// asyncio.create_task and discord.py's dispatch take it as before; one that finished at once
// is an object already at its end, and no C++ frame was made. For the per-event listeners,
// whose common case never waits.
using EagerImpl = std::optional<Task<void>> (*)(Args& args);
py::object make_eager_coroutine_function(FunctionSpec decl, EagerImpl impl);
py::object make_function(FunctionSpec decl, PlainImpl impl);

// A property whose getter (and optional setter) are function-like objects over `self`.
py::object make_property(const std::string& owner, const std::string& name, PlainImpl getter,
                         PlainImpl setter = {}, const std::string& doc = "");

void init_function_type(py::module_& m);

namespace detail {
// An argument its parameter does not take. The call raises TypeError "f(): name must be
// <accepts>, not <type>", or OverflowError "f(): name is out of range" where `accepts` is null
// (an integer beyond the parameter's range).
struct Refused {
    std::size_t index;
    const char* accepts;
};

// An integer parameter's argument as an exact int: an int, or an object with __index__, as
// operator.index gives it; any other number (an object with __int__: float, Decimal,
// Fraction) as int() turns it into one, so 7.0 is 7 and NaN or infinity raise int()'s own
// errors. Empty for anything else, str and None included.
py::object integer_argument(py::handle value);
// The same read into a 64-bit integer, for a call made without the check: TypeError or
// OverflowError without the parameter's name.
std::int64_t integer_value(py::handle value);
// A str argument's text, a lone surrogate kept (as stored texts keep it); TypeError for
// anything but a str.
std::string text_argument(py::handle value);
[[noreturn]] void raise_unconvertible(py::handle value, const char* accepts);
[[noreturn]] void raise_out_of_range();

template <class T>
inline constexpr bool takes_any_object = std::is_same_v<T, py::object> || std::is_same_v<T, py::handle>;
// std::optional<T>: None, or what T takes.
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
const char* or_none(const char* accepts) {
    static const std::string text = std::string(accepts) + " or None";
    return text.c_str();
}
template <class T>
inline constexpr bool is_integer_parameter = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// What a parameter of another C++ type takes, as its error names it.
template <class T>
const char* accepted() {
    static const std::string text = "a " + py::type_id<T>();
    return text.c_str();
}

template <class T>
bool in_range(std::int64_t v) {
    static_assert(std::is_signed_v<T>, "integer parameters are signed, as ids are");
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

// A bound argument as the parameter type a C++ function declares: py::object passed on,
// py::handle borrowed (the bound arguments outlive a plain call), anything else converted as
// check_arg has checked it. A call made without the check raises TypeError for an argument of
// the wrong type, as Python does, never pybind11's RuntimeError.
template <class T>
T arg_as(py::object& o) {
    if constexpr (std::is_same_v<T, py::object>) {
        return std::move(o);
    } else if constexpr (std::is_same_v<T, py::handle>) {
        return o;
    } else if constexpr (is_optional<T>) {
        if (o.is_none()) return std::nullopt;
        return T(arg_as<typename T::value_type>(o));
    } else if constexpr (is_integer_parameter<T>) {
        const std::int64_t v = integer_value(o);
        if (!in_range<T>(v)) raise_out_of_range();
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text_argument(o);
    } else if constexpr (std::is_same_v<T, py::list>) {
        if (!is_list(o)) raise_unconvertible(o, "a list");
        return py::reinterpret_borrow<py::list>(o);
    } else {
        try {
            return o.template cast<T>();
        } catch (const py::cast_error&) {
            raise_unconvertible(o, accepted<T>());
        }
    }
}

// Brings argument i to the form the conversion to T takes, or refuses it, as Python checks a
// call's arguments when it is made: an integer as an exact int within T's range, a str, an
// exact list. A parameter of another type takes what pybind11 casts to it.
template <class T>
void check_arg(Args& a, std::size_t i) {
    py::object& o = a[i];
    if constexpr (takes_any_object<T>) {
        return;
    } else if constexpr (is_optional<T>) {
        if (o.is_none()) return;
        try {
            check_arg<typename T::value_type>(a, i);
        } catch (Refused& refused) {
            if (refused.accepts) refused.accepts = or_none<T>(refused.accepts);
            throw;
        }
    } else if constexpr (is_integer_parameter<T>) {
        py::object n = integer_argument(o);
        if (!n) throw Refused{i, "an integer or a number"};
        const auto v = int64_if_fits(n);
        if (!v || !in_range<T>(*v)) throw Refused{i, nullptr};
        o = std::move(n);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!is_str(o)) throw Refused{i, "a str"};
    } else if constexpr (std::is_same_v<T, py::list>) {
        if (!is_exact_list(o)) throw Refused{i, "a list"};
    } else {
        try {
            (void)o.template cast<T>();
        } catch (const py::cast_error&) {
            throw Refused{i, accepted<T>()};
        }
    }
}

template <class R, class... A, std::size_t... I>
auto apply_args(R (*fn)(A...), Args& a, std::index_sequence<I...>) {
    // Declarations made with a function pointer are checked when compiling; this guards the
    // ones made from a parameter list built at run time.
    if (a.size() != sizeof...(A)) throw std::logic_error("declared parameters do not match the C++ function's");
    return fn(arg_as<std::decay_t<A>>(a[I])...);
}
template <class R, class... A>
constexpr std::size_t arity(R (*)(A...)) { return sizeof...(A); }
template <class R, class... A, std::size_t... I>
void check_each(R (*)(A...), Args& a, std::index_sequence<I...>) {
    if (a.size() != sizeof...(A)) throw std::logic_error("declared parameters do not match the C++ function's");
    (check_arg<std::decay_t<A>>(a, I), ...);
}
template <auto Fn>
void check_args(Args& a) {
    check_each(Fn, a, std::make_index_sequence<arity(Fn)>{});
}
template <class R, class... A>
constexpr bool takes_any_objects(R (*)(A...)) {
    return (takes_any_object<std::decay_t<A>> && ...);
}
// The check of Fn's arguments at the call; none when every parameter takes any object.
template <auto Fn>
constexpr ArgCheck arg_check() {
    if constexpr (takes_any_objects(Fn))
        return nullptr;
    else
        return &check_args<Fn>;
}
template <class R, class... A>
R result_of(R (*)(A...));  // unevaluated: the function's result type
template <class T>
inline constexpr bool is_task = false;
template <class T>
inline constexpr bool is_task<Task<T>> = true;
// A coroutine's frame outlives the call that made it: it must own what it is given.
template <class R, class... A>
constexpr bool owns_arguments(R (*)(A...)) {
    return ((!std::is_reference_v<A> && !std::is_same_v<std::decay_t<A>, py::handle>) && ...);
}
template <auto Fn>
std::optional<Task<void>> eager_call(Args& a) {
    static_assert(owns_arguments(Fn), "a listener's body may go on after the call: it takes its arguments by value");
    return apply_args(Fn, a, std::make_index_sequence<arity(Fn)>{});
}
inline Task<py::object> void_to_none(Task<void> t) {
    co_await std::move(t);
    co_return py::none();
}
}  // namespace detail

// Adapts a C++ coroutine to a coroutine function's body: each bound argument, in declared
// order, is converted to the parameter type the coroutine declares.
template <auto Fn>
CoroImpl coro_impl() {
    static_assert(detail::owns_arguments(Fn), "a coroutine takes its arguments by value, never as py::handle");
    return [](Args a) -> Task<py::object> {
        using R = decltype(detail::apply_args(Fn, a, std::make_index_sequence<detail::arity(Fn)>{}));
        if constexpr (std::is_same_v<R, Task<void>>)
            return detail::void_to_none(detail::apply_args(Fn, a, std::make_index_sequence<detail::arity(Fn)>{}));
        else
            return detail::apply_args(Fn, a, std::make_index_sequence<detail::arity(Fn)>{});
    };
}

// Adapts a plain C++ function in the same way; a void function answers None, any other
// result is cast to Python.
template <auto Fn>
PlainImpl plain_impl() {
    return [](Args a) -> py::object {
        using R = decltype(detail::apply_args(Fn, a, std::make_index_sequence<detail::arity(Fn)>{}));
        if constexpr (std::is_void_v<R>) {
            detail::apply_args(Fn, a, std::make_index_sequence<detail::arity(Fn)>{});
            return py::none();
        } else if constexpr (std::is_base_of_v<py::handle, R>) {
            return py::object(detail::apply_args(Fn, a, std::make_index_sequence<detail::arity(Fn)>{}));
        } else {
            return py::cast(detail::apply_args(Fn, a, std::make_index_sequence<detail::arity(Fn)>{}));
        }
    };
}

}  // namespace qm
