/*
 * Makes C++ functions callable from Python as objects that look like ordinary functions. The
 * public makers all go through build, which fills a __dict__ with the metadata that inspect reads
 * and a FuncImpl with the C++ body and its parameters. A call enters func_vectorcall, which binds
 * the arguments, runs the declared check over them, then hands them to the eager, coroutine or
 * plain body. C++ exceptions become pending Python errors before control returns to the
 * interpreter. init_function_type must run before build, since build allocates from the type it
 * creates.
 */
#include "qm_antinuke/interop/function.hpp"

#include <memory>
#include <utility>

#include <structmember.h>

#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/json_convert.hpp"

namespace qm {

namespace detail {

py::object integer_argument(py::handle value) {
    PyObject* v = value.ptr();
    PyObject* n = nullptr;
    if (PyLong_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
    // __index__ is tried before __int__, so an object with both is read through __index__. A str
    // has neither slot and falls to the empty answer, which callers tell apart from a conversion
    // that raised.
    if (PyIndex_Check(v))
        n = PyNumber_Index(v);
    else if (Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_int)
        n = PyNumber_Long(v);
    else
        return {};
    // Both answer an exact int (True becomes 1).
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

std::int64_t integer_value(py::handle value) {
    if (const auto v = int64_if_fits(value)) return *v;
    py::object n = integer_argument(value);
    if (!n) raise_unconvertible(value, "an integer or a number");
    // The value is an exact int by now, so a second failure can only mean its size: 2**63 is one
    // past the 64-bit maximum and ends in OverflowError.
    if (const auto v = int64_if_fits(n)) return *v;
    raise_out_of_range();
}

std::string text_argument(py::handle value) {
    if (!is_str(value)) raise_unconvertible(value, "a str");
    return json_text(value);
}

// The Python error has to be set first: constructing error_already_set takes over whatever error
// is pending.
void raise_unconvertible(py::handle value, const char* accepts) {
    PyErr_Format(PyExc_TypeError, "expected %s, not %.200s", accepts, type_name(value));
    throw py::error_already_set();
}

void raise_out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "integer argument out of range");
    throw py::error_already_set();
}

}  // namespace detail

namespace {

// The C++ part of a function object, kept apart so that the object itself stays a
// standard-layout struct whose offsets Python may be given.
struct FuncImpl {
    // Index i means the same parameter in names, in defaults, in the bound Args and in
    // Refused::index, so the two vectors must stay equally long and in declared order.
    std::vector<PyObject*> names;     // interned parameter names, owned
    std::vector<PyObject*> defaults;  // owned; nullptr where the parameter has none
    // The bare name, used in argument errors; the repr and the coroutine objects use
    // FuncObject::qualname instead.
    PyObject* display_name = nullptr;
    // The makers fill one of coro, plain and eager. func_vectorcall tests eager, then coro, and
    // otherwise calls plain.
    CoroImpl coro;
    PlainImpl plain;
    EagerImpl eager = nullptr;
    ArgCheck check = nullptr;
};

struct FuncObject {
    PyObject_HEAD
    PyObject* dict;
    // The interpreter finds this pointer through the offset published in func_members, so every
    // object needs it set before it can be called.
    vectorcallfunc vectorcall;
    PyObject* qualname;
    FuncImpl* impl;
};

PyTypeObject* g_func_type = nullptr;

// Binds call arguments to the declared parameters the way a Python function would.
bool bind(const FuncImpl* f, PyObject* const* args, size_t nargsf, PyObject* kwnames, Args& out) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(f->names.size());
    // nargsf may carry a flag bit beside the count; PyVectorcall_NARGS strips it.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional arguments but %zd were given",
                     f->display_name, n, nargs);
        return false;
    }
    // Every slot starts as an empty object, which means "not given yet". The duplicate test and
    // the filling of defaults below both rely on that.
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t idx = -1;
            for (Py_ssize_t i = 0; i < n; ++i) {
                // Keywords written in source are usually interned, so the pointer test settles
                // most matches; the comparison handles names built at run time.
                if (f->names[i] == key || PyUnicode_Compare(f->names[i], key) == 0) {
                    idx = i;
                    break;
                }
            }
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                             f->display_name, key);
                return false;
            }
            // With a first parameter a, f(1, a=2) stops here: the positional 1 already fills slot
            // 0.
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                             f->display_name, key);
                return false;
            }
            // Keyword values follow the positional ones in args. For f(1, b=2), nargs is 1 and the
            // value of b is args[1].
            out[idx] = py::reinterpret_borrow<py::object>(args[nargs + k]);
        }
    }
    // For parameters (a, b=5), f(1) leaves slot 1 empty and it takes the stored 5. The same
    // default object is shared by all calls, as in Python.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i]) continue;
        if (!f->defaults[i]) {
            PyErr_Format(PyExc_TypeError, "%U() missing required argument: '%U'", f->display_name,
                         f->names[i]);
            return false;
        }
        out[i] = py::reinterpret_borrow<py::object>(f->defaults[i]);
    }
    return true;
}

