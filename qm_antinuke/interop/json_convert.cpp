#include "qm_antinuke/interop/json_convert.hpp"

#include <cmath>

#include "qm_antinuke/interop/runtime.hpp"

namespace qm {

namespace {
std::string key_text(py::handle key) {
    if (PyUnicode_Check(key.ptr())) return str_of(key);
    if (key.is_none()) return "null";
    if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
    if (PyLong_Check(key.ptr())) return py::str(key).cast<std::string>();
    if (PyFloat_Check(key.ptr())) return model::dump_json(model::Json(key.cast<double>()));
    throw py::type_error("keys must be str, int, float, bool or None, not " +
                         std::string(Py_TYPE(key.ptr())->tp_name));
}

// Nested at most as deep as the parser accepts, so that every walk of the result (and of the
// Python objects later made from it) stays within the same bound; a list that contains
// itself is refused here too.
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
        throw py::value_error("integer does not fit in 64 bits");
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    // A lone surrogate (a Discord name may hold one) has no UTF-8 form; it is replaced so
    // that the value can be written and read back.
    if (PyUnicode_Check(o)) return str_of(v);
    const bool is_dict = PyDict_Check(o);
    if ((is_dict || PyList_Check(o) || PyTuple_Check(o)) && depth >= model::kMaxJsonDepth)
        throw py::value_error("value nested deeper than " + std::to_string(model::kMaxJsonDepth) + " levels");
    if (is_dict) {
        model::Json out = model::Json::object();
        for (auto item : py::reinterpret_borrow<py::dict>(v)) out[key_text(item.first)] = to_json_at(item.second, depth + 1);
        return out;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        model::Json out = model::Json::array();
        for (auto item : v) out.push_back(to_json_at(item, depth + 1));
        return out;
    }
    throw py::type_error(std::string("Object of type ") + Py_TYPE(o)->tp_name + " is not JSON serializable");
}
}  // namespace

model::Json to_json(py::handle v) { return to_json_at(v, 0); }

py::object from_json(const model::Json& j) {
    switch (j.type()) {
        case model::Json::value_t::null: return py::none();
        case model::Json::value_t::boolean: return py::bool_(j.get<bool>());
        case model::Json::value_t::number_integer: return py::int_(j.get<std::int64_t>());
        case model::Json::value_t::number_unsigned: return py::int_(j.get<std::uint64_t>());
        case model::Json::value_t::number_float: return py::float_(j.get<double>());
        case model::Json::value_t::string: return py::str(j.get_ref<const std::string&>());
        case model::Json::value_t::array: {
            py::list out;
            for (const auto& x : j) out.append(from_json(x));
            return out;
        }
        case model::Json::value_t::object: {
            py::dict out;
            for (auto it = j.begin(); it != j.end(); ++it) out[py::str(it.key())] = from_json(it.value());
            return out;
        }
        default: return py::none();
    }
}

}  // namespace qm
