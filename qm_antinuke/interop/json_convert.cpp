#include "qm_antinuke/interop/json_convert.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm {

std::string json_text(py::handle str) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) return {data, static_cast<std::size_t>(size)};
    PyErr_Clear();
    auto encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) throw py::error_already_set();
    return {PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))};
}

py::str json_str(std::string_view text) {
    auto out = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
    if (!out) throw py::error_already_set();
    return out;
}

std::string str_of_json(const model::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return str_of(from_json(value));
}

namespace {
// int.__repr__, which json.dumps uses for every int (a subclass's own repr is not consulted).
std::string int_text(PyObject* o) {
    auto text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
    if (!text) throw py::error_already_set();
    return json_text(text);
}

std::string key_text(py::handle key) {
    if (PyUnicode_Check(key.ptr())) return json_text(key);
    if (key.is_none()) return "null";
    if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
    if (PyLong_Check(key.ptr())) return int_text(key.ptr());
    if (PyFloat_Check(key.ptr())) return model::dump_json(model::Json(key.cast<double>()));
    throw py::type_error("keys must be str, int, float, bool or None, not " +
                         std::string(Py_TYPE(key.ptr())->tp_name));
}

model::Json to_json_at(py::handle v, int depth);

// Thrown where the walk reaches the bound, and turned into the ValueError that names it.
struct TooDeep {};

// A new reference, or the pending error thrown.
py::object owned(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// One member: the name's text first, then the value, as json.dumps writes them. The caller
// holds both strongly, since converting the value may run the value's own code.
void add_member(model::ObjectBuilder& out, py::handle key, py::handle value, int depth) {
    std::string name = key_text(key);
    // Two keys can give one name (1 and "1"): the first place, the last value.
    out.set(std::move(name), to_json_at(value, depth + 1));
}

// A dict as json.dumps walks it. Converting a value can run Python (a list subclass's
// __iter__, a dict subclass's items), and that code may change the dict or any container
// above it, so nothing borrowed is held across it. A subclass is read through its own items(),
// and an exact one through the same iteration the running Python's encoder uses: a snapshot
// of (key, value) tuples up to 3.11; from 3.12 on the dict itself, live, so that a change
// made meanwhile shows as it does there, each key and value taken strongly before use.
model::Json dict_to_json(py::handle dict, int depth) {
    model::ObjectBuilder out;
    // An empty dict is {} whatever its items() would say, as in the encoder.
    if (PyDict_GET_SIZE(dict.ptr()) == 0) return std::move(out).finish();
#if PY_VERSION_HEX >= 0x030C0000
    if (PyDict_CheckExact(dict.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(dict.ptr(), &pos, &key, &value))
            add_member(out, py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value), depth);
        return std::move(out).finish();
    }
#endif
    // A new list, or the very list a subclass's items() returned, which its owner may change
    // while we walk it: its size is read again at every step and each item held while used.
    py::object items = owned(PyMapping_Items(dict.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
            throw py::value_error("items must return 2-tuples");
        add_member(out, PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1), depth);
    }
    return std::move(out).finish();
}

// A list or tuple as json.dumps walks it (PySequence_Fast): an exact one as it is, a subclass
// through its own __iter__ into a list of our own, though an error of that __iter__ is
// reported as raised rather than as "needs a sequence". An exact list can be changed by code
// that runs while one of its items is converted; the encoder then reads the list as it is by
// then, so its size is read again at every step, and each item is held while it is converted.
model::Json sequence_to_json(py::handle seq, int depth) {
    py::object items;
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr()))
        items = py::reinterpret_borrow<py::object>(seq);
    else
        items = owned(PySequence_List(owned(PyObject_GetIter(seq.ptr())).ptr()));
    model::Json out = model::Json::array();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        auto item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
        out.push_back(to_json_at(item, depth + 1));
    }
    return out;
}

// Nested at most as deep as the parser accepts, counting the `depth` containers that will hold
// the value, so that every walk of the result (and of the Python objects later made from it)
// stays within the same bound; a list that contains itself is refused here too.
model::Json to_json_at(py::handle v, int depth) {
    PyObject* o = v.ptr();
    if (o == Py_None) return nullptr;
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) return static_cast<std::int64_t>(x);
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
            PyErr_Clear();
        }
        return model::big_int(int_text(o));
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o)) return json_text(v);
    const bool is_dict = PyDict_Check(o);
    const bool is_sequence = PyList_Check(o) || PyTuple_Check(o);
    if ((is_dict || is_sequence) && depth >= model::kMaxJsonDepth) throw TooDeep{};
    if (is_sequence) return sequence_to_json(v, depth);
    if (is_dict) return dict_to_json(v, depth);
    throw py::type_error(std::string("Object of type ") + Py_TYPE(o)->tp_name + " is not JSON serializable");
}

[[noreturn]] void too_deep(int enclosing) {
    throw py::value_error("value nested deeper than " + std::to_string(model::kMaxJsonDepth - enclosing) +
                          " levels, the most its place in a stored file allows");
}
}  // namespace

model::Json to_json(py::handle v, int enclosing) {
    try {
        return to_json_at(v, enclosing);
    } catch (const TooDeep&) {
        too_deep(enclosing);
    }
}

void check_nesting(const model::Json& value, int enclosing) {
    // Each container with the depth at which it stands in the file.
    std::vector<std::pair<const model::Json*, int>> todo{{&value, enclosing + 1}};
    while (!todo.empty()) {
        const auto [j, depth] = todo.back();
        todo.pop_back();
        if (!j->is_structured()) continue;
        if (depth > model::kMaxJsonDepth) too_deep(enclosing);
        for (const auto& item : *j) todo.emplace_back(&item, depth + 1);
    }
}

namespace {
py::object from_json_at(const model::Json& j) {
    switch (j.type()) {
        case model::Json::value_t::null: return py::none();
        case model::Json::value_t::boolean: return py::bool_(j.get<bool>());
        case model::Json::value_t::number_integer: return py::int_(j.get<std::int64_t>());
        case model::Json::value_t::number_unsigned: return py::int_(j.get<std::uint64_t>());
        case model::Json::value_t::number_float: return py::float_(j.get<double>());
        case model::Json::value_t::string: return json_str(j.get_ref<const std::string&>());
        case model::Json::value_t::array: {
            py::list out;
            for (const auto& x : j) out.append(from_json_at(x));
            return out;
        }
        case model::Json::value_t::object: {
            py::dict out;
            for (auto it = j.begin(); it != j.end(); ++it) out[json_str(it.key())] = from_json_at(it.value());
            return out;
        }
        case model::Json::value_t::binary:
            if (model::is_big_int(j)) {
                const std::string digits(model::big_int_digits(j));
                auto out = py::reinterpret_steal<py::object>(PyLong_FromString(digits.c_str(), nullptr, 10));
                if (!out) throw py::error_already_set();
                return out;
            }
            return py::none();
        default: return py::none();
    }
}
}  // namespace

// The value is often part of the cog's state (a settings field, a quarantine record), read in
// place while Python objects are made from it: no collection may run meanwhile, since its
// finalisers could change the state and free the value under the walk.
py::object from_json(const model::Json& value) {
    NoCollection no_collection;
    return from_json_at(value);
}

}  // namespace qm
