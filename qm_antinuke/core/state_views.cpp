// Live Python views of the cog's maps: what every view shares (keys, positions, plain copies,
// the collections.abc completion), the settings map, and the views' entry points. The views
// of each store live beside this file: state_views_actions.cpp, state_views_contents.cpp,
// state_views_quarantine.cpp; state_views_bind.hpp says how they are made.
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "qm_antinuke/core/state_views_bind.hpp"
#include "qm_antinuke/interop/objects.hpp"

namespace qm::core {

namespace views {

void key_error(py::handle key) { raise_key_error(key); }

namespace {

// hash(key), raising the TypeError of an unhashable key.
Py_hash_t hash_of(py::handle key) {
    const Py_hash_t h = PyObject_Hash(key.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

// A whole float within 64 bits, as the int it equals.
std::optional<std::int64_t> whole(double d) {
    constexpr double limit = 9223372036854775808.0;  // 2**63
    if (!(d >= -limit && d < limit) || d != std::trunc(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// The int a key that is no int equals, found as a dict finds it: the key hashes as that int and
// compares equal to it. Only a number can: anything without __int__ or __index__ equals none.
std::optional<std::int64_t> equal_id(py::handle key) {
    const Py_hash_t h = hash_of(key);
    if (PyFloat_CheckExact(key.ptr())) return whole(PyFloat_AS_DOUBLE(key.ptr()));
    if (PyComplex_CheckExact(key.ptr())) {
        const Py_complex c = PyComplex_AsCComplex(key.ptr());
        return c.imag == 0.0 ? whole(c.real) : std::nullopt;
    }
    const PyNumberMethods* nb = Py_TYPE(key.ptr())->tp_as_number;
    if (!nb || (!nb->nb_int && !nb->nb_index)) return std::nullopt;
    auto as_int = py::reinterpret_steal<py::object>(PyNumber_Long(key.ptr()));
    if (!as_int) {  // int(key) fails for a number no int equals (nan, inf): a dict never asks it
        PyErr_Clear();
        return std::nullopt;
    }
    const auto id = int64_if_fits(as_int);
    if (!id || hash_of(as_int) != h) return std::nullopt;
    // The stored int compares with the key, as in a dict's lookup.
    const int equal = PyObject_RichCompareBool(as_int.ptr(), key.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal ? id : std::nullopt;
}

}  // namespace

// An int by its value first: the path every id discord.py hands out takes.
std::optional<std::int64_t> id_key(py::handle key) {
    if (is_int(key)) return int64_if_fits(key);
    return equal_id(key);
}

std::int64_t id_for_write(py::handle key, std::string_view what) {
    if (auto id = int64_if_fits(key)) return *id;
    if (!is_int(key)) {
        hash_of(key);  // an unhashable key is refused as a dict refuses it
        refuse(what, "an integer id", key);
    }
    throw py::value_error(std::string(what) + " must be an integer id within 64 bits");
}

std::optional<std::string> text_key(py::handle key) {
    if (is_str(key)) return json_text(key);
    hash_of(key);
    return std::nullopt;
}

std::string text_for_write(py::handle key, const char* error) {
    if (!is_str(key)) {
        hash_of(key);
        throw py::type_error(error);
    }
    return json_text(key);
}

void changed_during_iteration(Keys keys, bool size) {
    PyErr_SetString(PyExc_RuntimeError, keys == Keys::set ? "Set changed size during iteration"
                                        : size            ? "dictionary changed size during iteration"
                                                          : "dictionary keys changed during iteration");
    throw py::error_already_set();
}

Py_ssize_t index_arg(py::handle index) { return list_index(index); }

std::size_t position(Py_ssize_t index, Py_ssize_t n, const char* error) {
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw py::index_error(error);
    return static_cast<std::size_t>(index);
}

std::size_t insert_position(Py_ssize_t index, Py_ssize_t n) {
    if (index < 0) index += n;
    return static_cast<std::size_t>(std::clamp<Py_ssize_t>(index, 0, n));
}

py::iterator iter_of(py::list items) { return py::iter(items); }

namespace {

std::unordered_map<PyObject*, Shape>& view_types() {
    static auto* types = new std::unordered_map<PyObject*, Shape>();
    return *types;
}

// Whether a view can be reached from `value` through dicts, lists and tuples. A walk with a
// stack of its own and a mark on every container, so deep or cyclic data costs one visit each.
bool reaches_view(py::handle value) {
    std::vector<py::handle> todo{value};
    std::unordered_set<PyObject*> seen;
    while (!todo.empty()) {
        const py::handle h = todo.back();
        todo.pop_back();
        if (is_view(h)) return true;
        const bool dict = is_dict(h);
        if (!dict && !is_list(h) && !is_tuple(h)) continue;
        if (!seen.insert(h.ptr()).second) continue;
        // Reading items runs no Python code, so the handles stay valid while the walk lasts.
        if (dict) {
            for (auto item : py::reinterpret_borrow<py::dict>(h)) todo.push_back(item.second);
        } else {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(h.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) todo.push_back(PySequence_Fast_GET_ITEM(h.ptr(), i));
        }
    }
    return false;
}

// The collections.abc mixins (get, update, remove, index, ...) complete each view from its own
// methods; registering the view makes isinstance() and == with plain dicts, lists and sets work
// as for those.
void complete(py::handle cls, const char* abc, std::initializer_list<const char*> mixins) {
    py::object base = py::module_::import("collections.abc").attr(abc);
    const py::object own = cls.attr("__dict__");
    for (const char* name : mixins) {
        // What the view defines itself stays; what it would only inherit from object (or find
        // on its metaclass, as type's | for unions) is replaced.
        if (!own.contains(name) && py::hasattr(base, name)) cls.attr(name) = base.attr(name);
    }
    base.attr("register")(cls);
    cls.attr("__hash__") = py::none();
}

// Binds `name` on a class as a method over the view object itself.
template <class F>
void def_method(py::handle cls, const char* name, F f) {
    cls.attr(name) = py::cpp_function(std::move(f), py::name(name), py::is_method(cls));
}

py::object operand(py::handle h) { return is_view(h) ? plain_data(h) : py::reinterpret_borrow<py::object>(h); }

py::object apply(Operator op, py::object a, const py::object& b, bool in_place) {
    switch (op) {
        case Operator::add: return in_place ? (a += b) : py::object(a + b);
        case Operator::multiply: return in_place ? (a *= b) : py::object(a * b);
        case Operator::or_: return in_place ? (a |= b) : py::object(a | b);
        case Operator::and_: return in_place ? (a &= b) : py::object(a & b);
        case Operator::subtract: return in_place ? (a -= b) : py::object(a - b);
        case Operator::xor_: return in_place ? (a ^= b) : py::object(a ^ b);
    }
    throw std::logic_error("unknown operator");
}

struct Binary {
    const char* name;
    Operator op;
    bool reflected;
};
void def_on_plain(py::handle cls, std::initializer_list<Binary> ops) {
    for (const Binary b : ops)
        def_method(cls, b.name, [b](py::object self, py::object other) { return on_plain(self, other, b.op, false, b.reflected); });
}
// A set's order comparisons: the plain set's own over the plain copies, which answers
// NotImplemented for anything but a set, so Python goes on to the operand's reflected one.
void def_set_comparisons(py::handle cls) {
    for (const char* name : {"__lt__", "__le__", "__gt__", "__ge__"}) {
        def_method(cls, name, [name](py::object self, py::object other) {
            const py::object theirs = operand(other);
            return plain_data(self).attr(name)(theirs);
        });
    }
}

// A list times a count: the count converted first (its __index__ may change the store), then the
// copy repeated; anything else as the plain list takes it.
void def_repeat(py::handle cls, const char* name, bool reflected) {
    def_method(cls, name, [reflected](py::object self, py::object count) {
        if (!has_index(count)) return on_plain(self, count, Operator::multiply, false, reflected);
        const Py_ssize_t n = ssize_arg(count);
        return repeat(plain_data(self), n);
    });
}

// An argument of a set's query as the plain set's method reads it, read whole now: a set or
// dict as it is, a view as its plain copy, any other iterable as a list of its items.
py::object query_argument(py::handle other) {
    if (is_any_set(other) || is_exact_dict(other)) return py::reinterpret_borrow<py::object>(other);
    return is_view(other) ? plain_data(other) : py::object(owned_items(other));
}
// A set's methods that answer a new set or a truth: the plain set's own over a plain copy.
void def_set_queries(py::handle cls) {
    for (const char* name : {"union", "intersection", "difference", "symmetric_difference", "issubset", "issuperset",
                             "isdisjoint"}) {
        def_method(cls, name, [name](py::object self, py::args others) {
            py::list args;
            for (const py::handle other : others) args.append(query_argument(other));
            return plain_data(self).attr(name)(*args);
        });
    }
}

// A record's fields, backwards (they never change).
py::iterator reversed_items(py::object self) {
    py::list items = owned_items(self);
    items.attr("reverse")();
    return py::iter(items);
}

// dict's keys(), values() and items() views, which also run backwards as a dict's do: over the
// map's own reversed() (which fails once the loop adds or removes a key), reading each value
// as its key comes.
enum class DictView { keys, values, items };
struct ReversedDictView {
    py::object mapping;
    py::object keys;
    DictView what;
    py::object step() {
        auto key = py::reinterpret_steal<py::object>(PyIter_Next(keys.ptr()));
        if (!key) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::stop_iteration();
        }
        if (what == DictView::keys) return key;
        py::object value = mapping[key];
        return what == DictView::values ? value : py::object(py::make_tuple(key, value));
    }
};

py::object reversible_view(const char* abc, DictView what) {
    const py::object base = py::module_::import("collections.abc").attr(abc);
    py::object cls = type_of(base)(abc, py::make_tuple(base), py::dict());  // made by the ABC's own metaclass
    cls.attr("__module__") = py::str("qm_antinuke.antinuke");
    def_method(cls, "__reversed__", [what](py::object self) {
        py::object mapping = self.attr("_mapping");
        py::object keys = py::module_::import("builtins").attr("reversed")(mapping);
        return py::cast(ReversedDictView{std::move(mapping), std::move(keys), what});
    });
    return cls;
}
void def_dict_views(py::handle cls) {
    static const auto* views = new std::array<std::pair<const char*, py::object>, 3>{
        {{"keys", reversible_view("KeysView", DictView::keys)},
         {"values", reversible_view("ValuesView", DictView::values)},
         {"items", reversible_view("ItemsView", DictView::items)}}};
    for (const auto& [method, view] : *views) def_method(cls, method, [view = &view](py::object self) { return (*view)(self); });
}

}  // namespace

bool is_view(py::handle value) { return view_types().count(type_of(value).ptr()) != 0; }

std::optional<Shape> view_shape(py::handle value) {
    const auto it = view_types().find(type_of(value).ptr());
    return it == view_types().end() ? std::nullopt : std::optional<Shape>(it->second);
}

// A view itself is copied from the store; data that reaches one is deep-copied, which turns
// every view inside it into plain data (their __deepcopy__) and keeps the rest of its shape,
// shared parts and cycles included. Data that reaches none is handed back as it is.
py::object plain_data(py::handle value) {
    if (is_view(value)) return value.attr("__copy__")();
    if (!reaches_view(value)) return py::reinterpret_borrow<py::object>(value);
    return deep_copy(value, py::dict());
}

py::object deep_copy(py::handle value, py::handle memo) {
    static auto* deepcopy = new py::object(py::module_::import("copy").attr("deepcopy"));
    return (*deepcopy)(value, memo);
}

py::object on_plain(py::handle self, py::handle other, Operator op, bool in_place, bool reflected) {
    const py::object theirs = operand(other);
    const py::object mine = plain_data(self);
    return reflected ? apply(op, theirs, mine, in_place) : apply(op, mine, theirs, in_place);
}

void finish_view(py::handle cls, Shape shape) {
    view_types().emplace(cls.ptr(), shape);
    cls.attr("__class_getitem__") = classmethod(py::module_::import("types").attr("GenericAlias"));
    switch (shape) {
        case Shape::mapping:
            // A dict has no order comparisons: those a view inherits answer NotImplemented as well.
            def_on_plain(cls, {{"__or__", Operator::or_, false}, {"__ror__", Operator::or_, true}});
            def_method(cls, "__ior__", [](py::object self, py::object other) {
                self.attr("update")(other);
                return self;
            });
            if (!cls.attr("__dict__").contains("__reversed__")) def_method(cls, "__reversed__", reversed_items);
            def_dict_views(cls);
            cls.attr("fromkeys") = py::module_::import("builtins").attr("dict").attr("fromkeys");
            complete(cls, "MutableMapping", {"get", "pop", "popitem", "setdefault", "clear", "update", "__eq__", "__ne__"});
            break;
        case Shape::sequence:
            def_on_plain(cls, {{"__add__", Operator::add, false}, {"__radd__", Operator::add, true}});
            def_repeat(cls, "__mul__", false);
            def_repeat(cls, "__rmul__", true);
            complete(cls, "MutableSequence",
                     {"__contains__", "__reversed__", "index", "count", "pop", "remove", "reverse", "__iadd__", "extend"});
            break;
        case Shape::set:
            def_on_plain(cls, {{"__or__", Operator::or_, false},
                               {"__ror__", Operator::or_, true},
                               {"__and__", Operator::and_, false},
                               {"__rand__", Operator::and_, true},
                               {"__sub__", Operator::subtract, false},
                               {"__rsub__", Operator::subtract, true},
                               {"__xor__", Operator::xor_, false},
                               {"__rxor__", Operator::xor_, true}});
            def_set_comparisons(cls);
            def_set_queries(cls);
            complete(cls, "MutableSet", {"remove", "__eq__", "__ne__"});
            break;
    }
}

}  // namespace views

namespace {

template <class Slot>
py::object root_view(py::handle holder) {
    return py::cast(views::View<Slot>{py::reinterpret_borrow<py::object>(holder), Slot{&state_in(holder)}});
}

}  // namespace

py::object actions_view(py::handle holder) { return root_view<views::ActionsSlot>(holder); }
py::object contents_view(py::handle holder) { return root_view<views::ContentsSlot>(holder); }
py::object quarantine_view(py::handle holder) { return root_view<views::QuarantineSlot>(holder); }
py::object configs_view(py::handle holder) { return root_view<views::ConfigsSlot>(holder); }

py::object plain_data(py::handle value) { return views::plain_data(value); }

void bind_state_views(py::module_& m) {
    // It holds the mapping and that mapping's reversed iterator, which hold the state's owner.
    py::class_<views::ReversedDictView>(m, "_ReversedDictViewIterator",
                                        collected<views::ReversedDictView, [](const views::ReversedDictView& it, Visitor& visit) {
                                            visit(it.mapping);
                                            visit(it.keys);
                                        }>())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &views::ReversedDictView::step);
    views::bind_map<views::ConfigsSlot>(m, "_GuildConfigsView");
    views::bind_action_views(m);
    views::bind_content_views(m);
    views::bind_quarantine_views(m);
}

}  // namespace qm::core
