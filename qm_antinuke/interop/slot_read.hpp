#pragma once
// Attribute reads on the per-event paths, specialised the way the interpreter specialises its
// own: for the type last seen at a call site, an attribute stored in a __slots__ slot is read
// straight from the object at the slot's offset. The type's version tag says the class was not
// changed since (a patched class gets a new tag), and anything else (another type, a property,
// an empty slot) goes through getattr as before.
#include <structmember.h>

#include "qm_antinuke/interop/python.hpp"

namespace qm {

class SlotRead {
public:
    explicit SlotRead(py::handle name) : name_(name) {}

    py::object operator()(py::handle obj) {
        PyTypeObject* type = Py_TYPE(obj.ptr());
        if (type == type_ && type->tp_version_tag == version_ && version_ != 0) {
            if (PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + offset_))
                return py::reinterpret_borrow<py::object>(value);
        }
        PyObject* value = PyObject_GetAttr(obj.ptr(), name_.ptr());
        if (!value) throw py::error_already_set();
        learn(type);
        return py::reinterpret_steal<py::object>(value);
    }

private:
    void learn(PyTypeObject* type) {
        type_ = nullptr;
        version_ = 0;
        PyObject* descr = _PyType_Lookup(type, name_.ptr());  // borrowed; assigns the version tag
        if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type || type->tp_version_tag == 0) return;
        const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
        if (member->type != T_OBJECT_EX || (member->flags & READ_RESTRICTED)) return;
        type_ = type;
        version_ = type->tp_version_tag;
        offset_ = member->offset;
    }

    py::handle name_;
    PyTypeObject* type_ = nullptr;
    unsigned int version_ = 0;
    Py_ssize_t offset_ = 0;
};

}  // namespace qm
