#pragma once
// What the live views of the cog's state are made of (state_views*.cpp).
//
// A view holds the state's owner and a slot: the ids, keys and positions of one path into the
// store. The slot finds its place again at every access (hash lookups, so a read costs the
// same whatever the store holds) and makes it for a write. Holding no pointer into the store,
// a view stays safe while the store changes under it: entries removed meanwhile read as
// missing, and a write through a view whose entry went creates it again, as a write through a
// stale dict would not.
//
// Each shape of stored value is bound once, generically, as pybind11's stl_bind.h binds a
// container protocol: bind_map (the id maps, an action entry, an object inside a quarantine
// record), bind_sequence (time lists, an author's content records, a list inside a quarantine
// record) and bind_record (records of fixed fields, each described once by its Record<R>
// table). Every view copies, deep-copies and pickles as the plain dict, list or set it stands
// for.
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qm_antinuke/core/state_views.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/json_convert.hpp"

namespace qm::core::views {

// ---- keys and positions (state_views.cpp) ----------------------------------------------------

[[noreturn]] void key_error(py::handle key);
// An integer id, or nothing for any other key (which a map of ids never holds).
std::optional<std::int64_t> id_key(py::handle key);
std::int64_t id_for_write(py::handle key);  // TypeError for any other key
// A str as stored text (a lone surrogate kept, see json_text), or nothing for any other key.
std::optional<std::string> text_key(py::handle key);
std::string text_for_write(py::handle key, const char* error);  // TypeError(error) for any other key

// An index as a list takes it: an int or an object with __index__.
Py_ssize_t index_arg(py::handle index);
// The place an index names in a list of n items, a negative one counted from the end;
// IndexError(error) outside the list.
std::size_t position(Py_ssize_t index, Py_ssize_t n, const char* error);
// Where list.insert(index, x) puts x in a list of n items.
std::size_t insert_position(Py_ssize_t index, Py_ssize_t n);

py::iterator iter_of(py::list items);

// ---- slots ----------------------------------------------------------------------------------
// A slot names one place in the store. find() gives the value there, or nullptr when it is
// gone; make() gives it, creating what is missing on the way.

template <auto Member>
struct StateSlot {
    using Value = std::remove_reference_t<decltype(std::declval<CogState&>().*Member)>;
    Value* find(CogState& st) const { return &(st.*Member); }
    Value& make(CogState& st) const { return st.*Member; }
};

// One step further down from a parent slot. A step finds its value inside the parent's value
// and makes it there where it can; a step that cannot (a content record, found by its
// position) turns a write through a stale view into an IndexError.
template <class Parent, class Step>
struct StepSlot {
    using Value = typename Step::Value;
    Parent parent;
    Step step;
    Value* find(CogState& st) const {
        auto* p = parent.find(st);
        return p ? step.find(*p) : nullptr;
    }
    Value& make(CogState& st) const {
        if constexpr (requires(const Step& s, typename Parent::Value& p) { s.make(p); }) {
            return step.make(parent.make(st));
        } else {
            if (auto* v = find(st)) return *v;
            throw py::index_error(Step::gone);
        }
    }
};

// An id in an id map: a guild, then a member or author.
template <class Map>
struct IdStep {
    using Value = typename Map::mapped_type;
    std::int64_t id;
    Value* find(Map& map) const { return map.find(id); }
    Value& make(Map& map) const { return map[id]; }
};
template <class Parent>
using IdSlot = StepSlot<Parent, IdStep<typename Parent::Value>>;

using ActionsSlot = StateSlot<&CogState::recent_actions>;
using ContentsSlot = StateSlot<&CogState::recent_message_contents>;
using QuarantineSlot = StateSlot<&CogState::quarantined_users>;
using ConfigsSlot = StateSlot<&CogState::guild_configs>;
using QuarantineRecordSlot = IdSlot<IdSlot<QuarantineSlot>>;

// A place inside one quarantine record: member names and list positions from the record down.
using JsonStep = std::variant<std::string, std::size_t>;
struct JsonPath {
    QuarantineRecordSlot record;
    std::vector<JsonStep> steps;
    model::Json* find(CogState& st) const;  // whatever value is there (state_views_quarantine.cpp)
    JsonPath operator/(JsonStep step) const {
        JsonPath out = *this;
        out.steps.push_back(std::move(step));
        return out;
    }
};
// The object or array a path names, made again where a write finds it gone (state_views_quarantine.cpp).
model::Json& make_json(CogState& st, const JsonPath& path, bool array);
// The object (or the array) a path names: found only while the value there has that shape.
template <bool Array>
struct JsonSlot {
    using Value = model::Json;
    JsonPath path;
    Value* find(CogState& st) const {
        Value* j = path.find(st);
        return (j && (Array ? j->is_array() : j->is_object())) ? j : nullptr;
    }
    Value& make(CogState& st) const { return make_json(st, path, Array); }
};

template <class Slot>
struct View {
    py::object holder;  // owns the CogState
    CogState* st;
    Slot slot;
    typename Slot::Value* find() const { return slot.find(*st); }
    typename Slot::Value& make() const { return slot.make(*st); }
    template <class Child>
    View<Child> to(Child child) const {
        return {holder, st, std::move(child)};
    }
};

// ---- records --------------------------------------------------------------------------------

template <class R, class T>
struct Field {
    const char* name;
    T R::*member;
    bool required = false;  // read from a mapping without a default
};

// One table per record: its name in error texts and its fields in their order.
template <class R>
struct Record;

template <>
struct Record<model::ContentRecord> {
    using R = model::ContentRecord;
    static constexpr const char* what = "a content record";
    static constexpr std::tuple fields{
        Field<R, std::string>{"content", &R::content},       Field<R, double>{"timestamp", &R::timestamp, true},
        Field<R, std::int64_t>{"channel_id", &R::channel_id}, Field<R, bool>{"is_reply", &R::is_reply},
        Field<R, bool>{"is_bot", &R::is_bot},                 Field<R, bool>{"is_webhook", &R::is_webhook},
    };
};

template <>
struct Record<model::BotStatus> {
    using R = model::BotStatus;
    static constexpr const char* what = "bot_status";
    static constexpr std::tuple fields{Field<R, bool>{"is_bot", &R::is_bot}, Field<R, bool>{"is_webhook", &R::is_webhook}};
};

template <class R>
concept Described = requires { Record<R>::fields; };

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(Record<R>::fields)>>;

template <class R, class F>
void for_fields(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, Record<R>::fields);
}