// Runs the declared check over the bound arguments, as Python checks a call's arguments when
// it is made; false with the error set when one is refused.
bool check(const FuncImpl* f, Args& bound) {
    if (!f->check) return true;
    try {
        // The check may have rewritten bound in place: 7.0 given for an integer parameter is now
        // the int 7, and the body receives that.
        f->check(bound);
        return true;
    } catch (const detail::Refused& refused) {
        PyObject* name = f->names[refused.index];
        if (refused.accepts)
            PyErr_Format(PyExc_TypeError, "%U(): %U must be %s, not %.200s", f->display_name, name, refused.accepts,
                         type_name(bound[refused.index]));
        else
            PyErr_Format(PyExc_OverflowError, "%U(): %U is out of range", f->display_name, name);
    } catch (...) {
        set_python_error_from_current_exception();
    }
    return false;
}

PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FuncObject*>(callable);
    const FuncImpl* impl = f->impl;
    Args bound;
    // The order matters: check reads every slot, and only a successful bind has filled them all.
    // An argument error is raised by the call itself, before any coroutine object exists.
    if (!bind(impl, args, nargsf, kwnames, bound) || !check(impl, bound)) return nullptr;
    if (impl->eager) {
        try {
            // The body runs now, so what it throws here is raised by the call, not by a later
            // await. bound dies when this function returns, so a remaining task must own what it
            // uses.
            std::optional<Task<void>> rest = impl->eager(bound);
            if (!rest) return new_finished_coroutine(f->qualname);
            return make_coroutine(detail::void_to_none(std::move(*rest)),
                                  py::reinterpret_borrow<py::str>(f->qualname))
                .release()
                .ptr();
        } catch (...) {
            set_python_error_from_current_exception();
            return nullptr;
        }
    }
    // The function object goes along as owner because the coroutine can outlive the caller's
    // reference to the function, and impl->coro is stored inside it.
    if (impl->coro) return new_coroutine(callable, impl->coro, std::move(bound), f->qualname);
    try {
        return impl->plain(std::move(bound)).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// Access through an instance gives a bound method that puts the instance first among the
// arguments; access through the class gives the function itself.
PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Traverse and clear cover the same fields: the writable __dict__ (decorators' marks) and
// the parameters' defaults. The interned names and the qualname are exact strs, in no cycle.
// A cleared function is being collected; a call reaching it meanwhile finds its defaulted
// parameters required, as a cleared Python function would.
int func_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FuncObject*>(obj);
    // Instances of a heap type own a reference to their type, so the collector must be told of it.
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(f->dict);
    if (f->impl)
        for (PyObject* p : f->impl->defaults) Py_VISIT(p);
    return 0;
}

// Py_CLEAR empties a slot before dropping its reference, so code run by that drop sees null. The
// defaults vector keeps its length, which keeps bind's indexing valid afterwards.
int func_clear(PyObject* obj) {
    auto* f = reinterpret_cast<FuncObject*>(obj);
    Py_CLEAR(f->dict);
    if (f->impl)
        for (PyObject*& p : f->impl->defaults) Py_CLEAR(p);
    return 0;
}

void func_dealloc(PyObject* obj) {
    auto* f = reinterpret_cast<FuncObject*>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    // Untracked first: dropping references below can run Python code and start a collection, which
    // must not traverse a half-dismantled object.
    PyObject_GC_UnTrack(obj);
    func_clear(obj);
    if (FuncImpl* impl = std::exchange(f->impl, nullptr)) {
        for (PyObject* p : impl->names) Py_XDECREF(p);
        Py_XDECREF(impl->display_name);
        delete impl;
    }
    Py_CLEAR(f->qualname);
    type->tp_free(obj);
    // The instance's reference to its type goes last, as tp_free is read from that type.
    Py_DECREF(type);
}

PyObject* func_repr(PyObject* obj) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FuncObject*>(obj)->qualname, obj);
}

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// These special member names are how a type made from a spec learns its dict and vectorcall
// offsets; without them neither attribute lookup nor calls would find the fields.
PyMemberDef func_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

template <class F>
void* slot(F* fn) {
    return reinterpret_cast<void*>(fn);
}

// tp_call is PyVectorcall_Call, so calls made with a tuple and a dict also end in func_vectorcall.
PyType_Slot func_slots[] = {
    {Py_tp_doc, const_cast<char*>("A function implemented in C++.")},
    {Py_tp_dealloc, slot(func_dealloc)},
    {Py_tp_traverse, slot(func_traverse)},
    {Py_tp_clear, slot(func_clear)},
    {Py_tp_repr, slot(func_repr)},
    {Py_tp_call, slot(PyVectorcall_Call)},
    {Py_tp_descr_get, slot(func_descr_get)},
    {Py_tp_getset, func_getset},
    {Py_tp_members, func_members},
    {0, nullptr}};

