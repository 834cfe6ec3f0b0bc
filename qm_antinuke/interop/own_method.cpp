#include "qm_antinuke/interop/own_method.hpp"

namespace qm {

namespace {

// The class's namespace as the module built it; never changed, and kept for the interpreter's
// life, as OwnMethod keeps pointers into it.
PyObject* g_registered = nullptr;

// Whether the instance's own __dict__ holds `name`. The name is an interned str: the lookup
// finds it by identity, and runs no Python code unless a key of another type collides.
bool instance_holds(PyObject* self, PyObject* name) {
    // Where the instance keeps its __dict__ (made from the instance's values on first use, as
    // any read of __dict__ makes it); a type without instance dicts has none.
    PyObject** slot = _PyObject_GetDictPtr(self);
    if (!slot || !*slot) return false;
    PyObject* found = PyDict_GetItemWithError(*slot, name);
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found != nullptr;
}

}  // namespace

void record_own_methods(py::handle cls) {
    py::dict copy;
    if (PyDict_Merge(copy.ptr(), cls.attr("__dict__").ptr(), 1) != 0) throw py::error_already_set();
    g_registered = copy.release().ptr();
}

py::object OwnMethod::replaced(py::handle self) const {
    if (!resolved_) {
        interned_ = PyUnicode_InternFromString(name_);
        if (!interned_) throw py::error_already_set();
        own_ = g_registered ? PyDict_GetItemWithError(g_registered, interned_) : nullptr;
        if (!own_ && PyErr_Occurred()) throw py::error_already_set();
        resolved_ = true;
    }
    PyTypeObject* type = Py_TYPE(self.ptr());
    // The module's function is a non-data descriptor: with the generic lookup, an entry of the
    // instance's __dict__ comes before it, and nothing else does.
    if (own_ && type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, interned_) == own_ &&
        !instance_holds(self.ptr(), interned_))
        return {};
    return self.attr(py::handle(interned_));
}

}  // namespace qm
