#include "qm_antinuke/interop/classes.hpp"

#include "qm_antinuke/interop/runtime.hpp"

namespace qm {

ClassBuilder::ClassBuilder(std::string name, std::string doc) : name_(std::move(name)) {
    ns_["__module__"] = "qm_antinuke.antinuke";
    ns_["__qualname__"] = name_;
    if (!doc.empty()) ns_["__doc__"] = doc;
}

FunctionSpec ClassBuilder::declare(const std::string& method, std::vector<Param> params, std::string doc) const {
    params.insert(params.begin(), Param{"self"});
    return FunctionSpec{method, name_ + "." + method, std::move(doc), std::move(params)};
}

py::object ClassBuilder::coroutine(const std::string& method, std::vector<Param> params, CoroImpl impl, std::string doc) {
    py::object f = make_coroutine_function(declare(method, std::move(params), std::move(doc)), std::move(impl));
    set(method, f);
    return f;
}

py::object ClassBuilder::plain(const std::string& method, std::vector<Param> params, PlainImpl impl, std::string doc) {
    py::object f = make_function(declare(method, std::move(params), std::move(doc)), std::move(impl));
    set(method, f);
    return f;
}

py::object ClassBuilder::listener(const std::string& method, std::vector<Param> params, CoroImpl impl, std::string doc) {
    py::object f = make_coroutine_function(declare(method, std::move(params), std::move(doc)), std::move(impl));
    f = rt().commands.attr("Cog").attr("listener")()(f);
    set(method, f);
    return f;
}

py::object ClassBuilder::listener(const std::string& method, std::vector<Param> params, EagerImpl impl, std::string doc) {
    py::object f = make_eager_coroutine_function(declare(method, std::move(params), std::move(doc)), impl);
    f = rt().commands.attr("Cog").attr("listener")()(f);
    set(method, f);
    return f;
}

py::object ClassBuilder::build(py::handle metaclass, py::tuple bases, py::dict kwargs) {
    return metaclass(py::str(name_), bases, ns_, **kwargs);
}

CoroImpl not_yet() {
    return [](Args) -> Task<py::object> { co_return py::none(); };
}

}  // namespace qm
