#pragma once
// The binder of every view that is a set: an action entry's channel ids
// (state_views_actions.cpp). Each change converts its arguments first (every iterable read
// whole, every item turned into an element; one the set cannot hold refuses the whole change),
// then finds the set and acts (state_views_bind.hpp says why); only a change that adds makes a
// set that is gone. What answers a new set (union, |, copy, ...) is the plain set's own answer
// over a plain copy (finish_view).
#include <algorithm>
#include <vector>

#include "qm_antinuke/core/state_views_base.hpp"

namespace qm::core::views {

// How the elements of a set of one shape are read: elem() for a lookup (nothing for a value
// the set can never hold), elem_for_write() for an element to be added.
template <class C>
struct SetOps;

template <>
struct SetOps<std::set<std::int64_t>> {
    using Elem = std::int64_t;
    // A set given to a lookup is looked up as the frozenset of it, as a set does: no element.
    static std::optional<Elem> elem(py::handle x) { return is_set(x) ? std::nullopt : id_key(x); }
    static Elem elem_for_write(py::handle x) { return id_for_write(x, "an element of this set"); }
    static py::object elem_object(Elem e) { return py::int_(e); }
};

template <class Slot>
struct SetView {
    using V = View<Slot>;
    using Ops = SetOps<typename Slot::Value>;
    using Elem = typename Ops::Elem;

    static std::size_t len(const V& v) { return v.find() ? v.find()->size() : 0; }
    // As a set's iterator, in the set's order: a loop that adds or removes an element fails at
    // its next step.
    struct IterOps {
        using Key = Elem;
        static std::size_t size(const typename Slot::Value& s) { return s.size(); }
        static bool contains(const typename Slot::Value& s, Elem e) { return s.count(e) != 0; }
        static std::vector<Elem> key_list(const typename Slot::Value& s) { return {s.begin(), s.end()}; }
        static py::object key_object(Elem e) { return Ops::elem_object(e); }
    };
    using Iterator = KeyIterator<Slot, IterOps>;
    static Iterator iter(const V& v) { return Iterator::over(v, Keys::set); }
    static bool contains(const V& v, py::handle x) {
        const auto e = Ops::elem(x);
        const auto* s = v.find();
        return e && s && s->count(*e);
    }
    static py::object plain(const V& v) { return plain_copy<py::set>(v); }

    // ---- arguments, converted before the set is found
    // The elements of every iterable, each of which must be one the set can hold.
    static std::vector<Elem> for_write(const py::tuple& others) {
        std::vector<Elem> out;
        for (const py::handle other : others)
            for (const py::handle x : owned_items(other)) out.push_back(Ops::elem_for_write(x));
        return out;
    }
    // The elements of one iterable that the set could hold (the others it never holds).
    static std::set<Elem> lookups(py::handle other) {
        std::set<Elem> out;
        for (const py::handle x : owned_items(other))
            if (const auto e = Ops::elem(x)) out.insert(*e);
        return out;
    }

    // ---- changes
    static void add(const V& v, py::handle x) {
        const Elem e = Ops::elem_for_write(x);
        v.make().insert(e);
    }
    static void discard(const V& v, py::handle x) {
        const auto e = Ops::elem(x);
        if (auto* s = v.find(); s && e) s->erase(*e);
    }
    static void clear(const V& v) {
        if (auto* s = v.find()) s->clear();
    }
    static py::object pop(const V& v) {
        auto* s = v.find();
        if (!s || s->empty()) throw py::key_error("pop from an empty set");
        const Elem e = *s->begin();
        s->erase(s->begin());
        return Ops::elem_object(e);
    }
    static void update(const V& v, const py::tuple& others) {
        const std::vector<Elem> added = for_write(others);
        if (added.empty()) return;
        v.make().insert(added.begin(), added.end());
    }
    static void intersection_update(const V& v, const py::tuple& others) {
        std::vector<std::set<Elem>> kept;
        for (const py::handle other : others) kept.push_back(lookups(other));
        auto* s = v.find();
        if (!s) return;
        std::erase_if(*s, [&](const Elem& e) {
            return std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return !k.count(e); });
        });
    }
    static void difference_update(const V& v, const py::tuple& others) {
        std::vector<std::set<Elem>> gone;
        for (const py::handle other : others) gone.push_back(lookups(other));
        auto* s = v.find();
        if (!s) return;
        for (const auto& g : gone)
            for (const auto& e : g) s->erase(e);
    }
    // Every element of `other` goes in or out, so each must be one the set can hold.
    static void symmetric_difference_update(const V& v, py::handle other) {
        const std::vector<Elem> given = for_write(py::make_tuple(other));
        const std::set<Elem> toggled(given.begin(), given.end());
        auto* s = v.find();
        if (!s && toggled.empty()) return;
        auto& target = s ? *s : v.make();
        for (const auto& e : toggled)
            if (!target.erase(e)) target.insert(e);
    }

    // The in-place operators take sets (a set view among them), as a set's do; anything else is
    // left to the plain set, which refuses it with its own error or lets the operand answer.
    template <void (*Change)(const V&, const py::tuple&)>
    static py::object in_place(py::object self, py::handle other, Operator op) {
        if (!is_any_set(other) && view_shape(other) != Shape::set) return on_plain(self, other, op, true);
        Change(self.cast<const V&>(), py::make_tuple(other));
        return self;
    }
    static void toggle(const V& v, const py::tuple& others) { symmetric_difference_update(v, others[0]); }

    static constexpr Shape shape = Shape::set;
    static void bind_more(py::module_& m, py::class_<V>& cls) {
        const auto many = [](void (*change)(const V&, const py::tuple&)) {
            return [change](const V& v, py::args others) { change(v, others); };
        };
        bind_iterator<Iterator>(m, cls);
        cls.def("add", &add)
            .def("discard", &discard)
            .def("clear", &clear)
            .def("pop", &pop)
            .def("update", many(&update))
            .def("intersection_update", many(&intersection_update))
            .def("difference_update", many(&difference_update))
            .def("symmetric_difference_update", &symmetric_difference_update)
            .def("__ior__", [](py::object self, py::handle o) { return in_place<&update>(self, o, Operator::or_); })
            .def("__iand__", [](py::object self, py::handle o) { return in_place<&intersection_update>(self, o, Operator::and_); })
            .def("__isub__", [](py::object self, py::handle o) { return in_place<&difference_update>(self, o, Operator::subtract); })
            .def("__ixor__", [](py::object self, py::handle o) { return in_place<&toggle>(self, o, Operator::xor_); });
    }
};

template <class Slot>
void bind_set(py::module_& m, const char* name) {
    bind_view<SetView<Slot>>(m, name);
}

}  // namespace qm::core::views
