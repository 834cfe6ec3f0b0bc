// Views of the quarantine table: guild -> member -> the record, kept as stored JSON, and every
// object and list inside the record (see JsonPath). Values are converted with to_json and
// from_json, so exact numbers, NaN and lone surrogates survive a change made through a view.
#include "qm_antinuke/core/state_views_bind.hpp"

namespace qm::core::views {

model::Json* JsonPath::find(CogState& st) const {
    model::Json* j = record.find(st);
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
model::Json& make_json(CogState& st, const JsonPath& p, bool array) {
    const model::Json* j = p.record.find(st);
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

    model::Json* out = &p.record.make(st);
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

}  // namespace

py::object wrap(const View<QuarantineRecordSlot>& v, model::Json& record) { return json_child(v, JsonPath{v.slot, {}}, record); }

template <>
struct MapOps<model::Json> : TextKeys<kRecordKeysAreTexts> {
    using C = model::Json;
    static std::size_t size(const C& j) { return j.size(); }
    static py::list keys(const C& j) {
        py::list out;
        for (const auto& item : j.items()) out.append(json_str(item.key()));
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
        auto converted = convert<model::Json>(value);  // before the store changes: value may view it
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
    bind_map<JsonSlot<false>>(m, "_RecordMapView");
    bind_sequence<JsonSlot<true>>(m, "_RecordListView");
}

}  // namespace qm::core::views