// Calls f with the field called `name`; false when the record has none.
template <class R, class F>
bool with_field(std::string_view name, F&& f) {
    bool found = false;
    for_fields<R>([&](const auto& field) {
        if (!found && name == field.name) {
            found = true;
            f(field);
        }
    });
    return found;
}

// ---- conversions (state_views_convert.cpp) --------------------------------------------------
// from_py builds a stored value from any Python value of its shape (a plain one or a view);
// to_py copies a stored value out as plain Python data.

template <class T>
struct As {};

template <class T>
T convert(py::handle value) {
    return from_py(value, As<T>{});
}

inline std::string from_py(py::handle v, As<std::string>) { return v.cast<std::string>(); }
inline double from_py(py::handle v, As<double>) { return v.cast<double>(); }
inline std::int64_t from_py(py::handle v, As<std::int64_t>) { return v.cast<std::int64_t>(); }
inline bool from_py(py::handle v, As<bool>) { return py::bool_(py::reinterpret_borrow<py::object>(v)); }
model::TimeList from_py(py::handle value, As<model::TimeList>);
std::set<std::int64_t> from_py(py::handle value, As<std::set<std::int64_t>>);
model::UserActions from_py(py::handle value, As<model::UserActions>);
std::deque<model::ContentRecord> from_py(py::handle value, As<std::deque<model::ContentRecord>>);
model::Json from_py(py::handle value, As<model::Json>);  // a JSON view is copied exactly
ConfigPtr from_py(py::handle value, As<ConfigPtr>);

