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

// Whether an AntiNukeConfig object holds its record. One made by AntiNukeConfig.__new__ alone
// (a pickle's first step) holds none until its __init__ or __setstate__ runs: reading it would
// read memory that holds no record.
const ConfigPtr* held_record(py::handle self) {
    const auto v_h = reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder();
    if (!v_h || !v_h.holder_constructed()) return nullptr;
    return &v_h.holder<ConfigPtr>();
}

// The record an AntiNukeConfig object holds; TypeError for one that holds none.
ConfigPtr record(py::handle self) {
    if (!py::isinstance<model::GuildConfig>(self))  // a method taken from the class, called on another object
        throw py::type_error(std::string("an AntiNukeConfig's method needs an AntiNukeConfig, not ") + type_name(self));
    const ConfigPtr* held = held_record(self);
    if (!held)
        throw py::type_error("this AntiNukeConfig was made without its constructor; "
                             "make one with AntiNukeConfig() or AntiNukeConfig.from_dict()");
    return *held;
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

py::handle type_of_config() { return py::type::of<model::GuildConfig>(); }

// What object.__getstate__ gave of a host's subclass instance (its __dict__, or the pair of its
// __dict__ or None and its slots), put back as pickle puts back an ordinary object's state.
void restore_own_state(py::handle self, py::handle own) {
    py::object attrs = py::reinterpret_borrow<py::object>(own), slots;
    if (is_tuple(own) && py::len(own) == 2) {
        attrs = own[py::int_(0)];
        slots = own[py::int_(1)];
    }
    if (!attrs.is_none()) {
        py::object dict = self.attr("__dict__");
        for (const auto item : attrs.attr("items")()) dict[item[py::int_(0)]] = item[py::int_(1)];
    }
    if (slots && !slots.is_none())
        for (const auto item : slots.attr("items")()) py::setattr(self, item[py::int_(0)], item[py::int_(1)]);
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

StoredConfig as_stored_config(py::handle value) {
    if (!py::isinstance<model::GuildConfig>(value)) return {};
    const ConfigPtr* held = held_record(value);
    if (!held) return {};
    // A subclass instance carries what the host put on it: the store keeps the object itself.
    if (Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject*>(type_of_config().ptr()))) return *held;
    return {*held, py::reinterpret_borrow<py::object>(value)};
}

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
    // an instance of pybind11's base class, which it cannot). A host's subclass instance also
    // carries what object.__getstate__ gives of it (its __dict__ and slots): its state is then
    // the pair of the fields and that.
    cls.def("__reduce__", [](py::handle self) {
        static auto* newobj = new py::object(py::module_::import("copyreg").attr("__newobj__"));
        static auto* object_state = new py::object(py::module_::import("builtins").attr("object").attr("__getstate__"));
        py::object state = fields_of(self);
        if (!Py_IS_TYPE(self.ptr(), reinterpret_cast<PyTypeObject*>(type_of_config().ptr()))) {
            py::object own = (*object_state)(self);
            if (!own.is_none()) state = py::make_tuple(state, own);
        }
        return py::make_tuple(*newobj, py::make_tuple(type_of(self)), state);
    });
    cls.def("__getstate__", &fields_of);
    // Builds the record, as pybind11's own pickling does (py::pickle), then puts back a
    // subclass instance's own attributes as pickle puts back an ordinary object's.
    cls.def(
        "__setstate__",
        [](py::detail::value_and_holder& v_h, py::object state) {
            py::object fields = state, own;
            if (is_tuple(state) && py::len(state) == 2) {
                fields = state[py::int_(0)];
                own = state[py::int_(1)];
            }
            if (!is_dict(fields)) throw py::type_error("an AntiNukeConfig's state is the dict of its fields");
            auto cfg = std::make_shared<model::GuildConfig>();
            const auto given = py::reinterpret_borrow<py::dict>(fields);
            for (const std::string& field : model::GuildConfig::field_names())
                if (given.contains(field)) cfg->set(field, field_json(given[field.c_str()]));
            py::detail::initimpl::construct<decltype(cls)>(v_h, std::move(cfg), Py_TYPE(v_h.inst) != v_h.type->type);
            if (own && !own.is_none()) restore_own_state(py::handle(reinterpret_cast<PyObject*>(v_h.inst)), own);
        },
        py::detail::is_new_style_constructor());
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
    auto configs = views::convert<model::IdMap<StoredConfig>>(value);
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
