// Live Python views of the cog's maps. A view holds the state's owner and the ids of its
// path, and looks the path up again at every access (hash lookups, so a read costs the same
// whatever the store holds). Holding no pointer into the store, a view stays safe while the
// store changes under it: entries removed meanwhile read as missing, and a write through a
// view whose entry went creates it again, as a write through a stale dict would not.
//
// Nested maps, time lists and the channel-id sets are views; the leaves that are records
// (a message content record, a quarantine record, "bot_status") are handed out as copies and
// written back whole when set.
#include "qm_antinuke/core/state_views.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
    return key.cast<std::string>();
}

py::iterator iter_of(py::list items) { return py::iter(items); }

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
        members[pair[0].cast<std::int64_t>()] = to_json(pair[1]);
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
    static py::object child(const View&, const Path&, std::int64_t, model::Json& record) { return from_json(record); }
    static model::Json from_py(py::handle value) { return to_json(value); }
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
    if (py::isinstance(value, abc->attr("MutableSequence"))) return py::list(py::reinterpret_borrow<py::object>(value));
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
    if (key == "bot_status" && e.bot_status) {
        py::dict status;
        status["is_bot"] = e.bot_status->is_bot;
        status["is_webhook"] = e.bot_status->is_webhook;
        return status;
    }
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
        .def("__iter__", [](const RecordsView& v) { return iter_of(record_list(v)); })
        .def("__getitem__",
             [](const RecordsView& v, py::handle index) -> py::object {
                 if (PySlice_Check(index.ptr())) return record_list(v)[index];
                 const auto* list = records_of(v);
                 const Py_ssize_t n = list ? static_cast<Py_ssize_t>(list->size()) : 0;
                 const Py_ssize_t i = normalise(index.cast<Py_ssize_t>(), n, false);
                 return record_dict((*list)[static_cast<std::size_t>(i)]);
             })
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

    const auto mapping = {"get", "keys", "items", "values", "popitem", "update", "__eq__", "__ne__"};
    for (const char* name : {"_ActionStoreView", "_GuildActionsView", "_ContentRecordsStoreView",
                             "_GuildContentRecordsView", "_QuarantineView", "_GuildQuarantineView",
                             "_GuildConfigsView", "_ActionEntryView"}) {
        complete(m, name, "MutableMapping", mapping);
        m.attr(name).attr("__repr__") = repr_as_dict(m.attr(name));
    }
    const auto sequence = {"__contains__", "__reversed__", "index", "count", "pop", "remove", "reverse", "__iadd__",
                           "extend"};
    complete(m, "_TimeListView", "MutableSequence", sequence);
    complete(m, "_ContentRecordsView", "MutableSequence", sequence);
    complete(m, "_ChannelIdsView", "MutableSet",
             {"remove", "pop", "__ior__", "__iand__", "__ixor__", "__isub__", "__le__", "__lt__", "__eq__", "__ne__",
              "__gt__", "__ge__", "__and__", "__rand__", "__or__", "__ror__", "__sub__", "__rsub__", "__xor__",
              "__rxor__", "isdisjoint"});
}

}  // namespace qm::core
