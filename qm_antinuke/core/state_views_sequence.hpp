#pragma once
// The binder of every view that is a list: the time lists of an action entry
// (state_views_actions.cpp), an author's content records (state_views_contents.cpp) and a list
// inside a quarantine record (state_views_quarantine.cpp). Each method behaves as the same
// method of a list given the arguments as the view converts them: positions, slice bounds and
// values first, then the list is found and changed (state_views_bind.hpp says why).
#include <algorithm>
#include <vector>

#include "qm_antinuke/core/state_views_base.hpp"

namespace qm::core::views {

// How a list of one shape is read and changed: its element type, size, an element, an item's
// Python face, and edit(), which hands a change the elements as a container it may change in
// place (the list itself where it stores them directly).
template <class C>
struct SeqOps;

template <class C>
struct DirectSeq {
    static std::size_t size(const C& c) { return c.size(); }
    static const auto& at(const C& c, std::size_t i) { return c[i]; }
    template <class Edit>
    static void edit(C& c, Edit change) {
        change(c);
    }
    template <class E>
    static void push_back(C& c, E e) {
        c.push_back(std::move(e));
    }
};

template <class Slot>
struct SequenceView {
    using V = View<Slot>;
    using C = typename Slot::Value;
    using Ops = SeqOps<C>;
    using Elem = typename Ops::Elem;
    static constexpr const char* kAssignOutOfRange = "list assignment index out of range";

    static Py_ssize_t size_of(const C* c) { return c ? static_cast<Py_ssize_t>(Ops::size(*c)) : 0; }
    static Py_ssize_t len(const V& v) { return size_of(v.find()); }

    // The item at i as the list is now, or a null object past its end.
    static py::object item_at(const V& v, Py_ssize_t i) {
        const NoCollection quiet;
        auto* c = v.find();
        return i >= 0 && i < size_of(c) ? Ops::item(v, *c, static_cast<std::size_t>(i)) : py::object();
    }
    // A value converted to an item, as the list's shape names it where it has a name for it;
    // otherwise as the place takes it (a stored JSON list bounds its depth from the file's top).
    static Elem element(const V& v, py::handle x) {
        if constexpr (requires { Ops::element(x); }) return Ops::element(x);
        else return convert_into(v, x, As<Elem>{});
    }
    static std::vector<Elem> convert_all(const V& v, const py::list& given) {
        std::vector<Elem> out;
        out.reserve(given.size());
        for (const py::handle x : given) out.push_back(element(v, x));
        return out;
    }

    static py::object getitem(const V& v, py::handle index) {
        if (is_slice(index)) return get_slice(v, slice_bounds(index));
        const Py_ssize_t i = index_arg(index);
        const NoCollection quiet;
        auto* c = v.find();
        const std::size_t at = position(i, size_of(c), "list index out of range");
        return Ops::item(v, *c, at);
    }
    static py::list get_slice(const V& v, SliceBounds b) {
        const NoCollection quiet;
        const auto* c = v.find();
        py::list out;
        for (Py_ssize_t k = 0, n = b.adjust(size_of(c)); k < n; ++k) out.append(to_py(Ops::at(*c, b.place(k))));
        return out;
    }

    static void setitem(const V& v, py::handle index, py::handle value) {
        if (is_slice(index)) return set_slice(v, slice_bounds(index), value);
        const Py_ssize_t i = index_arg(index);
        Elem e = element(v, value);
        auto* c = v.find();
        const std::size_t at = position(i, size_of(c), kAssignOutOfRange);
        Ops::edit(*c, [&](auto& s) { s[at] = std::move(e); });
    }
    static void set_slice(const V& v, SliceBounds b, py::handle value) {
        if (b.step == 1) {
            std::vector<Elem> items = convert_all(v, owned_items(value, "can only assign an iterable"));
            C& c = v.make();
            const Py_ssize_t n = b.adjust(size_of(&c));
            Ops::edit(c, [&](auto& s) {
                const auto first = s.begin() + b.start;
                s.erase(first, first + n);
                for (std::size_t k = 0; k < items.size(); ++k) s.insert(s.begin() + b.start + static_cast<Py_ssize_t>(k), std::move(items[k]));
            });
            return;
        }
        std::vector<Elem> items = convert_all(v, owned_items(value, "must assign iterable to extended slice"));
        auto* c = v.find();
        const Py_ssize_t n = b.adjust(size_of(c));
        if (static_cast<Py_ssize_t>(items.size()) != n)
            throw py::value_error("attempt to assign sequence of size " + std::to_string(items.size()) +
                                  " to extended slice of size " + std::to_string(n));
        if (n == 0) return;
        Ops::edit(*c, [&](auto& s) {
            for (Py_ssize_t k = 0; k < n; ++k) s[b.place(k)] = std::move(items[static_cast<std::size_t>(k)]);
        });
    }

