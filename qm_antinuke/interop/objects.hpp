#pragma once
// Small typed questions and operations on Python objects, for the code outside this folder:
// each is what the named Python expression does, at the cost of the C API call beneath it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "qm_antinuke/interop/python.hpp"

namespace qm {

inline bool is_dict(py::handle h) { return PyDict_Check(h.ptr()); }      // isinstance(h, dict)
inline bool is_list(py::handle h) { return PyList_Check(h.ptr()); }      // isinstance(h, list)
inline bool is_exact_list(py::handle h) { return PyList_CheckExact(h.ptr()); }  // type(h) is list
inline bool is_tuple(py::handle h) { return PyTuple_Check(h.ptr()); }
inline bool is_str(py::handle h) { return PyUnicode_Check(h.ptr()); }
inline bool is_int(py::handle h) { return PyLong_Check(h.ptr()); }       // bool included, as in Python
inline bool is_slice(py::handle h) { return PySlice_Check(h.ptr()); }
// type(h) is cls (no subclass): for the hot paths that then read the class's own slots.
inline bool is_exactly(py::handle h, py::handle cls) {
    return Py_TYPE(h.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr());
}
inline const char* type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }  // type(h).__name__
inline py::handle type_of(py::handle h) { return reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())); }  // type(h)

// bool(h), raising what __bool__ raises.
inline bool truthy(py::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// item in container, raising what __contains__ raises.
inline bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline void set_item(py::handle dict, py::handle key, py::handle value) {  // dict[key] = value
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
inline void del_item(py::handle container, py::handle key) {  // del container[key]
    if (PyObject_DelItem(container.ptr(), key.ptr()) != 0) throw py::error_already_set();
}
inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }
inline py::object classmethod(py::handle fn) {  // classmethod(fn)
    auto out = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
    if (!out) throw py::error_already_set();
    return out;
}
// raise KeyError(key), with the key itself as its argument (not its text).
[[noreturn]] inline void raise_key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// raise OSError(code, strerror, filename): OSError picks the subclass the code names
// (FileNotFoundError, PermissionError, ...), as it does for an error of the os module.
[[noreturn]] inline void raise_os_error(int code, const std::string& strerror, const std::string& filename) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, strerror, filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}
// raise MemoryError, as a list does for a size beyond what it can address.
[[noreturn]] inline void raise_no_memory() {
    PyErr_NoMemory();
    throw py::error_already_set();
}

