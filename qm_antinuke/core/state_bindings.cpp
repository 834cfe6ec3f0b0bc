// Python faces of the frame's state: the AntiNukeConfig record and read views of the cog's
// maps. The views are snapshots built on each access; the live state is in C++.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

namespace {

py::object path_object(const std::filesystem::path& p) {
    static auto* Path = new py::object(py::module_::import("pathlib").attr("Path"));
    return (*Path)(p.string());
}

template <class V, class F>
py::dict id_dict(const model::IdMap<V>& map, F convert) {
    py::dict out;
    for (const auto& [id, value] : map) out[py::int_(id)] = convert(value);
    return out;
}

py::dict actions_view(const model::ActionStore& store) {
    return id_dict(store, [](const model::IdMap<model::UserActions>& users) {
        return id_dict(users, [](const model::UserActions& u) {
            py::dict entry;
            for (const auto& [key, times] : u.lists) entry[py::str(key)] = py::cast(times);
            if (u.channel_ids) {
                py::set ids;
                for (auto id : *u.channel_ids) ids.add(py::int_(id));
                entry["channel_ids"] = ids;
            }
            if (u.bot_status) {
                py::dict status;
                status["is_bot"] = u.bot_status->is_bot;
                status["is_webhook"] = u.bot_status->is_webhook;
                entry["bot_status"] = status;
            }
            return entry;
        });
    });
}

model::ActionStore actions_from(py::handle value) {
    model::ActionStore store;
    for (auto g : py::reinterpret_borrow<py::dict>(value)) {
        auto& users = store[g.first.cast<std::int64_t>()];
        for (auto u : py::reinterpret_borrow<py::dict>(g.second)) {
            auto& entry = users[u.first.cast<std::int64_t>()];
            for (auto k : py::reinterpret_borrow<py::dict>(u.second)) {
                auto key = k.first.cast<std::string>();
                if (key == "channel_ids") {
                    entry.channel_ids.emplace();
                    for (auto id : k.second) entry.channel_ids->insert(id.cast<std::int64_t>());
                } else if (key == "bot_status") {
                    py::dict s = py::reinterpret_borrow<py::dict>(k.second);
                    entry.bot_status = model::BotStatus{py::bool_(s.attr("get")("is_bot", false)),
                                                        py::bool_(s.attr("get")("is_webhook", false))};
                } else {
                    entry.list(key) = k.second.cast<std::vector<double>>();
                }
            }
        }
    }
    return store;
}

py::dict contents_view(const model::ContentRecords& records) {
    return id_dict(records, [](const model::IdMap<std::deque<model::ContentRecord>>& authors) {
        return id_dict(authors, [](const std::deque<model::ContentRecord>& list) {
            py::list out;
            for (const auto& r : list) {
                py::dict d;
                d["content"] = r.content;
                d["timestamp"] = r.timestamp;
                d["channel_id"] = py::int_(r.channel_id);
                d["is_reply"] = r.is_reply;
                d["is_bot"] = r.is_bot;
                d["is_webhook"] = r.is_webhook;
                out.append(d);
            }
            return out;
        });
    });
}

model::ContentRecords contents_from(py::handle value) {
    model::ContentRecords records;
    for (auto g : py::reinterpret_borrow<py::dict>(value)) {
        auto& authors = records[g.first.cast<std::int64_t>()];
        for (auto a : py::reinterpret_borrow<py::dict>(g.second)) {
            auto& list = authors[a.first.cast<std::int64_t>()];
            for (auto item : a.second) {
                py::dict d = py::reinterpret_borrow<py::dict>(item);
                model::ContentRecord r;
                r.content = d.attr("get")("content", "").cast<std::string>();
                r.timestamp = d["timestamp"].cast<double>();
                r.channel_id = d.attr("get")("channel_id", 0).cast<std::int64_t>();
                r.is_reply = py::bool_(d.attr("get")("is_reply", false));
                r.is_bot = py::bool_(d.attr("get")("is_bot", false));
                r.is_webhook = py::bool_(d.attr("get")("is_webhook", false));
                list.push_back(std::move(r));
            }
        }
    }
    return records;
}

using Getter = py::object (*)(CogState&);

template <class F>
PlainImpl getter(F f) {
    return [f](Args a) -> py::object { return f(state_of(a[0])); };
}

}  // namespace