// Absent fields take the record's defaults; a required one must be there.
template <Described R>
R from_py(py::handle value, As<R>) {
    R r;
    const py::object get = value.attr("get");
    for_fields<R>([&](const auto& field) {
        using T = std::remove_cvref_t<decltype(r.*field.member)>;
        const py::object item = field.required ? py::object(value[py::str(field.name)]) : get(field.name, R{}.*field.member);
        r.*field.member = from_py(item, As<T>{});
    });
    return r;
}

template <class V>
model::IdMap<V> from_py(py::handle value, As<model::IdMap<V>>) {
    model::IdMap<V> out;
    for (auto kv : value.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        out[pair[0].cast<std::int64_t>()] = convert<V>(pair[1]);
    }
    return out;
}

inline py::object to_py(const std::string& v) { return py::str(v); }
inline py::object to_py(double v) { return py::float_(v); }
inline py::object to_py(std::int64_t v) { return py::int_(v); }
inline py::object to_py(bool v) { return py::bool_(v); }
py::list to_py(const model::TimeList& times);
py::set to_py(const std::set<std::int64_t>& ids);
py::dict to_py(const model::UserActions& entry);
py::list to_py(const std::deque<model::ContentRecord>& records);
py::object to_py(const model::Json& value);
py::object to_py(const ConfigPtr& config);  // the record itself, shared

template <Described R>
py::dict to_py(const R& r) {
    py::dict out;
    for_fields<R>([&](const auto& field) { out[py::str(field.name)] = to_py(r.*field.member); });
    return out;
}

template <class V>
py::dict to_py(const model::IdMap<V>& map) {
    py::dict out;
    for (const auto& [id, value] : map) out[py::int_(id)] = to_py(value);
    return out;
}

// An action entry's items in their order: the time lists, then "channel_ids", then "bot_status".
template <class Entry, class F>
void for_each_item(Entry& e, F&& f) {
    for (auto& [key, times] : e.lists) f(std::string_view(key), times);
    if (e.channel_ids) f(std::string_view("channel_ids"), *e.channel_ids);
    if (e.bot_status) f(std::string_view("bot_status"), *e.bot_status);
}
// What one key of an entry holds, converted before the entry is touched: "channel_ids" the
// set, "bot_status" the record, any other key a time list.
using EntryItem = std::variant<model::TimeList, std::set<std::int64_t>, model::BotStatus>;
EntryItem entry_item_from(std::string_view key, py::handle value);
void put(model::UserActions& entry, const std::string& key, EntryItem item);

// ---- the Python faces of stored values -------------------------------------------------------

// The value at a slot as Python sees it: a view of a container or record; a settings record
// itself; a quarantine record's scalars as values.
template <class Slot, class T>
py::object wrap(const View<Slot>& v, T&) {
    return py::cast(v);
}
template <class Slot>
py::object wrap(const View<Slot>&, ConfigPtr& config) {
    return to_py(config);
}
py::object wrap(const View<QuarantineRecordSlot>& v, model::Json& record);

// Whether `value` is one of the views (its class bound by the binders below).
bool is_view(py::handle value);
// `value` with every view reachable through dicts, lists and tuples copied out as plain data.
py::object plain_data(py::handle value);
py::object deep_copy(py::handle value, py::handle memo);

enum class Shape { mapping, sequence, set };
// Registers a bound view class as a view and completes it from collections.abc.
void finish_view(py::handle cls, Shape shape);

// copy.copy, copy.deepcopy, pickle and repr see the plain dict, list or set `plain` gives.
template <class V, class Plain>
void bind_copies(py::class_<V>& cls, Plain plain) {
    cls.def("__copy__", plain)
        .def("__deepcopy__", [plain](const V& v, py::handle memo) { return deep_copy(plain(v), memo); })
        .def("__reduce__",
             [plain](const V& v) {
                 py::object p = plain(v);
                 return py::make_tuple(py::type::of(p), py::make_tuple(p));
             })
        .def("__repr__", [plain](const V& v) { return py::repr(plain(v)); });
}

// ---- maps -----------------------------------------------------------------------------------