// METHOD_DESCRIPTOR lets the interpreter call a method with self as first argument without
// building a bound method. Instantiation from Python is barred, so objects come only from build,
// with impl and vectorcall set.
PyType_Spec func_spec = {"qm_antinuke.antinuke.function", sizeof(FuncObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                             Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         func_slots};

// The code object is never executed; it carries a name and flags. CO_COROUTINE is the flag inspect
// looks for in a coroutine function.
py::object code_object(const FunctionSpec& decl, bool coroutine) {
    PyCodeObject* raw = PyCode_NewEmpty("<qm_antinuke>", decl.name.c_str(), 0);
    if (!raw) throw py::error_already_set();
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(raw));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (coroutine ? CO_COROUTINE : 0);
    return code.attr("replace")(py::arg("co_flags") = flags);
}

py::object build(FunctionSpec decl, CoroImpl coro, PlainImpl plain, EagerImpl eager = nullptr) {
    const bool coroutine = bool(coro) || eager;
    py::module_ inspect = py::module_::import("inspect");
    // discord.py's commands read their parameters' converters from its own Parameter and
    // Signature subclasses (Signature.from_callable hands back a __signature__ as it is), so
    // those are used when the library is there; they behave as inspect's for everyone else.
    py::object Parameter = inspect.attr("Parameter");
    py::object Signature = inspect.attr("Signature");
    try {
        py::module_ params = py::module_::import("discord.ext.commands.parameters");
        Parameter = params.attr("Parameter");
        Signature = params.attr("Signature");
    } catch (py::error_already_set& e) {
        // Only a failed import selects inspect's classes; other errors propagate.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");

    py::dict dict;
    py::dict annotations;
    py::list parameters;
    for (const Param& p : decl.params) {
        py::dict kw;
        kw["kind"] = kind;
        // Leaving the key out makes the parameter required in the signature, matching the nullptr
        // that bind finds in defaults.
        if (p.default_value) kw["default"] = p.default_value;
        if (p.annotation) {
            kw["annotation"] = p.annotation;
            annotations[py::str(p.name)] = p.annotation;
        }
        parameters.append(Parameter(py::str(p.name), **kw));
    }
    dict["__name__"] = py::str(decl.name);
    dict["__qualname__"] = py::str(decl.qualname);
    dict["__module__"] = py::str(decl.module);
    dict["__doc__"] = decl.doc.empty() ? py::object(py::none()) : py::object(py::str(decl.doc));
    dict["__code__"] = code_object(decl, coroutine);
    // None even where parameters have defaults: binding reads FuncImpl::defaults and introspection
    // reads __signature__, so assigning to this entry changes no call.
    dict["__defaults__"] = py::none();
    dict["__kwdefaults__"] = py::none();
    dict["__annotations__"] = annotations;
    dict["__signature__"] = Signature(parameters);

    auto impl = std::make_unique<FuncImpl>();
    for (const Param& p : decl.params) {
        impl->names.push_back(PyUnicode_InternFromString(p.name.c_str()));
        impl->defaults.push_back(p.default_value ? Py_NewRef(p.default_value.ptr()) : nullptr);
    }
    impl->display_name = py::str(decl.name).release().ptr();
    impl->coro = std::move(coro);
    impl->plain = std::move(plain);
    impl->eager = eager;
    impl->check = decl.check;
    py::str qualname(decl.qualname);

    // PyObject_GC_New leaves the fields after the header uninitialised. All four are set before
    // tracking starts, because the collector may traverse the object from then on.
    auto* f = PyObject_GC_New(FuncObject, g_func_type);
    if (!f) throw py::error_already_set();
    f->dict = dict.release().ptr();
    f->vectorcall = func_vectorcall;
    f->qualname = qualname.release().ptr();
    f->impl = impl.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace

py::object make_coroutine_function(FunctionSpec decl, CoroImpl impl) {
    return build(std::move(decl), std::move(impl), {});
}

py::object make_eager_coroutine_function(FunctionSpec decl, EagerImpl impl) {
    return build(std::move(decl), {}, {}, impl);
}

py::object make_function(FunctionSpec decl, PlainImpl impl) {
    return build(std::move(decl), {}, std::move(impl));
}

// With owner "A" and name "x" both accessors get the qualname "A.x". An empty setter leaves fset
// as None, which makes the property read-only.
py::object make_property(const std::string& owner, const std::string& name, PlainImpl getter,
                         PlainImpl setter, const std::string& doc) {
    py::object fget = make_function({name, owner + "." + name, doc, {{"self"}}}, std::move(getter));
    py::object fset = py::none();
    if (setter) fset = make_function({name, owner + "." + name, "", {{"self"}, {"value"}}}, std::move(setter));
    return py::module_::import("builtins").attr("property")(fget, fset, py::none(), doc.empty() ? py::object(py::none()) : py::object(py::str(doc)));
}

void init_function_type(py::module_& m) {
    PyObject* type = PyType_FromModuleAndSpec(m.ptr(), &func_spec, nullptr);
    if (!type) throw py::error_already_set();
    g_func_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the interpreter
}

}  // namespace qm
