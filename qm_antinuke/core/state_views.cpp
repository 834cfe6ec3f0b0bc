// Live Python views of the cog's maps: what every view shares (keys, positions, plain copies,
// the collections.abc completion), the settings map, and the views' entry points. The views
// of each store live beside this file: state_views_actions.cpp, state_views_contents.cpp,
// state_views_quarantine.cpp; state_views_bind.hpp says how they are made.
#include <algorithm>
#include <unordered_set>

#include "qm_antinuke/core/state_views_bind.hpp"
#include "qm_antinuke/interop/objects.hpp"

namespace qm::core {

namespace views {

void key_error(py::handle key) { raise_key_error(key); }

std::optional<std::int64_t> id_key(py::handle key) { return int64_if_fits(key); }

std::int64_t id_for_write(py::handle key) {
    if (auto id = id_key(key)) return *id;
    throw py::type_error("keys of this map are integer ids");
}

std::optional<std::string> text_key(py::handle key) {
    if (!is_str(key)) return std::nullopt;
    return json_text(key);
}

std::string text_for_write(py::handle key, const char* error) {
    if (auto k = text_key(key)) return *k;
    throw py::type_error(error);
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

std::unordered_set<PyObject*>& view_types() {
    static auto* types = new std::unordered_set<PyObject*>();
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

// The collections.abc mixins (get, items, update, remove, index, ...) complete each view from
// its own methods; registering the view makes isinstance() and == with plain dicts, lists and
// sets work as for those.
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

}  // namespace

bool is_view(py::handle value) { return view_types().count(type_of(value).ptr()) != 0; }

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

void finish_view(py::handle cls, Shape shape) {
    view_types().insert(cls.ptr());
    switch (shape) {
        case Shape::mapping:
            complete(cls, "MutableMapping",
                     {"get", "keys", "items", "values", "pop", "popitem", "setdefault", "clear", "update", "__eq__", "__ne__"});
            break;
        case Shape::sequence:
            complete(cls, "MutableSequence",
                     {"__contains__", "__reversed__", "index", "count", "pop", "remove", "reverse", "__iadd__", "extend"});
            break;
        case Shape::set:
            complete(cls, "MutableSet",
                     {"remove", "pop", "__ior__", "__iand__", "__ixor__", "__isub__", "__le__", "__lt__", "__eq__", "__ne__",
                      "__gt__", "__ge__", "__and__", "__rand__", "__or__", "__ror__", "__sub__", "__rsub__", "__xor__",
                      "__rxor__", "isdisjoint"});
            break;
    }
}

}  // namespace views

namespace {

template <class Slot>
py::object root_view(py::handle holder) {
    return py::cast(views::View<Slot>{py::reinterpret_borrow<py::object>(holder), Slot{&holder.cast<CogState&>()}});
}

}  // namespace

py::object actions_view(py::handle holder) { return root_view<views::ActionsSlot>(holder); }
py::object contents_view(py::handle holder) { return root_view<views::ContentsSlot>(holder); }
py::object quarantine_view(py::handle holder) { return root_view<views::QuarantineSlot>(holder); }
py::object configs_view(py::handle holder) { return root_view<views::ConfigsSlot>(holder); }

py::object plain_data(py::handle value) { return views::plain_data(value); }

void bind_state_views(py::module_& m) {
    views::bind_map<views::ConfigsSlot>(m, "_GuildConfigsView");
    views::bind_action_views(m);
    views::bind_content_views(m);
    views::bind_quarantine_views(m);
}

}  // namespace qm::core
