#include "qm_antinuke/interop/json_convert.hpp"

#include <cmath>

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
        return model::big_int(int_text(o));
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o)) return json_text(v);
    const bool is_dict = PyDict_Check(o);
    if ((is_dict || PyList_Check(o) || PyTuple_Check(o)) && depth >= model::kMaxJsonDepth)
        throw py::value_error("value nested deeper than " + std::to_string(model::kMaxJsonDepth) + " levels");
    if (is_dict) {
        // Two keys can give one name (1 and "1"): the first place, the last value.
        model::ObjectBuilder out;
        for (auto item : py::reinterpret_borrow<py::dict>(v)) out.set(key_text(item.first), to_json_at(item.second, depth + 1));
        return std::move(out).finish();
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
        case model::Json::value_t::string: return json_str(j.get_ref<const std::string&>());
        case model::Json::value_t::array: {
            py::list out;
            for (const auto& x : j) out.append(from_json(x));
            return out;
        }
        case model::Json::value_t::object: {
            py::dict out;
            for (auto it = j.begin(); it != j.end(); ++it) out[json_str(it.key())] = from_json(it.value());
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

}  // namespace qm
