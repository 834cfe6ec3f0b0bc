// The stores' values to and from Python: what a whole-map assignment, an item write through a
// view and a plain copy of a view convert. Id maps and records are converted generically
// (state_views_bind.hpp); here are the shapes of their own.
#include "qm_antinuke/core/state_views_bind.hpp"

namespace qm::core {

namespace views {

// Every path throws. The converters below rely on that and run on after a failed check without
// returning.
void refuse(std::string_view what, std::string_view accepted, py::handle given) {
    throw py::type_error(std::string(what) + " must be " + std::string(accepted) + ", not " + type_name(given));
}

// The refusal is handed over as a callback, so the text is built only when reading fails, and it
// names the type of the value passed in here.
py::list items_of(py::handle value, std::string_view what, std::string_view accepted) {
    return read_items(value, [&] { refuse(what, accepted, value); });
}

// Reads the result of items() whole before the caller converts any key or value, so conversions
// that run Python cannot disturb the iteration. Order is kept and repeated keys stay in.
std::vector<std::pair<py::object, py::object>> pairs_of(py::handle value, std::string_view what,
                                                        std::string_view accepted) {
    if (!py::hasattr(value, "items")) refuse(what, accepted, value);
    std::vector<std::pair<py::object, py::object>> out;
    for (const py::handle item : items_of(value.attr("items")(), what, accepted)) {
        const py::list pair = items_of(item, what, accepted);
        // An item such as (1, 2, 3) would otherwise lose its third part silently. The error names
        // the type of the whole mapping, not of the item.
        if (pair.size() != 2) refuse(what, accepted, value);
        out.emplace_back(pair[0], pair[1]);
    }
    return out;
}

// C++ cannot overload on return type alone, so the empty As<T> argument picks the converter. A
// wrong type raises TypeError, unusable text ValueError.
std::string from_py(py::handle v, As<std::string>, std::string_view what) {
    if (!is_str(v)) refuse(what, "a str", v);
    // Stored texts are UTF-8, which a lone surrogate has no form in (the message monitor never
    // stores one either).
    const auto text = cached_utf8(v);
    if (!text) throw py::value_error(std::string(what) + " must be text without lone surrogates");
    return std::string(*text);
}

double from_py(py::handle v, As<double>, std::string_view what) {
    // What float(v) takes, but no text: a number, or anything with __float__ or __index__, whose
    // own errors pass through.
    if (!is_real_number(v)) refuse(what, "a number", v);
    return float_of(v);
}

// Anything with __index__ passes the first check; a value too large for the result, such as 2**63,
// then raises ValueError instead of wrapping round.
std::int64_t from_py(py::handle v, As<std::int64_t>, std::string_view what) {
    if (!has_index(v)) refuse(what, "an integer", v);
    const auto i = index_int64(v);
    if (!i) throw py::value_error(std::string(what) + " must be an integer within 64 bits");
    return *i;
}

// Times are gathered in a local vector, so one bad item throws before a list exists.
model::TimeList from_py(py::handle value, As<model::TimeList>) {
    std::vector<double> out;
    for (const py::handle t : items_of(value, "a time list", "an iterable of numbers"))
        out.push_back(from_py(t, As<double>{}, "a time"));
    return out;
}

// Repeated ids collapse and the set sorts them: [5, 3, 5] becomes {3, 5}.
std::set<std::int64_t> from_py(py::handle value, As<std::set<std::int64_t>>) {
    std::set<std::int64_t> out;
    for (const py::handle id : items_of(value, "channel_ids", "an iterable of integer ids"))
        out.insert(id_for_write(id, "a channel id"));
    return out;
}

// The key alone decides which alternative the item holds. A key other than these two is taken as a
// time list, unknown names included.
EntryItem entry_item_from(std::string_view key, py::handle value) {
    if (key == "channel_ids") return convert<std::set<std::int64_t>>(value);
    if (key == "bot_status") return convert<model::BotStatus>(value);
    return convert<model::TimeList>(value);
}

// Branches on the type held, not on the key, which is used only to choose among time lists. The
// item must therefore come from entry_item_from() with the same key.
void put(model::UserActions& entry, const std::string& key, EntryItem item) {
    if (auto* ids = std::get_if<std::set<std::int64_t>>(&item)) entry.make(entry.channel_ids) = std::move(*ids);
    else if (auto* status = std::get_if<model::BotStatus>(&item)) entry.make(entry.bot_status) = *status;
    else entry.list(key) = std::move(std::get<model::TimeList>(item));
}

// Each key is checked before its value is converted. If a key comes twice, the later value
// replaces the earlier one.
model::UserActions from_py(py::handle value, As<model::UserActions>) {
    model::UserActions entry;
    for (const auto& [k, item] : pairs_of(value, "an action entry", "a mapping of action keys to time lists")) {
        const std::string key = text_for_write(k, kEntryKeysAreTexts);
        put(entry, key, entry_item_from(key, item));
    }
    return entry;
}

// The first item read gets index 0, the position by which a record's view later finds it. No
// length limit is applied here.
std::deque<model::ContentRecord> from_py(py::handle value, As<std::deque<model::ContentRecord>>) {
    std::deque<model::ContentRecord> out;
    for (const py::handle item : items_of(value, "an author's content records", "an iterable of content records"))
        out.push_back(convert<model::ContentRecord>(item));
    return out;
}

// A view whose part is gone gives an empty object or an empty array, according to its kind. Other
// values are first reduced to plain data, then converted.
model::Json from_py(py::handle value, As<model::Json>) {
    // A view of a quarantine record's part is copied from the store as it is.
    if (py::isinstance<View<JsonSlot<false>>>(value)) {
        const auto* j = value.cast<const View<JsonSlot<false>>&>().find();
        return j ? *j : model::Json::object();
    }
    if (py::isinstance<View<JsonSlot<true>>>(value)) {
        const auto* j = value.cast<const View<JsonSlot<true>>&>().find();
        return j ? *j : model::Json::array();
    }
    return to_json(plain_data(value));
}

// An empty record after the conversion means the value was no config, so it is refused before it
// can be stored.
StoredConfig from_py(py::handle value, As<StoredConfig>) {
    StoredConfig config = as_stored_config(value);
    if (!config.record) throw py::type_error("guild_configs holds AntiNukeConfig objects");
    return config;
}

py::list to_py(const model::TimeList& times) { return py::cast(times.values()); }

py::set to_py(const std::set<std::int64_t>& ids) {
    py::set out;
    for (const auto id : ids) out.add(py::int_(id));
    return out;
}

// Overload resolution on each item's type picks its converter, so the dict holds plain values,
// detached from the store.
py::dict to_py(const model::UserActions& entry) {
    py::dict out;
    for_each_item(entry, [&](std::string_view key, const auto& item) { out[json_str(key)] = to_py(item); });
    return out;
}

py::list to_py(const std::deque<model::ContentRecord>& records) {
    py::list out;
    for (const auto& r : records) out.append(to_py(r));
    return out;
}

py::object to_py(const model::Json& value) { return from_json(value); }

// Unlike the copies above, a config with a host object gives back that very object, so its
// identity is kept.
py::object to_py(const StoredConfig& config) { return config.host ? config.host : py::cast(config.record); }

}  // namespace views

// These three build a complete new store or throw; nothing already stored is touched here.
model::ActionStore actions_from(py::handle value) { return views::convert<model::ActionStore>(value); }
model::ContentRecords contents_from(py::handle value) { return views::convert<model::ContentRecords>(value); }
model::QuarantineTable quarantine_from(py::handle value) { return views::convert<model::QuarantineTable>(value); }

}  // namespace qm::core
