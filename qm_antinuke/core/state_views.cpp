// Live Python views of the cog's maps. A view holds the state's owner and the ids of its
// path, and looks the path up again at every access (hash lookups, so a read costs the same
// whatever the store holds). Holding no pointer into the store, a view stays safe while the
// store changes under it: entries removed meanwhile read as missing, and a write through a
// view whose entry went creates it again, as a write through a stale dict would not.
//
// Nested maps, time lists, the channel-id sets and the records at the leaves (a message
// content record, a quarantine record and every list or map inside it, "bot_status") are all
// views, so a change made in place reaches the store. A content record has no id of its own:
// its view finds it by its position in the author's list.
#include "qm_antinuke/core/state_views.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qm_antinuke/interop/json_convert.hpp"

namespace qm::core {

namespace {

[[noreturn]] void key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// An integer id, or nothing for any other key (which a map of ids never holds).
std::optional<std::int64_t> id_key(py::handle key) {
    if (!PyLong_Check(key.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::int64_t id_for_write(py::handle key) {
    if (auto id = id_key(key)) return *id;
    throw py::type_error("keys of this map are integer ids");
}

std::optional<std::string> text_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    return json_text(key);
}

py::iterator iter_of(py::list items) { return py::iter(items); }

// A Python value (a plain one, or a view into a quarantine record) as JSON.
model::Json json_value(py::handle value);

// ---- conversions from any Python mapping ---------------------------------------------------

std::vector<double> times_from(py::handle value) {
    std::vector<double> out;
    for (auto t : value) out.push_back(t.cast<double>());
    return out;
}

py::object items_of(py::handle mapping) { return mapping.attr("items")(); }

model::UserActions entry_from(py::handle value) {
    model::UserActions entry;
    for (auto kv : items_of(value)) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        const auto key = pair[0].cast<std::string>();
        py::object v = pair[1];
        if (key == "channel_ids") {
            entry.channel_ids.emplace();
            for (auto id : v) entry.channel_ids->insert(id.cast<std::int64_t>());
        } else if (key == "bot_status") {
            py::object get = v.attr("get");
            entry.bot_status = model::BotStatus{py::bool_(get("is_bot", false)), py::bool_(get("is_webhook", false))};
        } else {
            entry.list(key) = times_from(v);
        }
    }
    return entry;
}

model::IdMap<model::UserActions> users_from(py::handle value) {
    model::IdMap<model::UserActions> users;
    for (auto kv : items_of(value)) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        users[pair[0].cast<std::int64_t>()] = entry_from(pair[1]);
    }
    return users;
}

model::ContentRecord record_from(py::handle value) {
    py::object get = value.attr("get");
    model::ContentRecord r;
    r.content = get("content", "").cast<std::string>();
    r.timestamp = py::object(value[py::str("timestamp")]).cast<double>();
    r.channel_id = get("channel_id", 0).cast<std::int64_t>();
    r.is_reply = py::bool_(get("is_reply", false));
    r.is_bot = py::bool_(get("is_bot", false));
    r.is_webhook = py::bool_(get("is_webhook", false));
    return r;
}

std::deque<model::ContentRecord> records_from(py::handle value) {
    std::deque<model::ContentRecord> list;
    for (auto item : value) list.push_back(record_from(item));
    return list;
}

model::IdMap<std::deque<model::ContentRecord>> authors_from(py::handle value) {
    model::IdMap<std::deque<model::ContentRecord>> authors;
    for (auto kv : items_of(value)) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        authors[pair[0].cast<std::int64_t>()] = records_from(pair[1]);
    }
    return authors;
}

model::IdMap<model::Json> members_from(py::handle value) {
    model::IdMap<model::Json> members;
    for (auto kv : items_of(value)) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        members[pair[0].cast<std::int64_t>()] = json_value(pair[1]);
    }
    return members;
}

py::dict record_dict(const model::ContentRecord& r) {
    py::dict d;
    d["content"] = r.content;
    d["timestamp"] = r.timestamp;
    d["channel_id"] = py::int_(r.channel_id);
    d["is_reply"] = r.is_reply;
    d["is_bot"] = r.is_bot;
    d["is_webhook"] = r.is_webhook;
    return d;
}

// ---- the views --------------------------------------------------------------------------------

struct View {
    py::object holder;  // owns the CogState
    CogState* st;
};

struct GuildPath {
    std::int64_t guild;
};
struct MemberPath {
    std::int64_t guild;
    std::int64_t member;
};
struct KeyPath {
    std::int64_t guild;
    std::int64_t member;
    std::string key;
};

template <class Level>
struct MapView : View {
    typename Level::Path path;
};
struct EntryView : View {
    MemberPath path;
};
struct TimesView : View {
    KeyPath path;
};
struct ChannelIdsView : View {
    MemberPath path;
};
struct RecordsView : View {
    MemberPath path;
};

// A place inside one quarantine record: member keys and list positions from the record down.
using JsonStep = std::variant<std::string, std::size_t>;
struct JsonPath {
    std::int64_t guild;
    std::int64_t member;
    std::vector<JsonStep> steps;
};
struct JsonObjectView : View {
    JsonPath path;
};
struct JsonArrayView : View {
    JsonPath path;
};
struct BotStatusView : View {
    MemberPath path;
};
struct RecordView : View {
    MemberPath path;
    std::size_t index;
};

py::object json_child(const View& v, JsonPath path, const model::Json& value);

struct NoPath {};

// Each level of an id map: how to find its map (nullptr when gone), make it, hand out a
// child and convert a Python value into one.
struct ActionsRoot {
    using Path = NoPath;
    using Map = model::ActionStore;
    static Map* find(CogState& st, const Path&) { return &st.recent_actions; }
    static Map& make(CogState& st, const Path&) { return st.recent_actions; }
    static py::object child(const View& v, const Path&, std::int64_t id, model::IdMap<model::UserActions>&);
    static model::IdMap<model::UserActions> from_py(py::handle value) { return users_from(value); }
};
struct ActionsGuild {
    using Path = GuildPath;
    using Map = model::IdMap<model::UserActions>;
    static Map* find(CogState& st, const Path& p) { return st.recent_actions.find(p.guild); }
    static Map& make(CogState& st, const Path& p) { return st.recent_actions[p.guild]; }
    static py::object child(const View& v, const Path& p, std::int64_t id, model::UserActions&) {
        return py::cast(EntryView{{v.holder, v.st}, {p.guild, id}});
    }
    static model::UserActions from_py(py::handle value) { return entry_from(value); }
};
py::object ActionsRoot::child(const View& v, const Path&, std::int64_t id, model::IdMap<model::UserActions>&) {
    return py::cast(MapView<ActionsGuild>{{v.holder, v.st}, {id}});
}

