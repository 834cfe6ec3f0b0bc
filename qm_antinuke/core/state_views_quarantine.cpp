// Views of the values kept as stored JSON: the quarantine table (guild -> member -> the record)
// with every object and list inside a record, and every object and list a settings field holds
// (see JsonPath). Values are converted with to_json and from_json, so exact numbers, NaN and
// lone surrogates survive a change made through a view. A value written through one of these
// views is refused with ValueError when its file could not hold it: the file's reader accepts
// model::kMaxJsonDepth levels from its top, and stores never hold what their files cannot.
#include "qm_antinuke/core/state_views_bind.hpp"

namespace qm::core {

namespace views {

model::Json* JsonPath::find() const {
    model::Json* j = std::visit([](const auto& s) { return s.find(); }, start);
    for (const auto& step : steps) {
        if (!j) return nullptr;
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!j->is_object()) return nullptr;
            const auto it = j->find(*key);
            j = it == j->end() ? nullptr : &*it;
        } else {
            const auto index = std::get<std::size_t>(step);
            if (!j->is_array() || index >= j->size()) return nullptr;
            j = &j->at(index);
        }
    }
    return j;
}

// A missing member name is created, a missing list position is an IndexError. Checked in full
// before anything is created, so a failed write leaves the store as it was.
model::Json& make_json(const JsonPath& p, bool array) {
    const model::Json* j = std::visit([](const auto& s) -> const model::Json* { return s.find(); }, p.start);
    const auto shape_error = [] { return py::type_error("the stored value no longer has this shape"); };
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

    model::Json* out = std::visit([](const auto& s) { return &s.make(); }, p.start);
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

namespace {

template <class Slot>
py::object json_child(const View<Slot>& v, JsonPath path, const model::Json& value) {
    if (value.is_object()) return py::cast(v.to(JsonSlot<false>{std::move(path)}));
    if (value.is_array()) return py::cast(v.to(JsonSlot<true>{std::move(path)}));
    return from_json(value);
}

// Converted for a place `enclosing` objects and lists deep in its file.
model::Json json_for(py::handle value, int enclosing) {
    auto converted = convert<model::Json>(value);  // a JSON view is copied exactly
    check_nesting(converted, enclosing);
    return converted;
}

// A quarantine record stands in its guild's object, inside the file's.
constexpr int kRecordEnclosing = 2;

}  // namespace

py::object wrap(const View<QuarantineRecordSlot>& v, model::Json& record) { return json_child(v, JsonPath{v.slot, {}}, record); }

model::Json convert_into(const View<JsonSlot<false>>& v, py::handle value, As<model::Json>) {
    return json_for(value, v.slot.path.enclosing() + 1);
}
model::Json convert_into(const View<JsonSlot<true>>& v, py::handle value, As<model::Json>) {
    return json_for(value, v.slot.path.enclosing() + 1);
}
model::Json convert_into(const View<IdSlot<QuarantineSlot>>&, py::handle value, As<model::Json>) {
    return json_for(value, kRecordEnclosing);
}
model::IdMap<model::Json> convert_into(const View<QuarantineSlot>&, py::handle value, As<model::IdMap<model::Json>> as) {
    auto records = from_py(value, as);
    for (const auto& [member, record] : records) check_nesting(record, kRecordEnclosing);
    return records;
}

inline constexpr char kStoredKeysAreTexts[] = "keys of a stored object are texts";

template <>
struct MapOps<model::Json> : TextKeys<kStoredKeysAreTexts> {
    using C = model::Json;
    static std::size_t size(const C& j) { return j.size(); }
    static py::list keys(const C& j) {
        py::list out;
        for (const auto& item : j.items()) out.append(json_str(item.key()));
        return out;
    }
    static std::vector<Key> key_list(const C& j) {
        std::vector<Key> out;
        for (const auto& item : j.items()) out.push_back(item.key());
        return out;
    }
    static bool contains(const C& j, const Key& k) { return j.contains(k); }
    static py::object child(const View<JsonSlot<false>>& v, C& j, const Key& k) {
        const auto it = j.find(k);
        return it == j.end() ? py::object() : json_child(v, v.slot.path / k, *it);
    }
    static py::object plain(const C& j, const Key& k) {
        const auto it = j.find(k);
        return it == j.end() ? py::object() : from_json(*it);
    }
    static void set(const View<JsonSlot<false>>& v, const Key& k, py::handle value) {
        auto converted = convert_into(v, value, As<model::Json>{});  // before the store changes: value may view it
        v.make()[k] = std::move(converted);
    }
    static bool erase(C& j, const Key& k) { return j.erase(k) != 0; }
    static void clear(C& j) { j.clear(); }
    static Key last(const C& j) { return std::prev(j.end()).key(); }
};

template <>
struct SeqOps<model::Json> : DirectSeq<model::Json> {
    using Elem = model::Json;
    static py::object item(const View<JsonSlot<true>>& v, model::Json& j, std::size_t i) {
        return json_child(v, v.slot.path / i, std::as_const(j)[i]);  // const: a read never grows the array
    }
};

void bind_quarantine_views(py::module_& m) {
    bind_map<QuarantineSlot>(m, "_QuarantineView");
    bind_map<IdSlot<QuarantineSlot>>(m, "_GuildQuarantineView");
    bind_map<JsonSlot<false>>(m, "_JsonObjectView");
    bind_sequence<JsonSlot<true>>(m, "_JsonListView");
}

}  // namespace views

py::object field_view(const ConfigPtr& config, const std::string& field) {
    const views::View<views::FieldSlot> root{py::none(), {config, model::GuildConfig::field_member(field)}};
    return views::json_child(root, views::JsonPath{root.slot, {}}, *root.find());
}

model::Json field_json(py::handle value) { return views::json_for(value, 1); }

model::QuarantineTable checked_quarantine(py::handle value) {
    auto table = quarantine_from(value);
    for (const auto& [guild, records] : table)
        for (const auto& [member, record] : records) check_nesting(record, views::kRecordEnclosing);
    return table;
}

}  // namespace qm::core
