#pragma once
// The binder of every view that is a record of fixed fields (a content record, an entry's
// "bot_status"), each described once by its Record<R> table. Its fields are read and set,
// never added or removed; a value is converted before the record is found (state_views_bind.hpp
// says why).
#include "qm_antinuke/core/state_views_base.hpp"

namespace qm::core::views {

template <class Slot>
struct RecordView {
    using V = View<Slot>;
    using R = typename Slot::Value;

    static std::size_t len(const V& v) { return v.find() ? field_count<R> : 0; }
    static py::iterator iter(const V& v) {
        py::list out;
        if (v.find()) for_fields<R>([&](const auto& field) { out.append(py::str(field.name)); });
        return iter_of(out);
    }
    static bool contains(const V& v, py::handle key) {
        const auto k = text_key(key);
        return k && v.find() && with_field<R>(*k, [](const auto&) {});
    }
    static py::object getitem(const V& v, py::handle key) {
        const auto k = text_key(key);
        py::object out;
        if (const R* r = k ? v.find() : nullptr) with_field<R>(*k, [&](const auto& field) { out = to_py(r->*field.member); });
        if (!out) key_error(key);
        return out;
    }
    static void setitem(const V& v, py::handle key, py::handle value) {
        const auto k = text_key(key).value_or("");
        const bool known = with_field<R>(k, [&](const auto& field) {
            using T = std::remove_cvref_t<decltype(std::declval<R&>().*field.member)>;
            T converted = from_py(value, As<T>{}, field_place<R>(k));
            v.make().*field.member = std::move(converted);
        });
        if (!known) throw py::type_error(std::string(Record<R>::what) + " holds only " + field_list<R>());
    }
    // A field is never removed; a key that names none is missing, as in a dict.
    [[noreturn]] static void delitem(const V& v, py::handle key) {
        if (!contains(v, key)) key_error(key);
        throw py::type_error(std::string("the fields of ") + Record<R>::what + " cannot be removed");
    }
    // What would take a field out is refused while the record is there; a missing key, or a
    // record gone, answers as an empty dict does.
    static py::object pop(const V& v, py::handle key, py::args fallback) {
        if (contains(v, key)) delitem(v, key);
        if (fallback.size() > 0) return fallback[0];
        key_error(key);
    }
    static py::tuple popitem(const V& v) {
        if (v.find()) throw py::type_error(std::string("the fields of ") + Record<R>::what + " cannot be removed");
        throw py::key_error("popitem(): dictionary is empty");
    }
    static void clear(const V& v) {
        if (v.find()) popitem(v);
    }
    static py::object plain(const V& v) { return plain_copy<py::dict>(v); }

    static constexpr Shape shape = Shape::mapping;
    static void bind_more(py::module_&, py::class_<V>& cls) {
        cls.def("pop", &pop).def("popitem", &popitem).def("clear", &clear);
    }
};

template <class Slot>
void bind_record(py::module_& m, const char* name) {
    bind_view<RecordView<Slot>>(m, name);
}

}  // namespace qm::core::views
