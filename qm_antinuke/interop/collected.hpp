#pragma once
// Python objects held by C++ values, shown to the garbage collector. Whatever a C++ value keeps
// in a py::object is invisible to the collector unless the Python object owning the value
// visits it; a cycle through such a value (a cog's state holding the bot's objects, which hold
// the cog) would otherwise never be found. Here: a typed visit, the owner type of one C++ value
// (CPython's functools.partial is the model: traverse and clear cover the same fields, dealloc
// untracks, clears and frees), a class slot no attribute reaches, a weak reference read on the
// per-event paths, and the traverse of a pybind11 class whose values hold Python objects.
#include <memory>
#include <utility>

#include "qm_antinuke/interop/python.hpp"

namespace qm {

// tp_traverse's visit, typed: shows the collector one Python object a C++ value holds (a null
// one is skipped). After the first non-zero answer it visits nothing more; traverse returns it.
class Visitor {
public:
    Visitor(visitproc visit, void* arg) noexcept : visit_(visit), arg_(arg) {}
    void operator()(py::handle h) noexcept {
        if (status_ == 0 && h) status_ = visit_(h.ptr(), arg_);
    }
    int status() const noexcept { return status_; }

private:
    visitproc visit_;
    void* arg_;
    int status_ = 0;
};

namespace detail {
struct OwnedOps {
    void (*traverse)(const void*, Visitor&);
    void (*clear)(void*);
    void (*destroy)(void*);
};
PyTypeObject* make_owner_type(py::module_& m, const char* name, const char* doc);
py::object make_owner(PyTypeObject* type, void* value, const OwnedOps* ops);  // destroys the value on failure
void* owned_value(PyTypeObject* type, PyObject* owner) noexcept;
}  // namespace detail

// The Python type whose objects each own one T, a C++ value that holds Python objects. T answers
// two functions, found by argument-dependent lookup:
//   void visit_held(const T&, Visitor&)  each Python object it holds, once (no Python runs)
//   void drop_held(T&)                   lets go of all of them; the value stays usable, empty
// The collector clears an owner only when nothing outside the garbage it found reaches it; the
// value itself lives until the owner is freed, so a pointer to it never dangles before then.
template <class T>
class OwnerType {
public:
    static void init(py::module_& m, const char* name, const char* doc) {
        type_ = detail::make_owner_type(m, name, doc);
    }
    static py::object make(std::unique_ptr<T> value) { return detail::make_owner(type_, value.release(), &ops_); }
    // The value `owner` owns, or nullptr when it is not an owner of a T.
    static T* value_of(py::handle owner) noexcept { return static_cast<T*>(detail::owned_value(type_, owner.ptr())); }

private:
    static void traverse(const void* v, Visitor& visit) { visit_held(*static_cast<const T*>(v), visit); }
    static void clear(void* v) { drop_held(*static_cast<T*>(v)); }
    static void destroy(void* v) { delete static_cast<T*>(v); }
    static constexpr detail::OwnedOps ops_{&traverse, &clear, &destroy};
    static inline PyTypeObject* type_ = nullptr;  // kept for the life of the interpreter
};

// One __slots__ slot of a class that no attribute reaches. The class is built with the slot
// (declare), then its descriptor is taken away (attach): reading, assigning or deleting an
// attribute, or anything done to the instance's __dict__, never touches it, while the class's
// own traverse and clear (and those of any subclass) still cover it, so the collector sees it.
class HiddenSlot {
public:
    explicit HiddenSlot(const char* name) noexcept : name_(name) {}
    // Before the class is built: `ns` is its namespace.
    void declare(py::dict& ns) const;
    // After: finds the slot's place in the class's instances and takes its descriptor away.
    void attach(py::handle cls);
    // What `obj` holds in the slot (borrowed), or nullptr when it holds nothing or is not an
    // instance of the class.
    PyObject* get(py::handle obj) const noexcept {
        if (!type_ || !PyObject_TypeCheck(obj.ptr(), type_)) return nullptr;
        return *place(obj);
    }
    bool is_instance(py::handle obj) const noexcept { return type_ && PyObject_TypeCheck(obj.ptr(), type_); }
    // Puts `value` in the slot of `obj` (an instance) and answers what was there.
    py::object exchange(py::handle obj, py::object value) const;

private:
    PyObject** place(py::handle obj) const noexcept {
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + offset_);
    }
    const char* name_;
    PyTypeObject* type_ = nullptr;  // kept for the life of the interpreter
    Py_ssize_t offset_ = 0;
};

// A weak reference read on the per-event paths: the object while it lives, else null. An object
// that takes no weak references is not kept at all.
class WeakRef {
public:
    WeakRef() = default;
    explicit WeakRef(py::handle target);
    py::object get() const;
    friend void visit_held(const WeakRef& w, Visitor& visit) { visit(w.ref_); }
    // Lets go of the reference; answers it, for the caller to drop when it chooses.
    py::object release() { return std::move(ref_); }

private:
    py::object ref_;
};

// For py::class_<T>(m, name, collected<T, Visit>()): T's instances take part in garbage
// collection, traverse showing what Visit(const T&, Visitor&) names. No clear: such a value is
// a view, or an iterator over one, that holds an owner (OwnerType) or a mapping, which let go of
// what they hold themselves, so every cycle through the value is broken there; the value's own
// references stay valid until it is freed.
template <class T, auto Visit>
py::custom_type_setup collected() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            // An instance made by __new__ alone holds no value yet.
            const auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
            if (!vh.holder_constructed()) return 0;
            Visitor visitor(visit, arg);
            Visit(*vh.template value_ptr<T>(), visitor);
            return visitor.status();
        };
    });
}

}  // namespace qm