    static void delitem(const V& v, py::handle index) {
        if (is_slice(index)) return del_slice(v, slice_bounds(index));
        const Py_ssize_t i = index_arg(index);
        auto* c = v.find();
        const std::size_t at = position(i, size_of(c), kAssignOutOfRange);
        Ops::edit(*c, [&](auto& s) { s.erase(s.begin() + static_cast<Py_ssize_t>(at)); });
    }
    static void del_slice(const V& v, SliceBounds b) {
        auto* c = v.find();
        const Py_ssize_t n = b.adjust(size_of(c));
        if (n == 0) return;
        if (b.step < 0) {  // the same places, walked upwards
            b.start += (n - 1) * b.step;
            b.step = -b.step;
        }
        Ops::edit(*c, [&](auto& s) {
            if (b.step == 1) {
                s.erase(s.begin() + b.start, s.begin() + b.start + n);
                return;
            }
            for (Py_ssize_t k = n - 1; k >= 0; --k) s.erase(s.begin() + static_cast<Py_ssize_t>(b.place(k)));
        });
    }

    static void insert(const V& v, py::handle index, py::handle value) {
        const Py_ssize_t i = ssize_arg(index);
        Elem e = element(v, value);
        C& c = v.make();
        const std::size_t at = insert_position(i, size_of(&c));
        if (at == Ops::size(c)) return Ops::push_back(c, std::move(e));
        Ops::edit(c, [&](auto& s) { s.insert(s.begin() + static_cast<Py_ssize_t>(at), std::move(e)); });
    }
    static void append(const V& v, py::handle value) {
        Elem e = element(v, value);
        Ops::push_back(v.make(), std::move(e));
    }
    // All of them read and converted before any is added.
    static void extend(const V& v, py::handle values) {
        std::vector<Elem> items = convert_all(v, owned_items(values));
        if (items.empty()) return;
        C& c = v.make();
        for (auto& x : items) Ops::push_back(c, std::move(x));
    }
    static py::object pop(const V& v, py::handle index) {
        const Py_ssize_t i = ssize_arg(index);
        const NoCollection quiet;
        auto* c = v.find();
        const Py_ssize_t n = size_of(c);
        if (n == 0) throw py::index_error("pop from empty list");
        const std::size_t at = position(i, n, "pop index out of range");
        py::object out = to_py(Ops::at(*c, at));
        Ops::edit(*c, [&](auto& s) { s.erase(s.begin() + static_cast<Py_ssize_t>(at)); });
        return out;
    }
    static void clear(const V& v) {
        if (auto* c = v.find()) Ops::edit(*c, [](auto& s) { s.clear(); });
    }
    static void reverse(const V& v) {
        if (auto* c = v.find())
            Ops::edit(*c, [](auto& s) {
                for (std::size_t i = 0, j = s.size(); i + 1 < j; ++i, --j) std::swap(s[i], s[j - 1]);
            });
    }

