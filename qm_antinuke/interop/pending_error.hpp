#pragma once
// The pending Python error as one exception object, taken and put back whole. Clean-up code
// that may call into Python runs with no error pending and must not lose the one that was.
// (PyErr_Fetch, PyErr_Restore's partner, is deprecated from Python 3.12 on.)
#include <Python.h>

namespace qm {

// The pending error, normalised, as a new reference; nullptr when none is pending.
inline PyObject* take_pending_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return value;
#endif
}

// Makes `exc` (a reference it takes over; nullptr for none) the pending error.
inline void restore_pending_error(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (!exc) return PyErr_Restore(nullptr, nullptr, nullptr);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// Keeps the pending error aside for its lifetime and puts it back when it ends.
class PendingErrorAside {
public:
    PendingErrorAside() noexcept : exc_(take_pending_error()) {}
    PendingErrorAside(const PendingErrorAside&) = delete;
    PendingErrorAside& operator=(const PendingErrorAside&) = delete;
    ~PendingErrorAside() { restore_pending_error(exc_); }

private:
    PyObject* exc_;
};

}  // namespace qm
