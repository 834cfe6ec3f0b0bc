#pragma once
// What every live view of the cog's state is made of: keys and positions, slots, the record
// tables, and the conversions between stored values and Python. The binders of each shape are
// beside it (state_views_map.hpp, state_views_sequence.hpp, state_views_record.hpp) and
// state_views_bind.hpp gathers them.
//
// A view holds the state's owner and a slot: the ids, keys and positions of one path into the
// store. The slot finds its place again at every access (hash lookups, so a read costs the
// same whatever the store holds) and makes it for a write. Holding no pointer into the store,
// a view stays safe while the store changes under it: entries removed meanwhile read as
// missing, and a write through a view whose entry went creates it again, as a write through a
// stale dict would not.
#include <algorithm>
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
#include "qm_antinuke/interop/collected.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/json_convert.hpp"

namespace qm::core::views {

// ---- keys and positions (state_views.cpp) ----------------------------------------------------

[[noreturn]] void key_error(py::handle key);
// The id a key finds, as a dict of int keys finds it: an int by its value (its own code never
// runs: every id the host passes is one); any other key by the int it equals and hashes as
// (1.0, Decimal(1), Fraction(1)); nothing for a key equal to no id in 64 bits. An unhashable
// key raises the TypeError a dict raises. What it runs of the key's own code (__hash__,
// __int__, __eq__) runs here, before the caller finds its map.
std::optional<std::int64_t> id_key(py::handle key);
// The same for a key or element to be stored: TypeError("<what> must be an integer id, not str")
// for any other, ValueError for an int beyond 64 bits.
std::int64_t id_for_write(py::handle key, std::string_view what = "a key of this map");
// A str as stored text (a lone surrogate kept, see json_text), or nothing for any other key;
// TypeError for an unhashable one, as a dict raises.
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
// gone; make() gives it, creating what is missing on the way. A path starts at a root the slot
// names itself: one of the cog's maps (whose state the view's holder keeps alive) or a field of
// a settings record (which the slot holds).

template <auto Member>
struct StateSlot {
    using Value = std::remove_reference_t<decltype(std::declval<CogState&>().*Member)>;
    CogState* st;
    Value* find() const { return &(st->*Member); }
    Value& make() const { return st->*Member; }
};

// One step further down from a parent slot. A step finds its value inside the parent's value
// and makes it there where it can; a step that cannot (a content record, found by its
// position) turns a write through a stale view into an IndexError.
template <class Parent, class Step>
struct StepSlot {
    using Value = typename Step::Value;
    Parent parent;
    Step step;
    Value* find() const {
        auto* p = parent.find();
        return p ? step.find(*p) : nullptr;
    }
    Value& make() const {
        if constexpr (requires(const Step& s, typename Parent::Value& p) { s.make(p); }) {
            return step.make(parent.make());
        } else {
            if (auto* v = find()) return *v;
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

// A field of a settings record, whether a guild holds the record or not: the slot owns its
// share of the record.
struct FieldSlot {
    using Value = model::Json;
    ConfigPtr config;
    model::Json model::GuildConfig::*member;
    Value* find() const { return &(config.get()->*member); }
    Value& make() const { return config.get()->*member; }
};

// A place inside a stored JSON value: a quarantine record or a settings field, then member
// names and list positions from there down.
using JsonStep = std::variant<std::string, std::size_t>;
struct JsonPath {
    std::variant<QuarantineRecordSlot, FieldSlot> start;
    std::vector<JsonStep> steps;
    model::Json* find() const;  // whatever value is there (state_views_quarantine.cpp)
    // How many objects and lists of its file enclose a value stored at the place the path
    // names: the file's own object, then (for a record) its guild's, then one per step.
    int enclosing() const { return (std::holds_alternative<FieldSlot>(start) ? 1 : 2) + static_cast<int>(steps.size()); }
    JsonPath operator/(JsonStep step) const {
        JsonPath out = *this;
        out.steps.push_back(std::move(step));
        return out;
    }
};
// The object or array a path names, made again where a write finds it gone (state_views_quarantine.cpp).
model::Json& make_json(const JsonPath& path, bool array);
// The object (or the array) a path names: found only while the value there has that shape.
template <bool Array>
struct JsonSlot {
    using Value = model::Json;
    JsonPath path;
    Value* find() const {
        Value* j = path.find();
        return (j && (Array ? j->is_array() : j->is_object())) ? j : nullptr;
    }
    Value& make() const { return make_json(path, Array); }
};

template <class Slot>
struct View {
    py::object holder;  // owns the CogState the slot's path starts from (None for a settings field)
    Slot slot;
    typename Slot::Value* find() const { return slot.find(); }
    typename Slot::Value& make() const { return slot.make(); }
    template <class Child>
    View<Child> to(Child child) const {
        return {holder, std::move(child)};
    }
};

// ---- iteration over a map or a set -----------------------------------------------------------
// As a dict's (or a set's) own iterator: over the keys in their order, finding the container
// again at every step. Once the container's size differs from the size it began with, every
// step raises RuntimeError, as a plain dict or set does when the loop adds or removes a key;
// a key gone while the size stayed (one removed, one added) is passed over, and the keys added
// meanwhile follow the ones it began with, up to as many keys as it began with for a map.
enum class Keys { map, set };
[[noreturn]] void changed_during_iteration(Keys keys, bool size);

template <class Slot, class Ops>
struct KeyIterator {
    using Key = typename Ops::Key;
    View<Slot> view;
    Keys what;
    bool backwards;
    std::vector<Key> keys;  // the keys it began with, in their order
    Py_ssize_t size;        // the size it began with; -1 once a change was seen
    Py_ssize_t left;        // how many more keys a map's iteration may give
    std::size_t next = 0;
    std::size_t added = 0;  // keys given that were not there when it began
    bool done = false;

    static KeyIterator over(const View<Slot>& v, Keys what, bool backwards = false) {
        const auto* c = v.find();
        KeyIterator it{v, what, backwards, c ? Ops::key_list(*c) : std::vector<Key>{}, 0, 0};
        if (backwards) std::reverse(it.keys.begin(), it.keys.end());
        it.size = it.left = static_cast<Py_ssize_t>(it.keys.size());
        return it;
    }

    py::object step() {
        if (done) throw py::stop_iteration();
        std::optional<Key> k;
        {
            const auto* c = view.find();
            const auto now = c ? static_cast<Py_ssize_t>(Ops::size(*c)) : 0;
            if (now != size) {
                size = -1;
                changed_during_iteration(what, true);
            }
            while (!k && next < keys.size()) {
                if (c && Ops::contains(*c, keys[next])) k = keys[next];
                ++next;
            }
            // Backwards, as a dict's reversed(), the keys added meanwhile lie behind it.
            if (!k && c && !backwards) {
                std::size_t seen = 0;
                for (auto& key : Ops::key_list(*c)) {
                    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
                    if (seen++ == added) {
                        k = std::move(key);
                        break;
                    }
                }
                if (k && what == Keys::map && left == 0) {
                    done = true;
                    changed_during_iteration(what, false);
                }
                if (k) ++added;
            }
        }
        if (!k) {
            done = true;
            throw py::stop_iteration();
        }
        --left;
        return Ops::key_object(*k);
    }
};

// Binds the iterator class of a view class `cls` ("<view class>Iterator"). It holds the state's
// owner as its view does, and the collector sees it (a host keeping an iterator on its cog, while
// the state reaches the cog, makes a cycle that must be collected).
template <class It>
void bind_iterator(py::module_& m, py::handle cls) {
    static const std::string name = std::string(py::str(cls.attr("__name__"))) + "Iterator";
    py::class_<It>(m, name.c_str(), collected<It, [](const It& it, Visitor& visit) { visit(it.view.holder); }>())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &It::step);
}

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
// to_py copies a stored value out as plain Python data. A value the store cannot hold is refused
// with TypeError naming what the place holds (ValueError for a value of the right type that
// still does not fit: an int beyond 64 bits, a text with a lone surrogate, a record without its
// timestamp), never a cast error; each from_py converts the whole value before its caller
// touches the store. `what` names the place in the error ("a time must be a number, not str").

template <class T>
struct As {};

template <class T>
T convert(py::handle value) {
    return from_py(value, As<T>{});
}

// TypeError("<what> must be <accepted>, not <the type of given>").
[[noreturn]] void refuse(std::string_view what, std::string_view accepted, py::handle given);
// The items of an iterable, read whole into a list of our own; TypeError as refuse() when it is
// not iterable.
py::list items_of(py::handle value, std::string_view what, std::string_view accepted);
// The (key, value) pairs of a mapping's items(), read whole; TypeError as refuse() for anything
// without items() or with items that are not pairs.
std::vector<std::pair<py::object, py::object>> pairs_of(py::handle value, std::string_view what,
                                                        std::string_view accepted);

std::string from_py(py::handle v, As<std::string>, std::string_view what = "the value");
double from_py(py::handle v, As<double>, std::string_view what = "the value");
std::int64_t from_py(py::handle v, As<std::int64_t>, std::string_view what = "the value");
inline bool from_py(py::handle v, As<bool>, std::string_view = {}) { return truthy(v); }
model::TimeList from_py(py::handle value, As<model::TimeList>);
std::set<std::int64_t> from_py(py::handle value, As<std::set<std::int64_t>>);
model::UserActions from_py(py::handle value, As<model::UserActions>);
std::deque<model::ContentRecord> from_py(py::handle value, As<std::deque<model::ContentRecord>>);
model::Json from_py(py::handle value, As<model::Json>);  // a JSON view is copied exactly
StoredConfig from_py(py::handle value, As<StoredConfig>);

// "content, timestamp, ... and is_webhook": the fields of a record, for error texts.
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
// "a content record's timestamp": a field's place, for error texts.
template <class R>
std::string field_place(std::string_view field) {
    return std::string(Record<R>::what) + "'s " + std::string(field);
}

// Absent fields take the record's defaults; a required one must be there.
template <Described R>
R from_py(py::handle value, As<R>) {
    if (!py::hasattr(value, "get")) refuse(Record<R>::what, "a mapping of " + field_list<R>(), value);
    R r;
    const py::object get = value.attr("get");
    for_fields<R>([&](const auto& field) {
        using T = std::remove_cvref_t<decltype(r.*field.member)>;
        if (field.required && !contains(value, py::str(field.name)))
            throw py::value_error(std::string(Record<R>::what) + " needs its " + field.name);
        const py::object item = field.required ? py::object(value[py::str(field.name)]) : get(field.name, R{}.*field.member);
        r.*field.member = from_py(item, As<T>{}, field_place<R>(field.name));
    });
    return r;
}

template <class V>
model::IdMap<V> from_py(py::handle value, As<model::IdMap<V>>) {
    model::IdMap<V> out;
    for (const auto& [key, item] : pairs_of(value, "a map of ids", "a mapping"))
        out[id_for_write(key)] = convert<V>(item);
    return out;
}

// Values the cog's maps of snapshot lists and locks hold as the host (or the cog) put them there.
inline py::object from_py(py::handle v, As<py::object>) { return py::reinterpret_borrow<py::object>(v); }
inline py::object to_py(const py::object& v) { return v; }

inline py::object to_py(const std::string& v) { return py::str(v); }
inline py::object to_py(double v) { return py::float_(v); }
inline py::object to_py(std::int64_t v) { return py::int_(v); }
inline py::object to_py(bool v) { return py::bool_(v); }
py::list to_py(const model::TimeList& times);
py::set to_py(const std::set<std::int64_t>& ids);
py::dict to_py(const model::UserActions& entry);
py::list to_py(const std::deque<model::ContentRecord>& records);
py::object to_py(const model::Json& value);
py::object to_py(const StoredConfig& config);  // the record itself, shared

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

// An action entry's items in the order their keys were made.
template <class Entry, class F>
void for_each_item(Entry& e, F&& f) {
    e.for_each_item(f);
}
// What one key of an entry holds, converted before the entry is touched: "channel_ids" the
// set, "bot_status" the record, any other key a time list.
using EntryItem = std::variant<model::TimeList, std::set<std::int64_t>, model::BotStatus>;
EntryItem entry_item_from(std::string_view key, py::handle value);
void put(model::UserActions& entry, const std::string& key, EntryItem item);

// ---- conversions into a place -----------------------------------------------------------------
// A value converted to go inside the container a view names. Where a stored file will hold the
// container, it bounds how deep the value may nest, counted from the file's top
// (state_views_quarantine.cpp); the other stores take it as it is.
template <class Slot, class T>
T convert_into(const View<Slot>&, py::handle value, As<T> as) {
    return from_py(value, as);
}
model::Json convert_into(const View<JsonSlot<false>>& v, py::handle value, As<model::Json>);
model::Json convert_into(const View<JsonSlot<true>>& v, py::handle value, As<model::Json>);
model::Json convert_into(const View<IdSlot<QuarantineSlot>>& v, py::handle value, As<model::Json>);
model::IdMap<model::Json> convert_into(const View<QuarantineSlot>& v, py::handle value, As<model::IdMap<model::Json>>);

// ---- the Python faces of stored values -------------------------------------------------------

// The value at a slot as Python sees it: a view of a container or record; a settings record
// itself; a quarantine record's scalars as values.
template <class Slot, class T>
py::object wrap(const View<Slot>& v, T&) {
    return py::cast(v);
}
template <class Slot>
py::object wrap(const View<Slot>&, StoredConfig& config) {
    return to_py(config);
}
py::object wrap(const View<QuarantineRecordSlot>& v, model::Json& record);
// A Python object the cog stores (a snapshot list, a lock) as itself; a flag or a time as a value.
template <class Slot>
py::object wrap(const View<Slot>&, py::object& value) {
    return value;
}
template <class Slot>
py::object wrap(const View<Slot>&, bool& value) {
    return py::bool_(value);
}
template <class Slot>
py::object wrap(const View<Slot>&, double& value) {
    return py::float_(value);
}

enum class Shape { mapping, sequence, set };
// Whether `value` is one of the views (its class bound by the binders below), and its shape.
bool is_view(py::handle value);
// A plain copy of what the view stands for (`Empty`, a dict, list or set, when it is gone), built
// with the collector held off: a finaliser must not change the store while it is read.
template <class Empty, class V>
py::object plain_copy(const V& v) {
    const NoCollection quiet;
    const auto* c = v.find();
    return c ? py::object(to_py(*c)) : py::object(Empty());
}
std::optional<Shape> view_shape(py::handle value);
// `value` with every view reachable through dicts, lists and tuples copied out as plain data.
py::object plain_data(py::handle value);
py::object deep_copy(py::handle value, py::handle memo);

// What a view answers with a new container (|, +, *, union, ...) or cannot take in place is the
// plain type's own answer over the view's plain copy (and `other`'s, when it is a view): a plain
// dict, list or set, with the plain type's errors, an operand's reflected method honoured.
// `other` is converted first and the copy taken last, so nothing runs between reading the
// store and answering.
enum class Operator { add, multiply, or_, and_, subtract, xor_ };
py::object on_plain(py::handle self, py::handle other, Operator op, bool in_place = false, bool reflected = false);

// Registers a bound view class as a view, adds what every view of its shape answers the same way
// (the operators above, dict's keys(), values() and items() that reverse, fromkeys, typing
// subscription) and completes it from collections.abc.
void finish_view(py::handle cls, Shape shape);

// copy.copy, copy.deepcopy, pickle, repr and copy() see the plain dict, list or set `plain` gives.
template <class V, class Plain>
void bind_copies(py::class_<V>& cls, Plain plain) {
    cls.def("__copy__", plain)
        .def("copy", plain)
        .def("__deepcopy__", [plain](const V& v, py::handle memo) { return deep_copy(plain(v), memo); })
        .def("__reduce__",
             [plain](const V& v) {
                 py::object p = plain(v);
                 return py::make_tuple(py::type::of(p), py::make_tuple(p));
             })
        .def("__repr__", [plain](const V& v) { return py::repr(plain(v)); });
}

// Binds the view class of one shape's binder B: the container protocol every view has (a set
// has no items by key), what B adds (B::bind_more), the plain copies and finish_view.
template <class B>
void bind_view(py::module_& m, const char* name) {
    // A view holds the state's owner: the collector sees it (a cycle through the state and a
    // view kept in it is collected).
    py::class_<typename B::V> cls(
        m, name, collected<typename B::V, [](const typename B::V& v, Visitor& visit) { visit(v.holder); }>());
    cls.def("__len__", &B::len).def("__iter__", &B::iter).def("__contains__", &B::contains);
    if constexpr (B::shape != Shape::set) {
        cls.def("__getitem__", &B::getitem).def("__setitem__", &B::setitem).def("__delitem__", &B::delitem);
    }
    B::bind_more(m, cls);
    bind_copies(cls, &B::plain);
    finish_view(cls, B::shape);
}

}  // namespace qm::core::views
