#pragma once
// Building Python classes whose methods are C++: a namespace filled in declaration order,
// then handed to the class's metaclass (discord.py's CogMeta, the View and Modal metaclasses,
// or plain `type`), exactly as a class statement would.
#include <string>
#include <vector>

#include "qm_antinuke/interop/function.hpp"

namespace qm {

class ClassBuilder {
public:
    explicit ClassBuilder(std::string name, std::string doc = "");

    const std::string& name() const { return name_; }
    py::dict& ns() { return ns_; }

    // A method whose body is the C++ function Fn, as pybind11's def binds one: a coroutine
    // function when Fn answers a Task, a plain one otherwise. `params` names the parameters
    // after self, which every method takes first, and must name as many as Fn takes after it
    // (checked when compiling); each argument reaches Fn converted to the type Fn declares.
    template <auto Fn, std::size_t N>
    py::object def(const std::string& method, const Param (&params)[N], std::string doc = "") {
        return bind<Fn>(method, declared<Fn>(params), std::move(doc));
    }
    template <auto Fn>
    py::object def(const std::string& method, const char* doc = "") {
        return bind<Fn>(method, declared<Fn>(), doc);
    }
    // A coroutine method marked with commands.Cog.listener(); one whose body answers
    // std::optional<Task<void>> runs at the call (see make_eager_coroutine_function).
    template <auto Fn, std::size_t N>
    py::object listener(const std::string& method, const Param (&params)[N], std::string doc = "") {
        static_assert(detail::arg_check<Fn>() == nullptr, "a listener takes the objects discord.py dispatches");
        if constexpr (std::is_same_v<decltype(detail::result_of(Fn)), std::optional<Task<void>>>)
            return listener(method, declared<Fn>(params), EagerImpl(&detail::eager_call<Fn>), std::move(doc));
        else
            return listener(method, declared<Fn>(params), coro_impl<Fn>(), std::move(doc));
    }

    // The same with a body of any shape, for bodies that are not one function.
    py::object coroutine(const std::string& method, std::vector<Param> params, CoroImpl impl, std::string doc = "");
    py::object plain(const std::string& method, std::vector<Param> params, PlainImpl impl, std::string doc = "");
    py::object listener(const std::string& method, std::vector<Param> params, CoroImpl impl, std::string doc = "");
    // The same for a listener whose body runs at the call (see make_eager_coroutine_function).
    py::object listener(const std::string& method, std::vector<Param> params, EagerImpl impl, std::string doc = "");
    void set(const std::string& attr, py::object value) { ns_[py::str(attr)] = std::move(value); }

    // Runs the metaclass: metaclass(name, bases, namespace, **kwargs).
    py::object build(py::handle metaclass, py::tuple bases, py::dict kwargs = py::dict());

private:
    // Each argument is checked against the type Fn declares when the method is called.
    template <auto Fn>
    py::object bind(const std::string& method, std::vector<Param> params, std::string doc) {
        FunctionSpec decl = declare(method, std::move(params), std::move(doc));
        decl.check = detail::arg_check<Fn>();
        if constexpr (detail::is_task<decltype(detail::result_of(Fn))>)
            return add(method, make_coroutine_function(std::move(decl), coro_impl<Fn>()));
        else
            return add(method, make_function(std::move(decl), plain_impl<Fn>()));
    }
    py::object add(const std::string& method, py::object f) {
        set(method, f);
        return f;
    }
    // The parameters after self, checked against what Fn takes after it.
    template <auto Fn, std::size_t N>
    static std::vector<Param> declared(const Param (&params)[N]) {
        static_assert(detail::arity(Fn) == N + 1, "the declared parameters do not match the function's");
        return std::vector<Param>(params, params + N);
    }
    template <auto Fn>
    static std::vector<Param> declared() {
        static_assert(detail::arity(Fn) == 1, "the declared parameters do not match the function's");
        return {};
    }
    FunctionSpec declare(const std::string& method, std::vector<Param> params, std::string doc) const;
    std::string name_;
    py::dict ns_;
};

// A coroutine body for declarations whose behaviour arrives with a later subsystem.
CoroImpl not_yet();

}  // namespace qm