struct ContentsRoot {
    using Path = NoPath;
    using Map = model::ContentRecords;
    static Map* find(CogState& st, const Path&) { return &st.recent_message_contents; }
    static Map& make(CogState& st, const Path&) { return st.recent_message_contents; }
    static py::object child(const View& v, const Path&, std::int64_t id, model::IdMap<std::deque<model::ContentRecord>>&);
    static model::IdMap<std::deque<model::ContentRecord>> from_py(py::handle value) { return authors_from(value); }
};
struct ContentsGuild {
    using Path = GuildPath;
    using Map = model::IdMap<std::deque<model::ContentRecord>>;
    static Map* find(CogState& st, const Path& p) { return st.recent_message_contents.find(p.guild); }
    static Map& make(CogState& st, const Path& p) { return st.recent_message_contents[p.guild]; }
    static py::object child(const View& v, const Path& p, std::int64_t id, std::deque<model::ContentRecord>&) {
        return py::cast(RecordsView{{v.holder, v.st}, {p.guild, id}});
    }
    static std::deque<model::ContentRecord> from_py(py::handle value) { return records_from(value); }
};
py::object ContentsRoot::child(const View& v, const Path&, std::int64_t id,
                               model::IdMap<std::deque<model::ContentRecord>>&) {
    return py::cast(MapView<ContentsGuild>{{v.holder, v.st}, {id}});
}

struct QuarantineRoot {
    using Path = NoPath;
    using Map = model::QuarantineTable;
    static Map* find(CogState& st, const Path&) { return &st.quarantined_users; }
    static Map& make(CogState& st, const Path&) { return st.quarantined_users; }
    static py::object child(const View& v, const Path&, std::int64_t id, model::IdMap<model::Json>&);
    static model::IdMap<model::Json> from_py(py::handle value) { return members_from(value); }
};
struct QuarantineGuild {
    using Path = GuildPath;
    using Map = model::IdMap<model::Json>;
    static Map* find(CogState& st, const Path& p) { return st.quarantined_users.find(p.guild); }
    static Map& make(CogState& st, const Path& p) { return st.quarantined_users[p.guild]; }
    static py::object child(const View& v, const Path& p, std::int64_t id, model::Json& record) {
        return json_child(v, JsonPath{p.guild, id, {}}, record);
    }
    static model::Json from_py(py::handle value) { return json_value(value); }
};
py::object QuarantineRoot::child(const View& v, const Path&, std::int64_t id, model::IdMap<model::Json>&) {
    return py::cast(MapView<QuarantineGuild>{{v.holder, v.st}, {id}});
}

struct ConfigsRoot {
    using Path = NoPath;
    using Map = model::IdMap<ConfigPtr>;
    static Map* find(CogState& st, const Path&) { return &st.guild_configs; }
    static Map& make(CogState& st, const Path&) { return st.guild_configs; }
    static py::object child(const View&, const Path&, std::int64_t, ConfigPtr& cfg) { return py::cast(cfg); }
    static ConfigPtr from_py(py::handle value) {
        ConfigPtr cfg;
        try {
            cfg = value.cast<ConfigPtr>();
        } catch (const py::cast_error&) {
        }
        if (!cfg) throw py::type_error("guild_configs holds AntiNukeConfig objects");
        return cfg;
    }
};