    // The searches compare one item at a time, as a list does: each comparison may run Python,
    // so the list is found again for every item and the search ends where the list now ends.
    static bool contains(const V& v, py::handle value) {
        for (Py_ssize_t i = 0; py::object item = item_at(v, i); ++i)
            if (equal(item, value)) return true;
        return false;
    }
    static Py_ssize_t count(const V& v, py::handle value) {
        Py_ssize_t n = 0;
        for (Py_ssize_t i = 0; py::object item = item_at(v, i); ++i) n += equal(item, value);
        return n;
    }
    static Py_ssize_t index(const V& v, py::handle value, py::handle start, py::handle stop) {
        Py_ssize_t lo = slice_bound_arg(start), hi = slice_bound_arg(stop);
        const Py_ssize_t n = len(v);
        if (lo < 0) lo = std::max<Py_ssize_t>(lo + n, 0);
        if (hi < 0) hi = std::max<Py_ssize_t>(hi + n, 0);
        for (Py_ssize_t i = lo; i < hi; ++i) {
            py::object item = item_at(v, i);
            if (!item) break;
            if (equal(item, value)) return i;
        }
        py::list().attr("index")(value);  // raises the running Python's own "not in list" error
        return -1;
    }
    static void remove(const V& v, py::handle value) {
        for (Py_ssize_t i = 0; py::object item = item_at(v, i); ++i) {
            if (!equal(item, value)) continue;
            // As list.remove: the place is taken out if the list still reaches it.
            auto* c = v.find();
            if (i < size_of(c)) Ops::edit(*c, [&](auto& s) { s.erase(s.begin() + i); });
            return;
        }
        py::list().attr("remove")(value);  // raises the running Python's own "not in list" error
    }
    // As a list compares: item by item up to the first that differs (finding the list again
    // after each comparison, which may run Python), then that item with `op`, or the lengths
    // when either list ends first. Another list view is compared as its plain copy; anything
    // but a list is not compared (Python goes on to its reflected comparison).
    static py::object compare(const V& v, py::handle other, int op) {
        const py::object list = is_view(other) ? plain_data(other) : py::reinterpret_borrow<py::object>(other);
        if (!is_list(list)) return not_implemented();
        const auto theirs = py::reinterpret_borrow<py::list>(list);
        const auto their_len = [&] { return static_cast<Py_ssize_t>(theirs.size()); };
        if (len(v) != their_len() && (op == Py_EQ || op == Py_NE)) return py::bool_(op == Py_NE);
        Py_ssize_t i = 0;
        for (; i < their_len(); ++i) {
            py::object mine = item_at(v, i);
            if (!mine) break;
            const py::object their = theirs[static_cast<std::size_t>(i)];
            if (!equal(mine, their)) break;
        }
        const Py_ssize_t n = len(v), m = their_len();
        if (i >= n || i >= m) return rich_compare(py::int_(n), py::int_(m), op);
        if (op == Py_EQ || op == Py_NE) return py::bool_(op == Py_NE);
        const py::object mine = item_at(v, i);
        const py::object their = theirs[static_cast<std::size_t>(i)];
        return rich_compare(mine, their, op);
    }
    // list *= n: the count converted first; a list gone meanwhile stays gone (it repeats as empty).
    static py::object imul(py::object self, py::handle count) {
        if (!has_index(count)) return on_plain(self, count, Operator::multiply, true);
        const Py_ssize_t n = ssize_arg(count);
        const V& v = self.cast<const V&>();
        C* c = v.find();
        const Py_ssize_t size = size_of(c);
        if (size == 0) return self;
        if (n > 1 && size > PY_SSIZE_T_MAX / n) raise_no_memory();
        Ops::edit(*c, [&](auto& s) {
            if (n <= 0) return s.clear();
            const std::vector<Elem> once(s.begin(), s.end());
            for (Py_ssize_t k = 1; k < n; ++k)
                for (const auto& x : once) s.push_back(x);
        });
        return self;
    }

