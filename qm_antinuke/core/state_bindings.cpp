// Python faces of the frame's state: the AntiNukeConfig record and the cog's attributes. Every
// map a host may read and change is a live view of the state (state_views*.cpp), and so is
// every list or map a settings field holds.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/state_views.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

namespace {

py::object path_object(const std::filesystem::path& p) {
    static auto* Path = new py::object(py::module_::import("pathlib").attr("Path"));
    return (*Path)(p.string());
}

template <class F>
PlainImpl getter(F f) {
    return [f](Args a) -> py::object { return f(state_of(a[0])); };
}

}  // namespace

void bind_state_types(py::module_& m) {
    bind_state_holder(m);
    bind_state_views(m);
    bind_cog_views(m);

    auto cls = py::class_<model::GuildConfig, std::shared_ptr<model::GuildConfig>>(
        m, "AntiNukeConfig", "The AntiNuke settings of one guild.");
    cls.def(py::init<>());
    for (const std::string& field : model::GuildConfig::field_names()) {
        // A list or map reads as a live view of the record's own value, so a change made in
        // place reaches the record (and its next save); the value is converted before the
        // record is touched.
        cls.def_property(
            field.c_str(), [field](const ConfigPtr& c) { return field_view(c, field); },
            [field](model::GuildConfig& c, py::handle v) { c.set(field, field_json(v)); });
    }
    cls.def("to_dict", [](const model::GuildConfig& c) { return from_json(c.to_json()); });
    py::object factory = py::cpp_function(
        [](py::handle /*type*/, py::handle data) {
            if (!is_dict(data)) throw py::type_error("from_dict expects a dict");
            // Each field's value is read with data.get and copied, so the record keeps nothing
            // of `data`; keys that name no field are not read at all.
            model::Json fields = model::Json::object();
            const py::object get = data.attr("get");
            const py::object absent = py::module_::import("builtins").attr("object")();
            for (const std::string& field : model::GuildConfig::field_names()) {
                py::object value = get(field, absent);
                if (!value.is(absent)) fields[field] = field_json(value);
            }
            return std::make_shared<model::GuildConfig>(model::GuildConfig::from_json(fields));
        },
        py::name("from_dict"), py::arg("cls"), py::arg("data"));
    cls.attr("from_dict") = classmethod(factory);
    cls.def("__repr__", [](const model::GuildConfig& c) { return "AntiNukeConfig(" + str_of_json(c.to_json()) + ")"; });
    // Copied and pickled by its fields' values, so that a deep copy of guild_configs copies the
    // records.
    cls.def(py::pickle([](const model::GuildConfig& c) { return from_json(c.to_json()); },
                       [](const py::dict& state) {
                           auto cfg = std::make_shared<model::GuildConfig>();
                           for (const std::string& field : model::GuildConfig::field_names())
                               if (state.contains(field)) cfg->set(field, field_json(state[field.c_str()]));
                           return cfg;
                       }));
}

namespace {
// Assigning a whole mapping converts it first, so a bad one leaves the state as it was.
void set_recent_actions(py::object self, py::object value) {
    auto store = actions_from(value);
    state_of(self).recent_actions = std::move(store);
}
void set_recent_message_contents(py::object self, py::object value) {
    auto records = contents_from(value);
    state_of(self).recent_message_contents = std::move(records);
}
void set_quarantined_users(py::object self, py::object value) {
    auto table = checked_quarantine(value);
    state_of(self).quarantined_users = std::move(table);
}
}  // namespace

void add_state_properties(py::dict& ns) {
    const std::string owner = "AntiNuke";
    declare_state_slot(ns);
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
    // The live maps: the getter hands out a view of the state's owner; assigning a whole
    // mapping replaces the map's contents.
    auto view = [](py::object (*make)(py::handle)) {
        return PlainImpl([make](Args a) -> py::object { return make(state_holder(a[0])); });
    };
    prop("guild_configs", view(&configs_view));
    prop("recent_actions", view(&actions_view), plain_impl<&set_recent_actions>());
    prop("recent_message_contents", view(&contents_view), plain_impl<&set_recent_message_contents>());
    prop("quarantined_users", view(&quarantine_view), plain_impl<&set_quarantined_users>());
    add_cog_map_properties(ns);
}

}  // namespace qm::core