// A plain dict, list or set copy of a view and everything under it: what pop() hands back
// outlives the entry it removes.
py::object snapshot(py::handle value) {
    static auto* abc = new py::object(py::module_::import("collections.abc"));
    if (py::isinstance<JsonObjectView>(value) || py::isinstance<JsonArrayView>(value)) return from_json(json_value(value));
    if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyUnicode_Check(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(value, abc->attr("Mapping"))) {
        py::dict out;
        for (auto kv : items_of(value)) {
            auto pair = py::reinterpret_borrow<py::tuple>(kv);
            out[pair[0]] = snapshot(pair[1]);
        }
        return out;
    }
    if (py::isinstance(value, abc->attr("Set"))) return py::set(py::reinterpret_borrow<py::object>(value));
    if (py::isinstance(value, abc->attr("MutableSequence"))) {
        py::list out;
        for (auto item : value) out.append(snapshot(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

template <class Level>
py::list ids_of(const typename Level::Map* map) {
    py::list out;
    if (map)
        for (const auto& [id, value] : *map) out.append(py::int_(id));
    return out;
}

template <class Level>
void bind_map(py::module_& m, const char* name) {
    using V = MapView<Level>;
    py::class_<V>(m, name)
        .def("__len__", [](const V& v) { return Level::find(*v.st, v.path) ? Level::find(*v.st, v.path)->size() : 0; })
        .def("__iter__", [](const V& v) { return iter_of(ids_of<Level>(Level::find(*v.st, v.path))); })
        .def("__contains__",
             [](const V& v, py::handle key) {
                 const auto id = id_key(key);
                 const auto* map = Level::find(*v.st, v.path);
                 return id && map && map->contains(*id);
             })
        .def("__getitem__",
             [](const V& v, py::handle key) -> py::object {
                 const auto id = id_key(key);
                 auto* map = Level::find(*v.st, v.path);
                 auto* value = (id && map) ? map->find(*id) : nullptr;
                 if (!value) key_error(key);
                 return Level::child(v, v.path, *id, *value);
             })
        .def("__setitem__",
             [](const V& v, py::handle key, py::handle value) {
                 const std::int64_t id = id_for_write(key);
                 auto converted = Level::from_py(value);  // before the store changes: value may view it
                 Level::make(*v.st, v.path)[id] = std::move(converted);
             })
        .def("__delitem__",
             [](const V& v, py::handle key) {
                 const auto id = id_key(key);
                 auto* map = Level::find(*v.st, v.path);
                 if (!id || !map || !map->erase(*id)) key_error(key);
             })
        .def("clear",
             [](const V& v) {
                 if (auto* map = Level::find(*v.st, v.path)) map->clear();
             })
        .def(
            "pop",
            [](const V& v, py::handle key, py::args rest) -> py::object {
                const auto id = id_key(key);
                auto* map = Level::find(*v.st, v.path);
                auto* value = (id && map) ? map->find(*id) : nullptr;
                if (!value) {
                    if (rest.size() > 0) return rest[0];
                    key_error(key);
                }
                py::object out = snapshot(Level::child(v, v.path, *id, *value));
                Level::find(*v.st, v.path)->erase(*id);
                return out;
            })
        .def("popitem",
             [](const V& v) -> py::tuple {
                 auto* map = Level::find(*v.st, v.path);
                 if (!map || map->size() == 0) throw py::key_error("popitem(): dictionary is empty");
                 std::int64_t id = 0;
                 for (const auto& entry : *map) {
                     id = entry.first;
                     break;
                 }
                 py::object out = snapshot(Level::child(v, v.path, id, *map->find(id)));
                 Level::find(*v.st, v.path)->erase(id);
                 return py::make_tuple(py::int_(id), out);
             })
        .def(
            "setdefault",
            [](const V& v, py::handle key, py::object fallback) -> py::object {
                const std::int64_t id = id_for_write(key);
                auto& map = Level::make(*v.st, v.path);
                if (!map.contains(id)) {
                    auto converted = Level::from_py(fallback);
                    map[id] = std::move(converted);
                }
                auto& map_now = Level::make(*v.st, v.path);
                return Level::child(v, v.path, id, map_now[id]);
            },
            py::arg("key"), py::arg("default") = py::none());
}

// ---- one user's entry -------------------------------------------------------------------------

model::UserActions* entry_of(const EntryView& v) {
    auto* users = v.st->recent_actions.find(v.path.guild);
    return users ? users->find(v.path.member) : nullptr;
}
model::UserActions& make_entry(const View& v, const MemberPath& p) { return v.st->recent_actions[p.guild][p.member]; }

py::list entry_keys(const model::UserActions* e) {
    py::list out;
    if (!e) return out;
    for (const auto& [key, times] : e->lists) out.append(py::str(key));
    if (e->channel_ids) out.append(py::str("channel_ids"));
    if (e->bot_status) out.append(py::str("bot_status"));
    return out;
}

py::object entry_item(const EntryView& v, model::UserActions& e, const std::string& key) {
    if (key == "channel_ids" && e.channel_ids) return py::cast(ChannelIdsView{{v.holder, v.st}, v.path});
    if (key == "bot_status" && e.bot_status) return py::cast(BotStatusView{{v.holder, v.st}, v.path});
    if (e.find(key)) return py::cast(TimesView{{v.holder, v.st}, {v.path.guild, v.path.member, key}});
    return py::object();
}

void entry_set(const EntryView& v, const std::string& key, py::handle value) {
    if (key == "channel_ids") {
        std::set<std::int64_t> ids;
        for (auto id : value) ids.insert(id.cast<std::int64_t>());
        make_entry(v, v.path).channel_ids = std::move(ids);
    } else if (key == "bot_status") {
        py::object get = value.attr("get");
        const model::BotStatus status{py::bool_(get("is_bot", false)), py::bool_(get("is_webhook", false))};
        make_entry(v, v.path).bot_status = status;
    } else {
        auto times = times_from(value);
        make_entry(v, v.path).list(key) = std::move(times);
    }
}

bool entry_erase(model::UserActions& e, const std::string& key) {
    if (key == "channel_ids" && e.channel_ids) {
        e.channel_ids.reset();
        return true;
    }
    if (key == "bot_status" && e.bot_status) {
        e.bot_status.reset();
        return true;
    }
    for (auto it = e.lists.begin(); it != e.lists.end(); ++it) {
        if (it->first == key) {
            e.lists.erase(it);
            return true;
        }
    }
    return false;
}

void bind_entry(py::module_& m) {
    py::class_<EntryView>(m, "_ActionEntryView")
        .def("__len__", [](const EntryView& v) { return py::len(entry_keys(entry_of(v))); })
        .def("__iter__", [](const EntryView& v) { return iter_of(entry_keys(entry_of(v))); })
        .def("__contains__",
             [](const EntryView& v, py::handle key) {
                 const auto k = text_key(key);
                 auto* e = entry_of(v);
                 return k && e && entry_item(v, *e, *k);
             })
        .def("__getitem__",
             [](const EntryView& v, py::handle key) -> py::object {
                 const auto k = text_key(key);
                 auto* e = entry_of(v);
                 py::object item = (k && e) ? entry_item(v, *e, *k) : py::object();
                 if (!item) key_error(key);
                 return item;
             })
        .def("__setitem__",
             [](const EntryView& v, py::handle key, py::handle value) {
                 const auto k = text_key(key);
                 if (!k) throw py::type_error("keys of an action entry are texts");
                 entry_set(v, *k, value);
             })
        .def("__delitem__",
             [](const EntryView& v, py::handle key) {
                 const auto k = text_key(key);
                 auto* e = entry_of(v);
                 if (!k || !e || !entry_erase(*e, *k)) key_error(key);
             })
        .def("clear",
             [](const EntryView& v) {
                 if (auto* e = entry_of(v)) *e = model::UserActions{};
             })
        .def(
            "pop",
            [](const EntryView& v, py::handle key, py::args rest) -> py::object {
                const auto k = text_key(key);
                auto* e = entry_of(v);
                py::object item = (k && e) ? entry_item(v, *e, *k) : py::object();
                if (!item) {
                    if (rest.size() > 0) return rest[0];
                    key_error(key);
                }
                py::object out = snapshot(item);
                entry_erase(*entry_of(v), *k);
                return out;
            })
        .def(
            "setdefault",
            [](const EntryView& v, py::handle key, py::object fallback) -> py::object {
                const auto k = text_key(key);
                if (!k) throw py::type_error("keys of an action entry are texts");
                if (auto* e = entry_of(v))
                    if (py::object item = entry_item(v, *e, *k)) return item;
                entry_set(v, *k, fallback);
                return entry_item(v, *entry_of(v), *k);
            },
            py::arg("key"), py::arg("default") = py::none());
}

// ---- a time list --------------------------------------------------------------------------------

model::TimeList* times_of(const TimesView& v) {
    auto* users = v.st->recent_actions.find(v.path.guild);
    auto* e = users ? users->find(v.path.member) : nullptr;
    return e ? e->find(v.path.key) : nullptr;
}
model::TimeList& make_times(const TimesView& v) {
    return v.st->recent_actions[v.path.guild][v.path.member].list(v.path.key);
}

py::list times_list(const TimesView& v) {
    const auto* t = times_of(v);
    return t ? py::list(py::cast(t->values())) : py::list();
}

Py_ssize_t normalise(Py_ssize_t i, Py_ssize_t n, bool clamp) {
    if (i < 0) i += n;
    if (clamp) return std::max<Py_ssize_t>(0, std::min(i, n));
    if (i < 0 || i >= n) throw py::index_error("list index out of range");
    return i;
}

// A slice write or delete is applied to a Python copy and the list written back whole.
void rewrite(const TimesView& v, const std::function<void(py::list&)>& change) {
    py::list copy = times_list(v);
    change(copy);
    auto values = copy.cast<std::vector<double>>();
    make_times(v) = std::move(values);
}

void bind_times(py::module_& m) {
    py::class_<TimesView>(m, "_TimeListView")
        .def("__len__", [](const TimesView& v) { return times_of(v) ? times_of(v)->size() : 0; })
        .def("__iter__", [](const TimesView& v) { return iter_of(times_list(v)); })
        .def("__getitem__",
             [](const TimesView& v, py::handle index) -> py::object {
                 if (PySlice_Check(index.ptr())) return times_list(v)[index];
                 const auto* t = times_of(v);
                 const Py_ssize_t n = t ? static_cast<Py_ssize_t>(t->size()) : 0;
                 const Py_ssize_t i = normalise(index.cast<Py_ssize_t>(), n, false);
                 return py::float_(t->values()[static_cast<std::size_t>(i)]);
             })
        .def("__setitem__",
             [](const TimesView& v, py::handle index, py::handle value) {
                 rewrite(v, [&](py::list& l) { l[index] = value; });
             })
        .def("__delitem__",
             [](const TimesView& v, py::handle index) {
                 rewrite(v, [&](py::list& l) {
                     if (PyObject_DelItem(l.ptr(), index.ptr()) != 0) throw py::error_already_set();
                 });
             })
        .def("insert",
             [](const TimesView& v, Py_ssize_t index, double value) {
                 const auto* t = times_of(v);
                 const Py_ssize_t n = t ? static_cast<Py_ssize_t>(t->size()) : 0;
                 if (normalise(index, n, true) == n) {
                     make_times(v).push_back(value);
                     return;
                 }
                 rewrite(v, [&](py::list& l) { l.insert(index, value); });
             })
        .def("append", [](const TimesView& v, double value) { make_times(v).push_back(value); })
        .def("extend",
             [](const TimesView& v, py::iterable values) {
                 std::vector<double> more;
                 for (auto x : values) more.push_back(x.cast<double>());
                 auto& t = make_times(v);
                 for (double x : more) t.push_back(x);
             })
        .def("clear", [](const TimesView& v) { make_times(v) = std::vector<double>{}; })
        .def("__eq__",
             [](const TimesView& v, py::handle other) -> py::object {
                 if (py::isinstance<TimesView>(other)) return py::bool_(times_list(v).equal(times_list(other.cast<TimesView>())));
                 if (!PyList_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(times_list(v).equal(other));
             })
        .def("__repr__", [](const TimesView& v) { return py::repr(times_list(v)); });
}

// ---- the channel-id set --------------------------------------------------------------------------

std::set<std::int64_t>* ids_of(const ChannelIdsView& v) {
    auto* users = v.st->recent_actions.find(v.path.guild);
    auto* e = users ? users->find(v.path.member) : nullptr;
    return (e && e->channel_ids) ? &*e->channel_ids : nullptr;
}
std::set<std::int64_t>& make_ids(const ChannelIdsView& v) {
    auto& e = make_entry(v, v.path);
    if (!e.channel_ids) e.channel_ids.emplace();
    return *e.channel_ids;
}
py::list id_list(const ChannelIdsView& v) {
    py::list out;
    if (const auto* ids = ids_of(v))
        for (auto id : *ids) out.append(py::int_(id));
    return out;
}

void bind_ids(py::module_& m) {
    py::class_<ChannelIdsView>(m, "_ChannelIdsView")
        .def("__len__", [](const ChannelIdsView& v) { return ids_of(v) ? ids_of(v)->size() : 0; })
        .def("__iter__", [](const ChannelIdsView& v) { return iter_of(id_list(v)); })
        .def("__contains__",
             [](const ChannelIdsView& v, py::handle key) {
                 const auto id = id_key(key);
                 const auto* ids = ids_of(v);
                 return id && ids && ids->count(*id);
             })
        .def("add", [](const ChannelIdsView& v, py::handle id) { make_ids(v).insert(id_for_write(id)); })
        .def("discard",
             [](const ChannelIdsView& v, py::handle key) {
                 const auto id = id_key(key);
                 if (auto* ids = ids_of(v); id && ids) ids->erase(*id);
             })
        .def("clear",
             [](const ChannelIdsView& v) {
                 if (auto* ids = ids_of(v)) ids->clear();
             })
        .def_static("_from_iterable", [](py::iterable it) { return py::set(it); })
        .def("__repr__", [](const ChannelIdsView& v) { return py::repr(py::set(id_list(v))); });
}

// ---- an author's content records --------------------------------------------------------------------

std::deque<model::ContentRecord>* records_of(const RecordsView& v) {
    auto* authors = v.st->recent_message_contents.find(v.path.guild);
    return authors ? authors->find(v.path.member) : nullptr;
}
std::deque<model::ContentRecord>& make_records(const RecordsView& v) {
    return v.st->recent_message_contents[v.path.guild][v.path.member];
}
py::list record_list(const RecordsView& v) {
    py::list out;
    if (const auto* list = records_of(v))
        for (const auto& r : *list) out.append(record_dict(r));
    return out;
}
void rewrite(const RecordsView& v, const std::function<void(py::list&)>& change) {
    py::list copy = record_list(v);
    change(copy);
    auto records = records_from(copy);
    make_records(v) = std::move(records);
}

void bind_records(py::module_& m) {
    py::class_<RecordsView>(m, "_ContentRecordsView")
        .def("__len__", [](const RecordsView& v) { return records_of(v) ? records_of(v)->size() : 0; })
        .def("__iter__",
             [](const RecordsView& v) {
                 py::list out;
                 const std::size_t n = records_of(v) ? records_of(v)->size() : 0;
                 for (std::size_t i = 0; i < n; ++i) out.append(py::cast(RecordView{{v.holder, v.st}, v.path, i}));
                 return iter_of(out);
             })
        .def("__getitem__",
             [](const RecordsView& v, py::handle index) -> py::object {
                 if (PySlice_Check(index.ptr())) return record_list(v)[index];
                 const auto* list = records_of(v);
                 const Py_ssize_t n = list ? static_cast<Py_ssize_t>(list->size()) : 0;
                 const Py_ssize_t i = normalise(index.cast<Py_ssize_t>(), n, false);
                 return py::cast(RecordView{{v.holder, v.st}, v.path, static_cast<std::size_t>(i)});
             })
        .def(
            "pop",
            [](const RecordsView& v, Py_ssize_t index) -> py::object {
                auto* list = records_of(v);
                const Py_ssize_t n = list ? static_cast<Py_ssize_t>(list->size()) : 0;
                if (n == 0) throw py::index_error("pop from empty list");
                const auto i = static_cast<std::size_t>(normalise(index, n, false));
                py::dict out = record_dict((*list)[i]);
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
                return out;
            },
            py::arg("index") = -1)
        .def("__setitem__",
             [](const RecordsView& v, py::handle index, py::handle value) {
                 rewrite(v, [&](py::list& l) { l[index] = value; });
             })
        .def("__delitem__",
             [](const RecordsView& v, py::handle index) {
                 rewrite(v, [&](py::list& l) {
                     if (PyObject_DelItem(l.ptr(), index.ptr()) != 0) throw py::error_already_set();
                 });
             })
        .def("insert",
             [](const RecordsView& v, Py_ssize_t index, py::handle value) {
                 rewrite(v, [&](py::list& l) { l.insert(index, value); });
             })
        .def("append",
             [](const RecordsView& v, py::handle value) {
                 auto record = record_from(value);
                 make_records(v).push_back(std::move(record));
             })
        .def("clear", [](const RecordsView& v) { make_records(v).clear(); })
        .def("__eq__",
             [](const RecordsView& v, py::handle other) -> py::object {
                 if (py::isinstance<RecordsView>(other))
                     return py::bool_(record_list(v).equal(record_list(other.cast<RecordsView>())));
                 if (!PyList_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(record_list(v).equal(other));
             })
        .def("__repr__", [](const RecordsView& v) { return py::repr(record_list(v)); });
}

// ---- "bot_status" of an action entry ----------------------------------------------------------------

constexpr const char* kStatusKeys[] = {"is_bot", "is_webhook"};

model::BotStatus* status_of(const BotStatusView& v) {
    auto* users = v.st->recent_actions.find(v.path.guild);
    auto* e = users ? users->find(v.path.member) : nullptr;
    return (e && e->bot_status) ? &*e->bot_status : nullptr;
}
// The field a key names, or nullptr for a key the map never holds.
bool* status_field(model::BotStatus& s, py::handle key) {
    const auto k = text_key(key);
    if (k == "is_bot") return &s.is_bot;
    if (k == "is_webhook") return &s.is_webhook;
    return nullptr;
}

void bind_bot_status(py::module_& m) {
    py::class_<BotStatusView>(m, "_BotStatusView")
        .def("__len__", [](const BotStatusView& v) { return status_of(v) ? std::size(kStatusKeys) : 0; })
        .def("__iter__",
             [](const BotStatusView& v) {
                 py::list out;
                 if (status_of(v))
                     for (const char* k : kStatusKeys) out.append(py::str(k));
                 return iter_of(out);
             })
        .def("__contains__",
             [](const BotStatusView& v, py::handle key) {
                 auto* s = status_of(v);
                 return s && status_field(*s, key);
             })
        .def("__getitem__",
             [](const BotStatusView& v, py::handle key) -> py::object {
                 auto* s = status_of(v);
                 bool* field = s ? status_field(*s, key) : nullptr;
                 if (!field) key_error(key);
                 return py::bool_(*field);
             })
        .def("__setitem__",
             [](const BotStatusView& v, py::handle key, py::handle value) {
                 model::BotStatus probe;
                 if (!status_field(probe, key)) throw py::type_error("bot_status holds only is_bot and is_webhook");
                 const bool flag = py::bool_(py::reinterpret_borrow<py::object>(value));
                 auto& e = make_entry(v, v.path);
                 if (!e.bot_status) e.bot_status.emplace();
                 *status_field(*e.bot_status, key) = flag;
             })
        .def("__delitem__", [](const BotStatusView&, py::handle) {
            throw py::type_error("the fields of bot_status cannot be removed");
        });
}

// ---- one content record ------------------------------------------------------------------------------

constexpr const char* kRecordKeys[] = {"content", "timestamp", "channel_id", "is_reply", "is_bot", "is_webhook"};

model::ContentRecord* record_of(const RecordView& v) {
    auto* authors = v.st->recent_message_contents.find(v.path.guild);
    auto* list = authors ? authors->find(v.path.member) : nullptr;
    return (list && v.index < list->size()) ? &(*list)[v.index] : nullptr;
}

py::object record_field(const model::ContentRecord& r, const std::string& key) {
    if (key == "content") return py::str(r.content);
    if (key == "timestamp") return py::float_(r.timestamp);
    if (key == "channel_id") return py::int_(r.channel_id);
    if (key == "is_reply") return py::bool_(r.is_reply);
    if (key == "is_bot") return py::bool_(r.is_bot);
    if (key == "is_webhook") return py::bool_(r.is_webhook);
    return py::object();
}

void bind_record(py::module_& m) {
    py::class_<RecordView>(m, "_ContentRecordView")
        .def("__len__", [](const RecordView& v) { return record_of(v) ? std::size(kRecordKeys) : 0; })
        .def("__iter__",
             [](const RecordView& v) {
                 py::list out;
                 if (record_of(v))
                     for (const char* k : kRecordKeys) out.append(py::str(k));
                 return iter_of(out);
             })
        .def("__contains__",
             [](const RecordView& v, py::handle key) {
                 const auto k = text_key(key);
                 const auto* r = record_of(v);
                 return k && r && record_field(*r, *k);
             })
        .def("__getitem__",
             [](const RecordView& v, py::handle key) -> py::object {
                 const auto k = text_key(key);
                 const auto* r = record_of(v);
                 py::object value = (k && r) ? record_field(*r, *k) : py::object();
                 if (!value) key_error(key);
                 return value;
             })
        .def("__setitem__",
             [](const RecordView& v, py::handle key, py::handle value) {
                 const auto k = text_key(key).value_or("");
                 const auto obj = py::reinterpret_borrow<py::object>(value);
                 // Converted before the record is looked up: the conversion may run Python code.
                 model::ContentRecord field_source;
                 try {
                     if (k == "content") field_source.content = obj.cast<std::string>();
                     else if (k == "timestamp") field_source.timestamp = obj.cast<double>();
                     else if (k == "channel_id") field_source.channel_id = obj.cast<std::int64_t>();
                 } catch (const py::cast_error&) {
                     throw py::type_error("a content record's " + k + " cannot hold " +
                                          std::string(py::str(py::type::of(obj).attr("__name__"))));
                 }
                 if (k == "content" || k == "timestamp" || k == "channel_id") {
                 } else if (k == "is_reply") field_source.is_reply = py::bool_(obj);
                 else if (k == "is_bot") field_source.is_bot = py::bool_(obj);
                 else if (k == "is_webhook") field_source.is_webhook = py::bool_(obj);
                 else throw py::type_error("a content record holds only content, timestamp, channel_id, is_reply, "
                                           "is_bot and is_webhook");
                 auto* r = record_of(v);
                 if (!r) throw py::index_error("the content record is no longer stored");
                 if (k == "content") r->content = std::move(field_source.content);
                 else if (k == "timestamp") r->timestamp = field_source.timestamp;
                 else if (k == "channel_id") r->channel_id = field_source.channel_id;
                 else if (k == "is_reply") r->is_reply = field_source.is_reply;
                 else if (k == "is_bot") r->is_bot = field_source.is_bot;
                 else r->is_webhook = field_source.is_webhook;
             })
        .def("__delitem__", [](const RecordView&, py::handle) {
            throw py::type_error("the fields of a content record cannot be removed");
        });
}

// ---- a quarantine record and the lists and maps inside it -----------------------------------------

const model::Json* find_json(const View& v, const JsonPath& p) {
    auto* members = v.st->quarantined_users.find(p.guild);
    const model::Json* j = members ? members->find(p.member) : nullptr;
    for (const auto& step : p.steps) {
        if (!j) return nullptr;
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!j->is_object()) return nullptr;
            const auto it = j->find(*key);
            j = it == j->end() ? nullptr : &*it;
        } else {
            const auto index = std::get<std::size_t>(step);
            if (!j->is_array() || index >= j->size()) return nullptr;
            j = &(*j)[index];
        }
    }
    return j;
}
model::Json* find_json_mut(const View& v, const JsonPath& p) { return const_cast<model::Json*>(find_json(v, p)); }

const model::Json* object_at(const View& v, const JsonPath& p) {
    const auto* j = find_json(v, p);
    return (j && j->is_object()) ? j : nullptr;
}
const model::Json* array_at(const View& v, const JsonPath& p) {
    const auto* j = find_json(v, p);
    return (j && j->is_array()) ? j : nullptr;
}

// The object or array the path names, made again when a write finds it gone: a missing
// member key is created, a missing list position is an IndexError. Checked in full before
// anything is created, so a failed write leaves the store as it was.
model::Json& make_json(const View& v, const JsonPath& p, bool array) {
    auto* members = v.st->quarantined_users.find(p.guild);
    const model::Json* j = members ? members->find(p.member) : nullptr;
    const auto shape_error = [] { return py::type_error("the quarantine record no longer has this shape"); };
    for (const auto& step : p.steps) {
        if (j && j->is_null()) j = nullptr;
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!j) continue;
            if (!j->is_object()) throw shape_error();
            const auto it = j->find(*key);
            j = it == j->end() ? nullptr : &*it;
        } else {
            const auto index = std::get<std::size_t>(step);
            if (!j || !j->is_array() || index >= j->size()) throw py::index_error("list index out of range");
            j = &(*j)[index];
        }
    }
    if (j && !j->is_null() && (array ? !j->is_array() : !j->is_object())) throw shape_error();

    model::Json* out = &v.st->quarantined_users[p.guild][p.member];
    for (const auto& step : p.steps) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (out->is_null()) *out = model::Json::object();
            out = &(*out)[*key];
        } else {
            out = &(*out)[std::get<std::size_t>(step)];
        }
    }
    if (out->is_null()) *out = array ? model::Json::array() : model::Json::object();
    return *out;
}