// How bind_map reads and changes a map of one shape: the id maps here, an action entry and a
// quarantine record's objects in their files. child() gives the item's Python face, or a null
// object when the map has no such key.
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
inline constexpr char kRecordKeysAreTexts[] = "keys of a quarantine record are texts";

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
    static bool contains(const C& c, Key k) { return c.contains(k); }
    template <class Slot>
    static py::object child(const View<Slot>& v, C& c, Key k) {
        auto* value = c.find(k);
        return value ? wrap(v.to(IdSlot<Slot>{v.slot, {k}}), *value) : py::object();
    }
    template <class Slot>
    static void set(const View<Slot>& v, Key k, py::handle value) {
        auto converted = convert<V>(value);  // before the store changes: value may view it
        v.make()[k] = std::move(converted);
    }
    static bool erase(C& c, Key k) { return c.erase(k); }
    static void clear(C& c) { c.clear(); }
    static Key last(const C& c) { return std::prev(c.end())->first; }
};

template <class Slot>
void bind_map(py::module_& m, const char* name) {
    using V = View<Slot>;
    using Ops = MapOps<typename Slot::Value>;
    py::class_<V> cls(m, name);
    cls.def("__len__",
            [](const V& v) -> std::size_t {
                const auto* c = v.find();
                return c ? Ops::size(*c) : 0;
            })
        .def("__iter__",
             [](const V& v) {
                 const auto* c = v.find();
                 return iter_of(c ? Ops::keys(*c) : py::list());
             })
        .def("__contains__",
             [](const V& v, py::handle key) {
                 const auto k = Ops::key(key);
                 const auto* c = v.find();
                 return k && c && Ops::contains(*c, *k);
             })
        .def("__getitem__",
             [](const V& v, py::handle key) -> py::object {
                 const auto k = Ops::key(key);
                 auto* c = v.find();
                 py::object item = (k && c) ? Ops::child(v, *c, *k) : py::object();
                 if (!item) key_error(key);
                 return item;
             })
        .def("__setitem__", [](const V& v, py::handle key, py::handle value) { Ops::set(v, Ops::key_for_write(key), value); })
        .def("__delitem__",
             [](const V& v, py::handle key) {
                 const auto k = Ops::key(key);
                 auto* c = v.find();
                 if (!k || !c || !Ops::erase(*c, *k)) key_error(key);
             })
        .def("clear",
             [](const V& v) {
                 if (auto* c = v.find()) Ops::clear(*c);
             })
        .def("pop",
             [](const V& v, py::handle key, py::args rest) -> py::object {
                 const auto k = Ops::key(key);
                 auto* c = v.find();
                 py::object item = (k && c) ? Ops::child(v, *c, *k) : py::object();
                 if (!item) {
                     if (rest.size() > 0) return rest[0];
                     key_error(key);
                 }
                 py::object out = plain_data(item);  // outlives the entry
                 Ops::erase(*v.find(), *k);
                 return out;
             })
        .def("popitem",
             [](const V& v) -> py::tuple {
                 auto* c = v.find();
                 if (!c || Ops::size(*c) == 0) throw py::key_error("popitem(): dictionary is empty");
                 const auto k = Ops::last(*c);
                 py::object out = plain_data(Ops::child(v, *c, k));
                 Ops::erase(*v.find(), k);
                 return py::make_tuple(Ops::key_object(k), out);
             })
        .def(
            "setdefault",
            [](const V& v, py::handle key, py::object fallback) -> py::object {
                const auto k = Ops::key_for_write(key);
                if (auto* c = v.find())
                    if (py::object item = Ops::child(v, *c, k)) return item;
                Ops::set(v, k, fallback);
                return Ops::child(v, *v.find(), k);
            },
            py::arg("key"), py::arg("default") = py::none());
    bind_copies(cls, [](const V& v) -> py::object {
        const auto* c = v.find();
        return c ? py::object(to_py(*c)) : py::dict();
    });
    finish_view(cls, Shape::mapping);
}

// ---- sequences ------------------------------------------------------------------------------

