#include "qm_antinuke/interop/function.hpp"

#include <new>

#include "qm_antinuke/interop/coroutine.hpp"

namespace qm {

namespace {

struct FuncObject {
    PyObject_HEAD
    PyObject* dict;
    vectorcallfunc vectorcall;
    std::vector<PyObject*> names;     // interned parameter names, owned
    std::vector<PyObject*> defaults;  // owned; nullptr where the parameter has none
    PyObject* qualname;
    PyObject* display_name;
    CoroImpl coro;
    PlainImpl plain;
};

PyTypeObject FuncType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Binds call arguments to the declared parameters the way a Python function would.
bool bind(FuncObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames, Args& out) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(f->names.size());
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional arguments but %zd were given",
                     f->display_name, n, nargs);
        return false;
    }
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t idx = -1;
            for (Py_ssize_t i = 0; i < n; ++i) {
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
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                             f->display_name, key);
                return false;
            }
            out[idx] = py::reinterpret_borrow<py::object>(args[nargs + k]);
        }
    }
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

PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FuncObject*>(callable);
    Args bound;
    if (!bind(f, args, nargsf, kwnames, bound)) return nullptr;
    try {
        if (f->coro) {
            Task<py::object> task = f->coro(std::move(bound));
            return make_coroutine(std::move(task), py::reinterpret_borrow<py::str>(f->qualname)).release().ptr();
        }
        return f->plain(std::move(bound)).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

void func_dealloc(PyObject* obj) {
    auto* f = reinterpret_cast<FuncObject*>(obj);
    PyObject_GC_UnTrack(obj);
    Py_CLEAR(f->dict);
    for (PyObject* p : f->names) Py_XDECREF(p);
    for (PyObject* p : f->defaults) Py_XDECREF(p);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->display_name);
    f->names.~vector();
    f->defaults.~vector();
    f->coro.~CoroImpl();
    f->plain.~PlainImpl();
    Py_TYPE(obj)->tp_free(obj);
}

int func_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FuncObject*>(obj);
    Py_VISIT(f->dict);
    for (PyObject* p : f->defaults) Py_VISIT(p);
    return 0;
}

int func_clear(PyObject* obj) {
    Py_CLEAR(reinterpret_cast<FuncObject*>(obj)->dict);
    return 0;
}

PyObject* func_repr(PyObject* obj) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FuncObject*>(obj)->qualname, obj);
}

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

py::object code_object(const FunctionSpec& decl, bool coroutine) {
    PyCodeObject* raw = PyCode_NewEmpty("<qm_antinuke>", decl.name.c_str(), 0);
    if (!raw) throw py::error_already_set();
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(raw));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (coroutine ? CO_COROUTINE : 0);
    return code.attr("replace")(py::arg("co_flags") = flags);
}

py::object build(FunctionSpec decl, CoroImpl coro, PlainImpl plain) {
    if (PyType_Ready(&FuncType) < 0) throw py::error_already_set();
    const bool coroutine = bool(coro);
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
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");

    py::dict dict;
    py::dict annotations;
    py::list parameters;
    for (const Param& p : decl.params) {
        py::dict kw;
        kw["kind"] = kind;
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
    dict["__defaults__"] = py::none();
    dict["__kwdefaults__"] = py::none();
    dict["__annotations__"] = annotations;
    dict["__signature__"] = Signature(parameters);

    auto* f = PyObject_GC_New(FuncObject, &FuncType);
    if (!f) throw py::error_already_set();
    f->dict = dict.release().ptr();
    f->vectorcall = func_vectorcall;
    new (&f->names) std::vector<PyObject*>();
    new (&f->defaults) std::vector<PyObject*>();
    for (const Param& p : decl.params) {
        PyObject* name = PyUnicode_InternFromString(p.name.c_str());
        f->names.push_back(name);
        f->defaults.push_back(p.default_value ? Py_NewRef(p.default_value.ptr()) : nullptr);
    }
    f->qualname = py::str(decl.qualname).release().ptr();
    f->display_name = py::str(decl.name).release().ptr();
    new (&f->coro) CoroImpl(std::move(coro));
    new (&f->plain) PlainImpl(std::move(plain));
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace

py::object make_coroutine_function(FunctionSpec decl, CoroImpl impl) {
    return build(std::move(decl), std::move(impl), {});
}

py::object make_function(FunctionSpec decl, PlainImpl impl) {
    return build(std::move(decl), {}, std::move(impl));
}

py::object make_property(const std::string& owner, const std::string& name, PlainImpl getter,
                         PlainImpl setter, const std::string& doc) {
    py::object fget = make_function({name, owner + "." + name, doc, {{"self"}}}, std::move(getter));
    py::object fset = py::none();
    if (setter) fset = make_function({name, owner + "." + name, "", {{"self"}, {"value"}}}, std::move(setter));
    return py::module_::import("builtins").attr("property")(fget, fset, py::none(), doc.empty() ? py::object(py::none()) : py::object(py::str(doc)));
}

void init_function_type(py::module_&) {
    FuncType.tp_name = "qm_antinuke.antinuke.function";
    FuncType.tp_basicsize = sizeof(FuncObject);
    FuncType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                        Py_TPFLAGS_METHOD_DESCRIPTOR;
    FuncType.tp_doc = "A function implemented in C++.";
    FuncType.tp_dealloc = func_dealloc;
    FuncType.tp_traverse = func_traverse;
    FuncType.tp_clear = func_clear;
    FuncType.tp_repr = func_repr;
    FuncType.tp_call = PyVectorcall_Call;
    FuncType.tp_vectorcall_offset = offsetof(FuncObject, vectorcall);
    FuncType.tp_descr_get = func_descr_get;
    FuncType.tp_dictoffset = offsetof(FuncObject, dict);
    FuncType.tp_getset = func_getset;
    if (PyType_Ready(&FuncType) < 0) throw py::error_already_set();
}

}  // namespace qm