py::object json_child(const View& v, JsonPath path, const model::Json& value) {
    if (value.is_object()) return py::cast(JsonObjectView{{v.holder, v.st}, std::move(path)});
    if (value.is_array()) return py::cast(JsonArrayView{{v.holder, v.st}, std::move(path)});
    return from_json(value);
}

JsonPath child_path(const JsonPath& p, JsonStep step) {
    JsonPath out = p;
    out.steps.push_back(std::move(step));
    return out;
}

// A Python value as JSON. Views inside plain dicts and lists are copied out first; a view
// itself is copied straight from the store.
py::object plain(py::handle value, int depth = 0) {
    if (depth > model::kMaxJsonDepth) return py::reinterpret_borrow<py::object>(value);  // to_json refuses it
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto kv : py::reinterpret_borrow<py::dict>(value)) out[kv.first] = plain(kv.second, depth + 1);
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (auto x : value) out.append(plain(x, depth + 1));
        return out;
    }
    return snapshot(value);
}

model::Json json_value(py::handle value) {
    if (py::isinstance<JsonObjectView>(value)) {
        const auto& v = value.cast<const JsonObjectView&>();
        const auto* j = object_at(v, v.path);
        return j ? *j : model::Json::object();
    }
    if (py::isinstance<JsonArrayView>(value)) {
        const auto& v = value.cast<const JsonArrayView&>();
        const auto* j = array_at(v, v.path);
        return j ? *j : model::Json::array();
    }
    return to_json(plain(value));
}