// The value of an int within int64; nothing for any other object or a larger int.
inline std::optional<std::int64_t> int64_if_fits(py::handle h) {
    if (!PyLong_Check(h.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}
// The same for an object whose type is exactly int, the ids discord.py hands out: the
// per-message reads take this path and leave everything else to a cast.
inline std::optional<std::int64_t> exact_int64(py::handle h) {
    if (!PyLong_CheckExact(h.ptr())) return std::nullopt;
    const long v = PyLong_AsLong(h.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}
// operator.index(h) for a list position, raising TypeError as a list does for anything else.
inline Py_ssize_t list_index(py::handle h) {
    if (!PyIndex_Check(h.ptr()))
        throw py::type_error(std::string("list indices must be integers or slices, not ") + type_name(h));
    const Py_ssize_t i = PyNumber_AsSsize_t(h.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}
// operator.index(h) for a Py_ssize_t argument, as list.pop and list.insert take one: TypeError
// for anything without __index__, OverflowError beyond the range.
inline Py_ssize_t ssize_arg(py::handle h) {
    const Py_ssize_t i = PyNumber_AsSsize_t(h.ptr(), PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}
// A bound of list.index's search, as a slice bound is read: clamped to the Py_ssize_t range.
inline Py_ssize_t slice_bound_arg(py::handle h) {
    if (!PyIndex_Check(h.ptr())) throw py::type_error("slice indices must be integers or have an __index__ method");
    const Py_ssize_t i = PyNumber_AsSsize_t(h.ptr(), nullptr);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}
// A slice's start, stop and step as its bounds' __index__ give them (PySlice_Unpack), before the
// length they apply to is known; adjust() then places them in a list of n items.
struct SliceBounds {
    Py_ssize_t start = 0, stop = 0, step = 1;
    // The number of items the slice takes; start and stop become positions in the list.
    Py_ssize_t adjust(Py_ssize_t n) { return PySlice_AdjustIndices(n, &start, &stop, step); }
    // The place of the k-th item an adjusted slice takes (k below its count). Computed from k,
    // as stepping from one place to the next would overflow past the last with a step near
    // sys.maxsize.
    std::size_t place(Py_ssize_t k) const { return static_cast<std::size_t>(start + k * step); }
};
inline SliceBounds slice_bounds(py::handle slice) {
    SliceBounds b;
    if (PySlice_Unpack(slice.ptr(), &b.start, &b.stop, &b.step) < 0) throw py::error_already_set();
    return b;
}
// isinstance(h, (set, frozenset))
inline bool is_any_set(py::handle h) { return PyAnySet_Check(h.ptr()); }
inline bool is_set(py::handle h) { return PySet_Check(h.ptr()); }  // isinstance(h, set)
inline bool is_exact_dict(py::handle h) { return PyDict_CheckExact(h.ptr()); }  // type(h) is dict
inline bool is_exact_str(py::handle h) { return PyUnicode_CheckExact(h.ptr()); }  // type(h) is str
// key in s, add and discard, for a set: what they run is the elements' own __hash__/__eq__.
// `key in s`, `s.add(key)`, `s.discard(key)` as Python runs them: a set's own operations for an
// exact set, the methods a subclass defines otherwise.
inline bool set_contains(py::handle s, py::handle key) {
    const int found = PySet_CheckExact(s.ptr()) ? PySet_Contains(s.ptr(), key.ptr()) : PySequence_Contains(s.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}
inline void set_add(py::handle s, py::handle key) {
    if (!PySet_CheckExact(s.ptr())) {
        s.attr("add")(key);
        return;
    }
    if (PySet_Add(s.ptr(), key.ptr()) < 0) throw py::error_already_set();
}
inline void set_discard(py::handle s, py::handle key) {
    if (!PySet_CheckExact(s.ptr())) {
        s.attr("discard")(key);
        return;
    }
    if (PySet_Discard(s.ptr(), key.ptr()) < 0) throw py::error_already_set();
}
// d.get(key) for a dict, no __missing__ and no subclass method: a null object when absent.
inline py::object dict_get(py::handle d, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}
// hasattr(type(h), "__index__"): what a list takes as a position or a repeat count.
inline bool has_index(py::handle h) { return PyIndex_Check(h.ptr()); }
// What float(h) takes, text aside: a float, or an object whose type has __float__ or __index__.
inline bool is_real_number(py::handle h) {
    const PyNumberMethods* nb = Py_TYPE(h.ptr())->tp_as_number;
    return PyFloat_Check(h.ptr()) || (nb && (nb->nb_float || nb->nb_index));
}
// float(h) for such an object, raising what its __float__ or __index__ raises.
inline double float_of(py::handle h) {
    const double d = PyFloat_AsDouble(h.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}
// operator.index(h) when it fits in 64 bits; nothing when it does not. Raises what __index__ raises.
inline std::optional<std::int64_t> index_int64(py::handle h) {
    const auto i = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
    if (!i) throw py::error_already_set();
    return int64_if_fits(i);
}
// a <op> b for one of Py_LT .. Py_GE, answering whatever object the comparison gives.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    auto out = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!out) throw py::error_already_set();
    return out;
}
// seq * n for a count already converted.
inline py::object repeat(py::handle seq, Py_ssize_t n) {
    auto out = py::reinterpret_steal<py::object>(PySequence_Repeat(seq.ptr(), n));
    if (!out) throw py::error_already_set();
    return out;
}
// The items of an iterable in a new list of our own, as PySequence_Fast reads them: nothing else
// holds that list, so what runs while its items are used cannot change it. When iter() refuses
// the object with TypeError, refused() (which throws) replaces that error; with nullptr it is
// raised as it is.
template <class Refused>
py::list read_items(py::handle iterable, Refused refused) {
    PyObject* it = PyObject_GetIter(iterable.ptr());
    if (!it) {
        if constexpr (!std::is_null_pointer_v<Refused>) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                refused();
            }
        }
        throw py::error_already_set();
    }
    auto items = py::reinterpret_steal<py::list>(PySequence_List(it));
    Py_DECREF(it);
    if (!items) throw py::error_already_set();
    return items;
}
// The same, raising TypeError(error) when it is not iterable, or iter()'s own error without one.
inline py::list owned_items(py::handle iterable, const char* error = nullptr) {
    if (!error) return read_items(iterable, nullptr);
    return read_items(iterable, [&] { throw py::type_error(error); });
}
// a == b as a list compares its items: identity first, then __eq__; raising what it raises.
inline bool equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// The UTF-8 form Python caches inside a str, borrowed from it; nothing for anything else or a
// str that has none (a lone surrogate).
inline std::optional<std::string_view> cached_utf8(py::handle h) {
    if (!PyUnicode_Check(h.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}
// The pointer a capsule stored under obj.<name> holds; null when there is none.
inline void* capsule_pointer(py::handle obj, py::handle name, const char* capsule_name) {
    if (PyObject* capsule = PyObject_GetAttr(obj.ptr(), name.ptr())) {
        void* pointer = PyCapsule_GetPointer(capsule, capsule_name);
        Py_DECREF(capsule);
        if (pointer) return pointer;
    }
    PyErr_Clear();
    return nullptr;
}

// While one lives, the cyclic collector does not run. On Python 3.11 a collection can start
// inside any allocation of a container object (a list, a dict, a bound view) and the finalisers
// it calls are arbitrary Python code, which may reach the cog's state through its views: code
// that builds Python objects while it reads a C++ container of the state holds one, so that
// nothing changes the container under it. Nested guards leave the collector as the outer
// one found it.
class NoCollection {
public:
    NoCollection() : was_enabled_(PyGC_Disable() == 1) {}
    ~NoCollection() {
        if (was_enabled_) PyGC_Enable();
    }
    NoCollection(const NoCollection&) = delete;
    NoCollection& operator=(const NoCollection&) = delete;

private:
    bool was_enabled_;
};

}  // namespace qm
