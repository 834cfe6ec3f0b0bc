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

using ConfigClass = py::class_<model::GuildConfig, std::shared_ptr<model::GuildConfig>>;

// A record of the fields a state dict gives (keys that name no field are left out), converted
// whole before anything is built.
ConfigPtr record_of_fields(py::handle fields) {
    if (!is_dict(fields)) throw py::type_error("an AntiNukeConfig's state is the dict of its fields");
    auto cfg = std::make_shared<model::GuildConfig>();
    const auto given = py::reinterpret_borrow<py::dict>(fields);
    for (const std::string& field : model::GuildConfig::field_names())
        if (given.contains(field)) cfg->set(field, field_json(given[field.c_str()]));
    return cfg;
}

// Gives an instance that holds no record yet (one made by __new__ alone) its record, as
// pybind11's own constructors do. One built meanwhile (by Python that converting the fields
// ran) takes the fields' values instead: a holder is never made twice.
void hold_record(py::handle self, ConfigPtr cfg) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(model::GuildConfig)));
    if (v_h.holder_constructed()) {
        *v_h.holder<ConfigPtr>() = std::move(*cfg);
        return;
    }
    py::detail::initimpl::construct<ConfigClass>(v_h, std::move(cfg), Py_TYPE(v_h.inst) != v_h.type->type);
}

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

// A state put back on a record that is built: what a host's __getstate__ gave when its class
// has no __setstate__ of its own, or what a host's __setstate__ hands on to this one. As pickle
// puts back an ordinary object's state (a dict of attributes, or the pair of that dict or None
// and a dict of slots), except that an entry naming a field sets the field, where a Python
// record would hold it. The fields' values are converted, and the instance's __dict__ found,
// before anything is set; the fields, which can no longer fail, are set last.
void put_back_state(py::handle self, const ConfigPtr& cfg, py::handle state) {
    py::object attrs = py::reinterpret_borrow<py::object>(state), slots = py::none();
    if (is_tuple(state) && py::len(state) == 2) {
        attrs = state[py::int_(0)];
        slots = state[py::int_(1)];
    }
    if ((!attrs.is_none() && !is_dict(attrs)) || (!slots.is_none() && !is_dict(slots)))
        throw py::type_error("an AntiNukeConfig's state is a dict, or a pair of a dict or None and a dict of slots");
    const auto& names = model::GuildConfig::field_names();
    std::vector<std::pair<std::string, model::Json>> fields;
    std::vector<std::tuple<py::object, py::object, bool>> others;  // name, value, a slot's
    for (const py::handle part : {py::handle(attrs), py::handle(slots)}) {
        if (part.is_none()) continue;
        const auto items = py::reinterpret_steal<py::list>(PyDict_Items(part.ptr()));  // a snapshot
        if (!items) throw py::error_already_set();
        for (const auto item : items) {
            py::object name = item[py::int_(0)], value = item[py::int_(1)];
            const auto field = PyUnicode_CheckExact(name.ptr())
                                   ? std::find(names.begin(), names.end(), name.cast<std::string>())
                                   : names.end();
            if (field != names.end())
                fields.emplace_back(*field, field_json(value));
            else
                others.emplace_back(std::move(name), std::move(value), part.is(slots));
        }
    }
    py::object dict;
    if (std::any_of(others.begin(), others.end(), [](const auto& other) { return !std::get<2>(other); }))
        dict = self.attr("__dict__");
    for (auto& [name, value, slot] : others) {
        if (slot)
            py::setattr(self, name, value);
        else
            dict[name] = value;
    }
    for (auto& [field, json] : fields) cfg->set(field, std::move(json));
}