std::string member_key(py::handle key) {
    if (auto k = text_key(key)) return *k;
    throw py::type_error("keys of a quarantine record are texts");
}

void bind_json_object(py::module_& m) {
    using V = JsonObjectView;
    py::class_<V>(m, "_RecordMapView")
        .def("__len__", [](const V& v) { return object_at(v, v.path) ? object_at(v, v.path)->size() : 0; })
        .def("__iter__",
             [](const V& v) {
                 py::list out;
                 if (const auto* j = object_at(v, v.path))
                     for (const auto& item : j->items()) out.append(json_str(item.key()));
                 return iter_of(out);
             })
        .def("__contains__",
             [](const V& v, py::handle key) {
                 const auto k = text_key(key);
                 const auto* j = object_at(v, v.path);
                 return k && j && j->contains(*k);
             })
        .def("__getitem__",
             [](const V& v, py::handle key) -> py::object {
                 const auto k = text_key(key);
                 const auto* j = object_at(v, v.path);
                 const auto it = (k && j) ? j->find(*k) : model::Json::const_iterator();
                 if (!k || !j || it == j->end()) key_error(key);
                 return json_child(v, child_path(v.path, *k), *it);
             })
        .def("__setitem__",
             [](const V& v, py::handle key, py::handle value) {
                 const auto k = member_key(key);
                 auto converted = json_value(value);  // before the store changes: value may view it
                 make_json(v, v.path, false)[k] = std::move(converted);
             })
        .def("__delitem__",
             [](const V& v, py::handle key) {
                 const auto k = text_key(key);
                 auto* j = find_json_mut(v, v.path);
                 if (!k || !j || !j->is_object() || j->erase(*k) == 0) key_error(key);
             })
        .def("clear",
             [](const V& v) {
                 if (auto* j = find_json_mut(v, v.path); j && j->is_object()) j->clear();
             })
        .def(
            "pop",
            [](const V& v, py::handle key, py::args rest) -> py::object {
                const auto k = text_key(key);
                auto* j = find_json_mut(v, v.path);
                if (!k || !j || !j->is_object() || !j->contains(*k)) {
                    if (rest.size() > 0) return rest[0];
                    key_error(key);
                }
                py::object out = from_json((*j)[*k]);
                j->erase(*k);
                return out;
            })
        .def("popitem",
             [](const V& v) -> py::tuple {
                 auto* j = find_json_mut(v, v.path);
                 if (!j || !j->is_object() || j->empty()) throw py::key_error("popitem(): dictionary is empty");
                 const std::string k = j->begin().key();
                 py::object out = from_json(j->begin().value());
                 j->erase(k);
                 return py::make_tuple(json_str(k), out);
             })
        .def(
            "setdefault",
            [](const V& v, py::handle key, py::object fallback) -> py::object {
                const auto k = member_key(key);
                const auto* j = object_at(v, v.path);
                if (!j || !j->contains(k)) {
                    auto converted = json_value(fallback);
                    make_json(v, v.path, false)[k] = std::move(converted);
                }
                return json_child(v, child_path(v.path, k), *find_json(v, child_path(v.path, k)));
            },
            py::arg("key"), py::arg("default") = py::none());
}