void bind_state_types(py::module_& m) {
    py::class_<CogState>(m, "_CogState");

    auto cls = py::class_<model::GuildConfig, std::shared_ptr<model::GuildConfig>>(
        m, "AntiNukeConfig", "The AntiNuke settings of one guild.");
    cls.def(py::init<>());
    for (const std::string& field : model::GuildConfig::field_names()) {
        cls.def_property(
            field.c_str(), [field](const model::GuildConfig& c) { return from_json(c.get(field)); },
            [field](model::GuildConfig& c, py::handle v) { c.set(field, to_json(v)); });
    }
    cls.def("to_dict", [](const model::GuildConfig& c) { return from_json(c.to_json()); });
    py::object factory = py::cpp_function(
        [](py::handle /*type*/, py::handle data) {
            if (!PyDict_Check(data.ptr())) throw py::type_error("from_dict expects a dict");
            auto cfg = std::make_shared<model::GuildConfig>(model::GuildConfig::from_json(to_json(data)));
            return cfg;
        },
        py::name("from_dict"), py::arg("cls"), py::arg("data"));
    cls.attr("from_dict") = py::reinterpret_steal<py::object>(PyClassMethod_New(factory.ptr()));
    cls.def("__repr__", [](const model::GuildConfig& c) { return "AntiNukeConfig(" + c.to_json().dump() + ")"; });
}

void add_state_properties(py::dict& ns) {
    const std::string owner = "AntiNuke";
    auto prop = [&](const char* name, PlainImpl get, PlainImpl set = {}) {
        ns[name] = make_property(owner, name, std::move(get), std::move(set));
    };
    prop("APP_ID", getter([](CogState& st) -> py::object {
             return st.app_id ? py::object(py::int_(*st.app_id)) : py::object(py::none());
         }));
    prop("config_dir", getter([](CogState& st) { return path_object(st.config_dir); }));
    prop("backup_dir", getter([](CogState& st) { return path_object(st.backup_dir); }));
    prop("cache_dir", getter([](CogState& st) { return path_object(st.cache_dir); }));
    prop("redis_cache", getter([](CogState& st) { return st.redis_cache; }));
    prop("rate_limiter", getter([](CogState& st) { return st.rate_limiter; }));
    prop("guild_configs", getter([](CogState& st) -> py::object {
             return id_dict(st.guild_configs, [](const ConfigPtr& c) { return py::cast(c); });
         }));
    prop("recent_actions", getter([](CogState& st) -> py::object { return actions_view(st.recent_actions); }),
         [](Args a) -> py::object {
             state_of(a[0]).recent_actions = actions_from(a[1]);
             return py::none();
         });
    prop("recent_message_contents",
         getter([](CogState& st) -> py::object { return contents_view(st.recent_message_contents); }),
         [](Args a) -> py::object {
             state_of(a[0]).recent_message_contents = contents_from(a[1]);
             return py::none();
         });
    prop("quarantined_users",
         getter([](CogState& st) -> py::object {
             return id_dict(st.quarantined_users, [](const model::IdMap<model::Json>& members) {
                 return id_dict(members, [](const model::Json& r) { return from_json(r); });
             });
         }),
         [](Args a) -> py::object {
             model::QuarantineTable table;
             for (auto g : py::reinterpret_borrow<py::dict>(a[1])) {
                 auto& members = table[g.first.cast<std::int64_t>()];
                 for (auto m : py::reinterpret_borrow<py::dict>(g.second))
                     members[m.first.cast<std::int64_t>()] = to_json(m.second);
             }
             state_of(a[0]).quarantined_users = std::move(table);
             return py::none();
         });
    prop("message_cache", getter([](CogState& st) -> py::object {
             return id_dict(st.message_cache, [](const py::object& v) { return v; });
         }));
    prop("recovery_locks", getter([](CogState& st) -> py::object {
             return id_dict(st.recovery_locks, [](bool v) { return py::bool_(v); });
         }));
    prop("message_cache_locks", getter([](CogState& st) -> py::object {
             return id_dict(st.message_cache_locks, [](const py::object& v) { return v; });
         }));
    prop("_perm_audit_cooldowns", getter([](CogState& st) -> py::object {
             return id_dict(st.perm_audit_cooldowns, [](double v) { return py::float_(v); });
         }));
    auto nested = [](const model::IdMap<model::IdMap<double>>& m) -> py::object {
        return id_dict(m, [](const model::IdMap<double>& inner) {
            return id_dict(inner, [](double v) { return py::float_(v); });
        });
    };
    prop("_nick_revert_cooldowns", getter([nested](CogState& st) { return nested(st.nick_revert_cooldowns); }));
    prop("_nick_revert_backoff", getter([nested](CogState& st) { return nested(st.nick_revert_backoff); }));
    prop("_active_punishments", getter([](CogState& st) -> py::object {
             if (!st.active_punishments) throw py::attribute_error("'AntiNuke' object has no attribute '_active_punishments'");
             py::set out;
             for (const auto& k : *st.active_punishments) out.add(py::str(k));
             return out;
         }));
}

}  // namespace qm::core