// How bind_sequence reads and changes a list of one shape; specialised in the file that views
// it. Containers that store their elements directly share these edits.
template <class C>
struct SeqOps;

template <class C>
struct DirectSeq {
    static std::size_t size(const C& c) { return c.size(); }
    static const auto& at(const C& c, std::size_t i) { return c[i]; }
    template <class E>
    static void set(C& c, std::size_t i, E e) {
        c[i] = std::move(e);
    }
    template <class E>
    static void insert(C& c, std::size_t i, E e) {
        c.insert(c.begin() + static_cast<std::ptrdiff_t>(i), std::move(e));
    }
    static void erase(C& c, std::size_t i) { c.erase(c.begin() + static_cast<std::ptrdiff_t>(i)); }
    template <class E>
    static void push_back(C& c, E e) {
        c.push_back(std::move(e));
    }
    static void clear(C& c) { c.clear(); }
};

template <class Slot>
void bind_sequence(py::module_& m, const char* name) {
    using V = View<Slot>;
    using C = typename Slot::Value;
    using Ops = SeqOps<C>;
    using Elem = typename Ops::Elem;
    const auto size_of = [](const V& v) -> Py_ssize_t {
        const auto* c = v.find();
        return c ? static_cast<Py_ssize_t>(Ops::size(*c)) : 0;
    };
    const auto copy_of = [](const V& v) -> py::list {
        const auto* c = v.find();
        return c ? py::list(to_py(*c)) : py::list();
    };
    // A slice write or delete runs on a Python copy, which is then written back whole.
    const auto rewrite = [copy_of](const V& v, const auto& change) {
        py::list copy = copy_of(v);
        change(copy);
        auto converted = convert<C>(copy);
        v.make() = std::move(converted);
    };
    py::class_<V> cls(m, name);
    cls.def("__len__", size_of)
        .def("__iter__",
             [copy_of](const V& v) {
                 // Numbers are handed out as themselves: the plain copy is the list of items.
                 if constexpr (std::is_arithmetic_v<Elem>) return iter_of(copy_of(v));
                 py::list out;
                 if (auto* c = v.find())
                     for (std::size_t i = 0, n = Ops::size(*c); i < n; ++i) out.append(Ops::item(v, *c, i));
                 return iter_of(out);
             })
        .def("__getitem__",
             [copy_of](const V& v, py::handle index) -> py::object {
                 if (is_slice(index)) return copy_of(v)[index];
                 auto* c = v.find();
                 const auto n = c ? static_cast<Py_ssize_t>(Ops::size(*c)) : 0;
                 const auto i = position(index_arg(index), n, "list index out of range");
                 return Ops::item(v, *c, i);
             })
        .def("__setitem__",
             [size_of, rewrite](const V& v, py::handle index, py::handle value) {
                 if (is_slice(index)) return rewrite(v, [&](py::list& l) { l[index] = value; });
                 auto converted = convert<Elem>(value);
                 const auto i = position(index_arg(index), size_of(v), "list assignment index out of range");
                 Ops::set(v.make(), i, std::move(converted));
             })
        .def("__delitem__",
             [size_of, rewrite](const V& v, py::handle index) {
                 if (is_slice(index))
                     return rewrite(v, [&](py::list& l) {
                         del_item(l, index);
                     });
                 const auto i = position(index_arg(index), size_of(v), "list assignment index out of range");
                 Ops::erase(*v.find(), i);
             })
        .def("insert",
             [size_of](const V& v, Py_ssize_t index, py::handle value) {
                 auto converted = convert<Elem>(value);
                 Ops::insert(v.make(), insert_position(index, size_of(v)), std::move(converted));
             })
        .def("append",
             [](const V& v, py::handle value) {
                 auto converted = convert<Elem>(value);
                 Ops::push_back(v.make(), std::move(converted));
             })
        .def("extend",
             [](const V& v, py::iterable values) {
                 std::vector<Elem> more;  // all converted before any is added
                 for (auto x : values) more.push_back(convert<Elem>(x));
                 if (more.empty()) return;
                 auto& c = v.make();
                 for (auto& x : more) Ops::push_back(c, std::move(x));
             })
        .def(
            "pop",
            [size_of](const V& v, Py_ssize_t index) -> py::object {
                const Py_ssize_t n = size_of(v);
                if (n == 0) throw py::index_error("pop from empty list");
                const auto i = position(index, n, "pop index out of range");
                auto& c = *v.find();
                py::object out = to_py(Ops::at(c, i));
                Ops::erase(c, i);
                return out;
            },
            py::arg("index") = -1)
        .def("clear",
             [](const V& v) {
                 if (auto* c = v.find()) Ops::clear(*c);
             })
        // Swapping items one by one would copy through the item views, which read by position.
        .def("reverse",
             [rewrite](const V& v) {
                 if (v.find()) rewrite(v, [](py::list& l) { l.attr("reverse")(); });
             })
        .def("__eq__", [copy_of](const V& v, py::handle other) -> py::object {
            if (!is_list(other) && !is_view(other)) return not_implemented();
            return py::bool_(copy_of(v).equal(plain_data(other)));
        });
    bind_copies(cls, [copy_of](const V& v) -> py::object { return copy_of(v); });
    finish_view(cls, Shape::sequence);
}