void bind_json_array(py::module_& m) {
    using V = JsonArrayView;
    const auto size_of = [](const V& v) -> Py_ssize_t {
        const auto* j = array_at(v, v.path);
        return j ? static_cast<Py_ssize_t>(j->size()) : 0;
    };
    const auto copy_of = [](const V& v) -> py::list {
        const auto* j = array_at(v, v.path);
        return j ? py::list(from_json(*j)) : py::list();
    };
    // A slice write or delete is applied to a Python copy and the list written back whole.
    const auto rewrite = [copy_of](const V& v, const std::function<void(py::list&)>& change) {
        py::list copy = copy_of(v);
        change(copy);
        auto converted = json_value(copy);
        make_json(v, v.path, true) = std::move(converted);
    };
    py::class_<V>(m, "_RecordListView")
        .def("__len__", size_of)
        .def("__iter__",
             [size_of](const V& v) {
                 py::list out;
                 const Py_ssize_t n = size_of(v);
                 for (Py_ssize_t i = 0; i < n; ++i) {
                     auto path = child_path(v.path, static_cast<std::size_t>(i));
                     out.append(json_child(v, path, *find_json(v, path)));
                 }
                 return iter_of(out);
             })
        .def("__getitem__",
             [size_of, copy_of](const V& v, py::handle index) -> py::object {
                 if (PySlice_Check(index.ptr())) return copy_of(v)[index];
                 const Py_ssize_t i = normalise(index.cast<Py_ssize_t>(), size_of(v), false);
                 auto path = child_path(v.path, static_cast<std::size_t>(i));
                 return json_child(v, path, *find_json(v, path));
             })
        .def("__setitem__",
             [size_of, rewrite](const V& v, py::handle index, py::handle value) {
                 if (PySlice_Check(index.ptr())) return rewrite(v, [&](py::list& l) { l[index] = value; });
                 auto converted = json_value(value);
                 const Py_ssize_t i = normalise(index.cast<Py_ssize_t>(), size_of(v), false);
                 make_json(v, v.path, true)[static_cast<std::size_t>(i)] = std::move(converted);
             })
        .def("__delitem__",
             [size_of, rewrite](const V& v, py::handle index) {
                 if (PySlice_Check(index.ptr()))
                     return rewrite(v, [&](py::list& l) {
                         if (PyObject_DelItem(l.ptr(), index.ptr()) != 0) throw py::error_already_set();
                     });
                 const Py_ssize_t i = normalise(index.cast<Py_ssize_t>(), size_of(v), false);
                 find_json_mut(v, v.path)->erase(static_cast<std::size_t>(i));
             })
        .def("insert",
             [size_of](const V& v, Py_ssize_t index, py::handle value) {
                 auto converted = json_value(value);
                 const Py_ssize_t i = normalise(index, size_of(v), true);
                 auto& j = make_json(v, v.path, true);
                 j.insert(j.begin() + i, std::move(converted));
             })
        .def("append",
             [](const V& v, py::handle value) {
                 auto converted = json_value(value);
                 make_json(v, v.path, true).push_back(std::move(converted));
             })
        .def(
            "pop",
            [size_of](const V& v, Py_ssize_t index) -> py::object {
                const Py_ssize_t n = size_of(v);
                if (n == 0) throw py::index_error("pop from empty list");
                const auto i = static_cast<std::size_t>(normalise(index, n, false));
                auto* j = find_json_mut(v, v.path);
                py::object out = from_json((*j)[i]);
                j->erase(i);
                return out;
            },
            py::arg("index") = -1)
        .def("clear",
             [](const V& v) {
                 if (auto* j = find_json_mut(v, v.path); j && j->is_array()) j->clear();
             })
        .def("__eq__",
             [copy_of](const V& v, py::handle other) -> py::object {
                 if (!py::isinstance<V>(other) && !PyList_Check(other.ptr()))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(copy_of(v).equal(plain(other)));
             })
        .def("__repr__", [copy_of](const V& v) { return py::repr(copy_of(v)); });
}