    // As list.sort: the list reads as empty while the keys and comparisons run, so what they do
    // cannot reach the items being sorted; the sorted items are put back, and a change that
    // left something in the list meanwhile is undone and reported. The key sees plain copies.
    static void sort(const V& v, py::object key, bool reversed) {
        py::list plain;
        std::vector<Elem> items;
        {
            const NoCollection quiet;
            C* c = v.find();
            if (!c) return;
            for (std::size_t i = 0, n = Ops::size(*c); i < n; ++i) plain.append(to_py(Ops::at(*c, i)));
            Ops::edit(*c, [&](auto& s) {
                for (auto& x : s) items.push_back(std::move(x));
                s.clear();
            });
        }
        py::list order;
        for (std::size_t i = 0; i < items.size(); ++i) order.append(py::int_(i));
        const py::cpp_function sort_key([plain, key](std::size_t i) -> py::object {
            return key.is_none() ? py::object(plain[i]) : key(plain[i]);
        });
        try {
            order.attr("sort")(py::arg("key") = sort_key, py::arg("reverse") = reversed);
        } catch (...) {
            put_back(v, std::move(items));
            throw;
        }
        std::vector<Elem> sorted;
        sorted.reserve(items.size());
        for (const py::handle i : order) sorted.push_back(std::move(items[i.cast<std::size_t>()]));
        if (put_back(v, std::move(sorted))) throw py::value_error("list modified during sort");
    }
    // Puts items back as the whole list, unless the list is gone meanwhile; whether it held
    // anything by then.
    static bool put_back(const V& v, std::vector<Elem> items) {
        C* c = v.find();
        if (!c) return false;
        const bool changed = Ops::size(*c) != 0;
        Ops::edit(*c, [&](auto& s) {
            s.clear();
            for (auto& x : items) s.push_back(std::move(x));
        });
        return changed;
    }

    static py::object plain(const V& v) { return plain_copy<py::list>(v); }

    // A list's iterator, forwards or backwards: each step takes the item at its place in the
    // list as it is then, and the iteration ends once it runs past either end.
    struct Iterator {
        V view;
        Py_ssize_t next;
        bool backwards;
        bool done = false;
        py::object step() {
            py::object item = done ? py::object() : item_at(view, next);
            if (!item) {
                done = true;
                throw py::stop_iteration();
            }
            next += backwards ? -1 : 1;
            return item;
        }
    };
    static Iterator iter(const V& v) { return {v, 0, false}; }
    static Iterator reversed(const V& v) { return {v, len(v) - 1, true}; }

    static constexpr Shape shape = Shape::sequence;
    static void bind_more(py::module_& m, py::class_<V>& cls) {
        static const std::string iterator_name = std::string(py::str(cls.attr("__name__"))) + "Iterator";
        py::class_<Iterator>(m, iterator_name.c_str(),
                             collected<Iterator, [](const Iterator& it, Visitor& visit) { visit(it.view.holder); }>())
            .def("__iter__", [](py::object self) { return self; })
            .def("__next__", &Iterator::step);
        cls.def("__reversed__", &reversed)
            .def("insert", &insert)
            .def("append", &append)
            .def("extend", &extend)
            .def("pop", &pop, py::arg("index") = -1)
            .def("remove", &remove)
            .def("index", &index, py::arg("value"), py::arg("start") = 0, py::arg("stop") = PY_SSIZE_T_MAX)
            .def("count", &count)
            .def("clear", &clear)
            .def("reverse", &reverse)
            .def("sort", &sort, py::kw_only(), py::arg("key") = py::none(), py::arg("reverse") = false)
            .def("__eq__", [](const V& v, py::handle other) { return compare(v, other, Py_EQ); })
            .def("__ne__", [](const V& v, py::handle other) { return compare(v, other, Py_NE); })
            .def("__lt__", [](const V& v, py::handle other) { return compare(v, other, Py_LT); })
            .def("__le__", [](const V& v, py::handle other) { return compare(v, other, Py_LE); })
            .def("__gt__", [](const V& v, py::handle other) { return compare(v, other, Py_GT); })
            .def("__ge__", [](const V& v, py::handle other) { return compare(v, other, Py_GE); })
            .def("__imul__", &imul);
    }
};

template <class Slot>
void bind_sequence(py::module_& m, const char* name) {
    bind_view<SequenceView<Slot>>(m, name);
}

}  // namespace qm::core::views