// ---- records ----------------------------------------------------------------------------------

template <class R>
std::string field_list() {
    std::string out;
    std::size_t i = 0;
    for_fields<R>([&](const auto& field) {
        if (i > 0) out += i + 1 == field_count<R> ? " and " : ", ";
        out += field.name;
        ++i;
    });
    return out;
}

// A record's fields are fixed: they are read and set, never added or removed.
template <class Slot>
void bind_record(py::module_& m, const char* name) {
    using V = View<Slot>;
    using R = typename Slot::Value;
    py::class_<V> cls(m, name);
    cls.def("__len__", [](const V& v) -> std::size_t { return v.find() ? field_count<R> : 0; })
        .def("__iter__",
             [](const V& v) {
                 py::list out;
                 if (v.find()) for_fields<R>([&](const auto& field) { out.append(py::str(field.name)); });
                 return iter_of(out);
             })
        .def("__contains__",
             [](const V& v, py::handle key) {
                 const auto k = text_key(key);
                 return k && v.find() && with_field<R>(*k, [](const auto&) {});
             })
        .def("__getitem__",
             [](const V& v, py::handle key) -> py::object {
                 const auto k = text_key(key);
                 const R* r = v.find();
                 py::object out;
                 if (k && r) with_field<R>(*k, [&](const auto& field) { out = to_py(r->*field.member); });
                 if (!out) key_error(key);
                 return out;
             })
        .def("__setitem__",
             [](const V& v, py::handle key, py::handle value) {
                 const auto k = text_key(key).value_or("");
                 const bool known = with_field<R>(k, [&](const auto& field) {
                     using T = std::remove_cvref_t<decltype(std::declval<R&>().*field.member)>;
                     T converted{};  // before the record is looked up: the conversion may run Python code
                     try {
                         converted = from_py(value, As<T>{});
                     } catch (const py::cast_error&) {
                         throw py::type_error(std::string(Record<R>::what) + "'s " + k + " cannot hold " +
                                              std::string(py::str(py::type::of(value).attr("__name__"))));
                     }
                     v.make().*field.member = std::move(converted);
                 });
                 if (!known) throw py::type_error(std::string(Record<R>::what) + " holds only " + field_list<R>());
             })
        .def("__delitem__", [](const V&, py::handle) {
            throw py::type_error(std::string("the fields of ") + Record<R>::what + " cannot be removed");
        });
    bind_copies(cls, [](const V& v) -> py::object {
        const R* r = v.find();
        return r ? py::object(to_py(*r)) : py::dict();
    });
    finish_view(cls, Shape::mapping);
}

// ---- the parts ---------------------------------------------------------------------------------

void bind_action_views(py::module_& m);      // state_views_actions.cpp
void bind_content_views(py::module_& m);     // state_views_contents.cpp
void bind_quarantine_views(py::module_& m);  // state_views_quarantine.cpp

}  // namespace qm::core::views