// Whether a host's subclass defines `name` (__getstate__, __setstate__) itself, in its class
// or a class between it and this record's, as the record's copies ask of it.
bool own_of_subclass(py::handle cls, const char* name) {
    const py::str key(name);
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), key.ptr()) !=
           _PyType_Lookup(reinterpret_cast<PyTypeObject*>(py::type::of<model::GuildConfig>().ptr()), key.ptr());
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
    // A factory of the class it is called on, as a Python class method is: a host's subclass is
    // made with its own constructor (called without arguments, as the record's is) and gets
    // each field in field order through setattr, so its own setters run. The values are read
    // and converted first, so a value the file could not hold is refused before the class is
    // called.
    py::object factory = py::cpp_function(
        [](py::handle type, py::handle data) -> py::object {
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
            auto cfg = std::make_shared<model::GuildConfig>(model::GuildConfig::from_json(fields));
            if (type.is(type_of_config())) return py::cast(std::move(cfg));
            const py::dict values = from_json(cfg->to_json());
            py::object made = type();
            for (const auto item : values) py::setattr(made, item.first, item.second);
            return made;
        },
        py::name("from_dict"), py::arg("cls"), py::arg("data"));
    cls.attr("from_dict") = classmethod(factory);
    cls.def("__repr__", [](py::handle self) { return "AntiNukeConfig(" + str_of_json(record(self)->to_json()) + ")"; });
    // Copied and pickled by its fields' values, so that a deep copy of guild_configs copies the
    // records. Every protocol takes the same way (object's own for protocols 0 and 1 would make
    // an instance of pybind11's base class, which it cannot). A host's subclass instance also
    // carries what object.__getstate__ gives of it (its __dict__ and slots): its state is then
    // the pair of the fields and that. Stored pickles of both kinds load as they always did.
    //
    // A subclass with a __getstate__ or __setstate__ of its own is copied as Python copies any
    // object with them: its state is what its __getstate__ gives (object's own when it has
    // none), put back by its __setstate__ (or by this record's, as pickle puts back a state).
    // The fields travel apart, as the arguments of __new__ (below), so the record is whole
    // before the host's __setstate__ runs. A __reduce__, __reduce_ex__, __copy__ or
    // __deepcopy__ of the subclass comes first in its MRO and is what copy and pickle call.
    cls.def("__reduce__", [](py::handle self) -> py::object {
        static auto* newobj = new py::object(py::module_::import("copyreg").attr("__newobj__"));
        static auto* object_state = new py::object(py::module_::import("builtins").attr("object").attr("__getstate__"));
        const py::handle type = type_of(self);
        const bool own_getstate = !type.is(type_of_config()) && own_of_subclass(type, "__getstate__");
        if (own_getstate || (!type.is(type_of_config()) && own_of_subclass(type, "__setstate__"))) {
            py::object own = own_getstate ? self.attr("__getstate__")() : (*object_state)(self);
            py::object fields = fields_of(self);
            return py::make_tuple(*newobj, py::make_tuple(type, type_of_config(), fields), own);
        }
        py::object state = fields_of(self);
        if (!type.is(type_of_config())) {
            py::object own = (*object_state)(self);
            if (!own.is_none()) state = py::make_tuple(state, own);
        }
        return py::make_tuple(*newobj, py::make_tuple(type), state);
    });
    cls.def("__getstate__", &fields_of);
    // On an instance made by __new__ alone (a pickle's first step), builds the record from the
    // dict of its fields, or from the pair of that dict and a subclass instance's own
    // attributes, which it then puts back as pickle puts back an ordinary object's. On a built
    // record, puts a state back (put_back_state). Not a pybind11 constructor: pybind11 passes
    // over a constructor called on a built instance, and this one must act there.
    cls.attr("__setstate__") = make_function(
        {"__setstate__", "AntiNukeConfig.__setstate__", "", {{"self"}, {"state"}}}, [](Args a) -> py::object {
            const py::handle self = a[0], state = a[1];
            if (!py::isinstance<model::GuildConfig>(self))
                throw py::type_error(std::string("an AntiNukeConfig's method needs an AntiNukeConfig, not ") +
                                     type_name(self));
            if (const ConfigPtr* held = held_record(self)) {
                const ConfigPtr cfg = *held;
                put_back_state(self, cfg, state);
                return py::none();
            }
            py::object fields = py::reinterpret_borrow<py::object>(state), own;
            if (is_tuple(state) && py::len(state) == 2) {
                fields = state[py::int_(0)];
                own = state[py::int_(1)];
            }
            ConfigPtr cfg = record_of_fields(fields);
            hold_record(self, std::move(cfg));
            if (own && !own.is_none()) restore_own_state(self, own);
            return py::none();
        });
    // __new__(cls) makes the bare instance it always made; __new__(cls, AntiNukeConfig, fields),
    // what the copy of a subclass with its own protocol passes, makes one that holds the record
    // of those fields, so that no __init__ runs, as Python's copies run none. The class names
    // the form: a host's constructor that takes a dict never sees its dict taken for fields.
    // AntiNukeConfig's own slot stays pybind11's, so AntiNukeConfig() is made as fast as before.
    auto* config_type = reinterpret_cast<PyTypeObject*>(type_of_config().ptr());
    const newfunc made_bare = config_type->tp_new;
    cls.attr("__new__") = py::module_::import("builtins").attr("staticmethod")(py::cpp_function(
        [made_bare](py::handle type, py::args rest, py::kwargs kwargs) -> py::object {
            if (!PyType_Check(type.ptr()))
                throw py::type_error(std::string("AntiNukeConfig.__new__(X): X is not a type object (") +
                                     type_name(type) + ")");
            auto* made_type = reinterpret_cast<PyTypeObject*>(type.ptr());
            if (!PyType_IsSubtype(made_type, reinterpret_cast<PyTypeObject*>(type_of_config().ptr())))
                throw py::type_error(std::string("AntiNukeConfig.__new__(") + made_type->tp_name + "): " +
                                     made_type->tp_name + " is not a subtype of AntiNukeConfig");
            const bool with_fields = py::len(rest) == 2 && py::handle(rest[0]).is(type_of_config()) && py::len(kwargs) == 0;
            ConfigPtr cfg = with_fields ? record_of_fields(rest[1]) : nullptr;
            py::object made = py::reinterpret_steal<py::object>(made_bare(made_type, rest.ptr(), kwargs.ptr()));
            if (!made) throw py::error_already_set();
            if (cfg) hold_record(made, std::move(cfg));
            return made;
        },
        py::name("__new__")));
    config_type->tp_new = made_bare;  // assigning __new__ above pointed the slot at the attribute
    PyType_Modified(config_type);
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