// The collections.abc mixins (get, items, pop, update, remove, index, ...) complete each view
// from the methods above; registering the view makes isinstance() and == with plain dicts,
// lists and sets work as for those.
void complete(py::module_& m, const char* cls_name, const char* abc, std::initializer_list<const char*> mixins) {
    py::object cls = m.attr(cls_name);
    py::object base = py::module_::import("collections.abc").attr(abc);
    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    for (const char* name : mixins) {
        // What the view defines itself stays; what it only inherits from object is replaced.
        const bool own = py::hasattr(cls, name) &&
                         !(py::hasattr(object_type, name) && cls.attr(name).is(object_type.attr(name)));
        if (!own && py::hasattr(base, name)) cls.attr(name) = base.attr(name);
    }
    base.attr("register")(cls);
    cls.attr("__hash__") = py::none();
}

py::object repr_as_dict(py::handle cls) {
    return py::cpp_function(
        [](py::handle self) { return py::repr(py::dict(py::reinterpret_borrow<py::object>(self))); },
        py::is_method(cls));
}

}  // namespace

model::ActionStore actions_from(py::handle value) {
    model::ActionStore store;
    for (auto kv : items_of(value)) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        store[pair[0].cast<std::int64_t>()] = users_from(pair[1]);
    }
    return store;
}

