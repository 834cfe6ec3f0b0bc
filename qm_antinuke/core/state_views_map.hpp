#pragma once
// The binder of every view that is a map: the id maps of the four stores, an action entry
// (state_views_actions.cpp) and an object inside a quarantine record
// (state_views_quarantine.cpp). Each method converts its key and value first, then finds the
// map and acts (state_views_bind.hpp says why).
#include "qm_antinuke/core/state_views_base.hpp"

namespace qm::core::views {

// How a map of one shape is read and changed. child() gives the item's Python face and plain()
// a plain copy of it (both null objects when the key is not there); set() converts the value
// before it makes the map.
template <class C>
struct MapOps;

// Keys of a map named by text: a str, lone surrogates kept (json_text, json_str).
template <const char* WrongKey>
struct TextKeys {
    using Key = std::string;
    static std::optional<Key> key(py::handle k) { return text_key(k); }
    static Key key_for_write(py::handle k) { return text_for_write(k, WrongKey); }
    static py::object key_object(const Key& k) { return json_str(k); }
};
inline constexpr char kEntryKeysAreTexts[] = "keys of an action entry are texts";

template <class V>
struct MapOps<model::IdMap<V>> {
    using C = model::IdMap<V>;
    using Key = std::int64_t;
    static std::optional<Key> key(py::handle k) { return id_key(k); }
    static Key key_for_write(py::handle k) { return id_for_write(k); }
    static py::object key_object(Key k) { return py::int_(k); }
    static std::size_t size(const C& c) { return c.size(); }
    static py::list keys(const C& c) {
        py::list out;
        for (const auto& entry : c) out.append(py::int_(entry.first));
        return out;
    }
    static std::vector<Key> key_list(const C& c) { return c.ids(); }
    static bool contains(const C& c, Key k) { return c.contains(k); }
    template <class Slot>
    static py::object child(const View<Slot>& v, C& c, Key k) {
        auto* value = c.find(k);
        return value ? wrap(v.to(IdSlot<Slot>{v.slot, {k}}), *value) : py::object();
    }
    static py::object plain(const C& c, Key k) {
        const auto* value = c.find(k);
        return value ? py::object(to_py(*value)) : py::object();
    }
    template <class Slot>
    static void set(const View<Slot>& v, Key k, py::handle value) {
        auto converted = convert_into(v, value, As<V>{});
        v.make()[k] = std::move(converted);
    }
    static bool erase(C& c, Key k) { return c.erase(k); }
    static void clear(C& c) { c.clear(); }
    static Key last(const C& c) { return std::prev(c.end())->first; }
};

template <class Slot>
struct MapView {
    using V = View<Slot>;
    using Ops = MapOps<typename Slot::Value>;
    using Key = typename Ops::Key;

    static std::size_t len(const V& v) {
        const auto* c = v.find();
        return c ? Ops::size(*c) : 0;
    }
    // As a dict's iterator: a loop that adds or removes a key fails at its next step.
    using Iterator = KeyIterator<Slot, Ops>;
    static Iterator iter(const V& v) { return Iterator::over(v, Keys::map); }
    static Iterator reversed(const V& v) { return Iterator::over(v, Keys::map, true); }
    static bool contains(const V& v, py::handle key) {
        const auto k = Ops::key(key);
        const auto* c = v.find();
        return k && c && Ops::contains(*c, *k);
    }
    static py::object getitem(const V& v, py::handle key) {
        const auto k = Ops::key(key);
        py::object item;
        if (k) {
            const NoCollection quiet;
            if (auto* c = v.find()) item = Ops::child(v, *c, *k);
        }
        if (!item) key_error(key);
        return item;
    }
    static void setitem(const V& v, py::handle key, py::handle value) { Ops::set(v, Ops::key_for_write(key), value); }
    static void delitem(const V& v, py::handle key) {
        const auto k = Ops::key(key);
        auto* c = v.find();
        if (!k || !c || !Ops::erase(*c, *k)) key_error(key);
    }
    static void clear(const V& v) {
        if (auto* c = v.find()) Ops::clear(*c);
    }
    // A plain copy of the item, taken out of the map: it outlives the entry.
    static py::object pop(const V& v, py::handle key, py::args fallback) {
        // An empty dict answers pop() before it hashes the key.
        const bool empty = len(v) == 0;
        const auto k = empty ? std::nullopt : Ops::key(key);
        py::object out;
        if (k) {
            const NoCollection quiet;
            if (auto* c = v.find(); c && (out = Ops::plain(*c, *k))) Ops::erase(*c, *k);
        }
        if (out) return out;
        if (fallback.size() > 0) return fallback[0];
        key_error(key);
    }
    static py::tuple popitem(const V& v) {
        const NoCollection quiet;
        auto* c = v.find();
        if (!c || Ops::size(*c) == 0) throw py::key_error("popitem(): dictionary is empty");
        const Key k = Ops::last(*c);
        py::tuple out = py::make_tuple(Ops::key_object(k), Ops::plain(*c, k));
        Ops::erase(*c, k);
        return out;
    }
    static py::object setdefault(const V& v, py::handle key, py::handle fallback) {
        const Key k = Ops::key_for_write(key);
        {
            const NoCollection quiet;
            if (auto* c = v.find())
                if (py::object item = Ops::child(v, *c, k)) return item;
        }
        Ops::set(v, k, fallback);  // converts, then makes the map
        const NoCollection quiet;
        auto* c = v.find();
        py::object item = c ? Ops::child(v, *c, k) : py::object();
        if (!item) key_error(key);
        return item;
    }
    static py::object plain(const V& v) { return plain_copy<py::dict>(v); }

    static constexpr Shape shape = Shape::mapping;
    static void bind_more(py::module_& m, py::class_<V>& cls) {
        bind_iterator<Iterator>(m, cls);
        cls.def("__reversed__", &reversed)
            .def("clear", &clear)
            .def("pop", &pop)
            .def("popitem", &popitem)
            .def("setdefault", &setdefault, py::arg("key"), py::arg("default") = py::none());
    }
};

template <class Slot>
void bind_map(py::module_& m, const char* name) {
    bind_view<MapView<Slot>>(m, name);
}

}  // namespace qm::core::views
