#include "qm_antinuke/interop/collected.hpp"

#include <stdexcept>
#include <string>

#include <structmember.h>

namespace qm {

namespace detail {
namespace {

struct OwnerObject {
    PyObject_HEAD
    void* value;
    const OwnedOps* ops;
};

OwnerObject* as_owner(PyObject* obj) { return reinterpret_cast<OwnerObject*>(obj); }

int owner_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    const OwnerObject* self = as_owner(obj);
    if (!self->value) return 0;
    Visitor visitor(visit, arg);
    self->ops->traverse(self->value, visitor);
    return visitor.status();
}

int owner_clear(PyObject* obj) {
    OwnerObject* self = as_owner(obj);
    if (self->value) self->ops->clear(self->value);
    return 0;
}

// Nothing reaches the owner any more, so the value goes with it; letting go of what the value
// holds may run finalisers, which can no longer find it.
void owner_dealloc(PyObject* obj) {
    OwnerObject* self = as_owner(obj);
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    owner_clear(obj);
    if (void* value = std::exchange(self->value, nullptr)) self->ops->destroy(value);
    type->tp_free(obj);
    Py_DECREF(type);
}

template <class F>
void* slot(F* fn) {
    return reinterpret_cast<void*>(fn);
}

}  // namespace

PyTypeObject* make_owner_type(py::module_& m, const char* name, const char* doc) {
    // The type's description is read while the type is made; its name must outlive the type
    // (tp_name points into it), so both are kept for the life of the interpreter.
    auto* full = new std::string(std::string(PyModule_GetName(m.ptr())) + "." + name);
    auto* slots = new PyType_Slot[]{
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_dealloc, slot(owner_dealloc)},
        {Py_tp_traverse, slot(owner_traverse)},
        {Py_tp_clear, slot(owner_clear)},
        {0, nullptr}};
    auto* desc = new PyType_Spec{full->c_str(), sizeof(OwnerObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                     Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                 slots};
    PyObject* type = PyType_FromModuleAndSpec(m.ptr(), desc, nullptr);
    if (!type) throw py::error_already_set();
    m.attr(name) = py::handle(type);
    return reinterpret_cast<PyTypeObject*>(type);  // the reference is kept
}

py::object make_owner(PyTypeObject* type, void* value, const OwnedOps* ops) {
    auto* self = PyObject_GC_New(OwnerObject, type);
    if (!self) {
        ops->destroy(value);
        throw py::error_already_set();
    }
    self->value = value;
    self->ops = ops;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

void* owned_value(PyTypeObject* type, PyObject* owner) noexcept {
    return type && Py_TYPE(owner) == type ? as_owner(owner)->value : nullptr;
}

}  // namespace detail

void HiddenSlot::declare(py::dict& ns) const { ns["__slots__"] = py::make_tuple(name_); }

void HiddenSlot::attach(py::handle cls) {
    if (!PyType_Check(cls.ptr())) throw std::logic_error("a hidden slot belongs to a class");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (const PyMemberDef* m = type->tp_members; m && m->name; ++m) {
        if (std::string(m->name) != name_ || m->type != T_OBJECT_EX) continue;
        offset_ = m->offset;
        type_ = type;
        Py_INCREF(cls.ptr());
        // The descriptor goes, and with it every way an attribute could reach the slot.
        if (PyObject_DelAttrString(cls.ptr(), name_) != 0) throw py::error_already_set();
        return;
    }
    throw std::logic_error(std::string("the class has no slot ") + name_);
}

py::object HiddenSlot::exchange(py::handle obj, py::object value) const {
    if (!is_instance(obj)) throw std::logic_error(std::string("no slot ") + name_ + " in a " + Py_TYPE(obj.ptr())->tp_name);
    return py::reinterpret_steal<py::object>(std::exchange(*place(obj), value.release().ptr()));
}

WeakRef::WeakRef(py::handle target) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(target.ptr()))) return;
    ref_ = py::reinterpret_steal<py::object>(PyWeakref_NewRef(target.ptr(), nullptr));
    if (!ref_) throw py::error_already_set();
}

py::object WeakRef::get() const {
    if (!ref_) return {};
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref_.ptr(), &target) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(target);
#else
    PyObject* target = PyWeakref_GetObject(ref_.ptr());  // borrowed; None once it is gone
    if (!target) throw py::error_already_set();
    if (target == Py_None) return {};
    return py::reinterpret_borrow<py::object>(target);
#endif
}

}  // namespace qm
