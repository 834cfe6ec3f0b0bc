// Python faces of the frame's state: the AntiNukeConfig record and the cog's attributes. Every
// map a host may read and change is a live view of the state (state_views*.cpp), and so is
// every list or map a settings field holds.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/state_views.hpp"
#include "qm_antinuke/core/state_views_base.hpp"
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

// The record an AntiNukeConfig object holds. One made by AntiNukeConfig.__new__ alone (a
// pickle's first step) holds none until its __init__ or __setstate__ runs: it is refused, as
// a cast would read memory that holds no record.
ConfigPtr record(py::handle self) {
    if (!py::isinstance<model::GuildConfig>(self))  // a method taken from the class, called on another object
        throw py::type_error(std::string("an AntiNukeConfig's method needs an AntiNukeConfig, not ") + type_name(self));
    const auto v_h = reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder();
    if (!v_h || !v_h.holder_constructed())
        throw py::type_error("this AntiNukeConfig was made without its constructor; "
                             "make one with AntiNukeConfig() or AntiNukeConfig.from_dict()");
    return v_h.holder<ConfigPtr>();
}

py::dict fields_of(py::handle self) { return from_json(record(self)->to_json()); }

// The instance slot of a class that Python may not make. pybind11's base class makes a bare
// instance for any of its classes, so the slot is the class's own: its base's __new__ called
// for it (pybind11_object.__new__(T), as object.__new__(T)) is then refused by the
// interpreter, which allows X.__new__(T) only where T makes its instances as X does.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

// What the host never makes itself (the views, their iterators, the state's holder) cannot be
// made from Python: T(), T.__new__(T), its base's __new__ and the calls that reach them (a
// pickle without state) raise TypeError, as for the interpreter's own iterators, and none of
// them is pickled. pybind11 makes the instances it hands out without the slot. Every class
// pybind11 binds here without a constructor of its own is such a class.
void forbid_bare_instances(py::module_& m) {
    const py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    // pybind11's metaclass, the type of every class it binds (AntiNukeConfig is bound by now)
    const py::handle meta = type_of(py::type::of<model::GuildConfig>());
    for (const auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        const py::handle cls = item.second;
        if (!PyType_Check(cls.ptr()) || !type_of(cls).is(meta)) continue;
        // A class bound with a constructor has it as a function; the others only the slot of
        // pybind11's base, which refuses every call.
        const py::object init = cls.attr("__dict__")["__init__"];
        if (!Py_IS_TYPE(init.ptr(), &PyWrapperDescr_Type)) continue;
        const std::string name = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name;
        cls.attr("__new__") = staticmethod(py::cpp_function(
            [name](py::args, py::kwargs) -> py::object { throw py::type_error("cannot create '" + name + "' instances"); },
            py::name("__new__")));
        if (!cls.attr("__dict__").contains("__reduce__")) {
            for (const char* reduce : {"__reduce__", "__reduce_ex__"}) {
                cls.attr(reduce) = py::cpp_function(
                    [name](py::args) -> py::object { throw py::type_error("cannot pickle '" + name + "' object"); },
                    py::name(reduce), py::is_method(cls));
            }
        }
        // Set last: assigning __new__ above points the slot at the class attribute.
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        type->tp_new = refuse_new;
        PyType_Modified(type);
    }
}

}  // namespace

void bind_state_types(py::module_& m) {
    bind_state_holder(m);
    bind_state_views(m);
    bind_cog_views(m);

    auto cls = py::class_<model::GuildConfig, std::shared_ptr<model::GuildConfig>>(
        m, "AntiNukeConfig", "The AntiNuke settings of one guild.");
    cls.def(py::init<>());
    // Every method reads the record through record(self), never as a cast argument.
    for (const std::string& field : model::GuildConfig::field_names()) {
        // A list or map reads as a live view of the record's own value, so a change made in
        // place reaches the record (and its next save); the value is converted before the
        // record is touched.
        cls.def_property(
            field.c_str(), [field](py::handle self) { return field_view(record(self), field); },
            [field](py::handle self, py::handle v) {
                const ConfigPtr c = record(self);
                auto converted = field_json(v);
                c->set(field, std::move(converted));
            });
    }
    cls.def("to_dict", &fields_of);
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
    cls.def("__repr__", [](py::handle self) { return "AntiNukeConfig(" + str_of_json(record(self)->to_json()) + ")"; });
    // Copied and pickled by its fields' values, so that a deep copy of guild_configs copies the
    // records. Every protocol takes the same way (object's own for protocols 0 and 1 would make
    // an instance of pybind11's base class, which it cannot).
    cls.def("__reduce__", [](py::handle self) {
        static auto* newobj = new py::object(py::module_::import("copyreg").attr("__newobj__"));
        return py::make_tuple(*newobj, py::make_tuple(type_of(self)), fields_of(self));
    });
    cls.def(py::pickle(&fields_of,
                       [](const py::dict& state) {
                           auto cfg = std::make_shared<model::GuildConfig>();
                           for (const std::string& field : model::GuildConfig::field_names())
                               if (state.contains(field)) cfg->set(field, field_json(state[field.c_str()]));
                           return cfg;
                       }));
    forbid_bare_instances(m);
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
void set_guild_configs(py::object self, py::object value) {
    auto configs = views::convert<model::IdMap<ConfigPtr>>(value);
    state_of(self).guild_configs = std::move(configs);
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
    prop("guild_configs", view(&configs_view), plain_impl<&set_guild_configs>());
    prop("recent_actions", view(&actions_view), plain_impl<&set_recent_actions>());
    prop("recent_message_contents", view(&contents_view), plain_impl<&set_recent_message_contents>());
    prop("quarantined_users", view(&quarantine_view), plain_impl<&set_quarantined_users>());
    add_cog_map_properties(ns);
}

}  // namespace qm::core