model::ContentRecords contents_from(py::handle value) {
    model::ContentRecords records;
    for (auto kv : items_of(value)) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        records[pair[0].cast<std::int64_t>()] = authors_from(pair[1]);
    }
    return records;
}

model::QuarantineTable quarantine_from(py::handle value) {
    model::QuarantineTable table;
    for (auto kv : items_of(value)) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        table[pair[0].cast<std::int64_t>()] = members_from(pair[1]);
    }
    return table;
}

py::object actions_view(py::handle holder) {
    return py::cast(MapView<ActionsRoot>{{py::reinterpret_borrow<py::object>(holder), &holder.cast<CogState&>()}, {}});
}
py::object contents_view(py::handle holder) {
    return py::cast(MapView<ContentsRoot>{{py::reinterpret_borrow<py::object>(holder), &holder.cast<CogState&>()}, {}});
}
py::object quarantine_view(py::handle holder) {
    return py::cast(
        MapView<QuarantineRoot>{{py::reinterpret_borrow<py::object>(holder), &holder.cast<CogState&>()}, {}});
}
py::object configs_view(py::handle holder) {
    return py::cast(MapView<ConfigsRoot>{{py::reinterpret_borrow<py::object>(holder), &holder.cast<CogState&>()}, {}});
}

void bind_state_views(py::module_& m) {
    bind_map<ActionsRoot>(m, "_ActionStoreView");
    bind_map<ActionsGuild>(m, "_GuildActionsView");
    bind_map<ContentsRoot>(m, "_ContentRecordsStoreView");
    bind_map<ContentsGuild>(m, "_GuildContentRecordsView");
    bind_map<QuarantineRoot>(m, "_QuarantineView");
    bind_map<QuarantineGuild>(m, "_GuildQuarantineView");
    bind_map<ConfigsRoot>(m, "_GuildConfigsView");
    bind_entry(m);
    bind_times(m);
    bind_ids(m);
    bind_records(m);
    bind_bot_status(m);
    bind_record(m);
    bind_json_object(m);
    bind_json_array(m);

    const auto mapping = {"get", "keys", "items", "values", "pop", "popitem", "setdefault", "clear", "update",
                          "__eq__", "__ne__"};
    for (const char* name : {"_ActionStoreView", "_GuildActionsView", "_ContentRecordsStoreView",
                             "_GuildContentRecordsView", "_QuarantineView", "_GuildQuarantineView",
                             "_GuildConfigsView", "_ActionEntryView", "_BotStatusView", "_ContentRecordView",
                             "_RecordMapView"}) {
        complete(m, name, "MutableMapping", mapping);
        m.attr(name).attr("__repr__") = repr_as_dict(m.attr(name));
    }
    const auto sequence = {"__contains__", "__reversed__", "index", "count", "pop", "remove", "reverse", "__iadd__",
                           "extend"};
    complete(m, "_TimeListView", "MutableSequence", sequence);
    complete(m, "_ContentRecordsView", "MutableSequence", sequence);
    complete(m, "_RecordListView", "MutableSequence", sequence);
    complete(m, "_ChannelIdsView", "MutableSet",
             {"remove", "pop", "__ior__", "__iand__", "__ixor__", "__isub__", "__le__", "__lt__", "__eq__", "__ne__",
              "__gt__", "__ge__", "__and__", "__rand__", "__or__", "__ror__", "__sub__", "__rsub__", "__xor__",
              "__rxor__", "isdisjoint"});
}

}  // namespace qm::core
