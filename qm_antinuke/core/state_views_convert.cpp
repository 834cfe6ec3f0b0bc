// The stores' values to and from Python: what a whole-map assignment, an item write through a
// view and a plain copy of a view convert. Id maps and records are converted generically
// (state_views_bind.hpp); here are the shapes of their own.
#include "qm_antinuke/core/state_views_bind.hpp"

namespace qm::core {

namespace views {

model::TimeList from_py(py::handle value, As<model::TimeList>) {
    std::vector<double> out;
    for (auto t : value) out.push_back(convert<double>(t));
    return out;
}

std::set<std::int64_t> from_py(py::handle value, As<std::set<std::int64_t>>) {
    std::set<std::int64_t> out;
    for (auto id : value) out.insert(convert<std::int64_t>(id));
    return out;
}

EntryItem entry_item_from(std::string_view key, py::handle value) {
    if (key == "channel_ids") return convert<std::set<std::int64_t>>(value);
    if (key == "bot_status") return convert<model::BotStatus>(value);
    return convert<model::TimeList>(value);
}

void put(model::UserActions& entry, const std::string& key, EntryItem item) {
    if (auto* ids = std::get_if<std::set<std::int64_t>>(&item)) entry.make(entry.channel_ids) = std::move(*ids);
    else if (auto* status = std::get_if<model::BotStatus>(&item)) entry.make(entry.bot_status) = *status;
    else entry.list(key) = std::move(std::get<model::TimeList>(item));
}

model::UserActions from_py(py::handle value, As<model::UserActions>) {
    model::UserActions entry;
    for (auto kv : value.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(kv);
        const std::string key = text_for_write(pair[0], kEntryKeysAreTexts);
        put(entry, key, entry_item_from(key, pair[1]));
    }
    return entry;
}

std::deque<model::ContentRecord> from_py(py::handle value, As<std::deque<model::ContentRecord>>) {
    std::deque<model::ContentRecord> out;
    for (auto item : value) out.push_back(convert<model::ContentRecord>(item));
    return out;
}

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

ConfigPtr from_py(py::handle value, As<ConfigPtr>) {
    ConfigPtr config;
    try {
        config = value.cast<ConfigPtr>();
    } catch (const py::cast_error&) {
    }
    if (!config) throw py::type_error("guild_configs holds AntiNukeConfig objects");
    return config;
}

py::list to_py(const model::TimeList& times) { return py::cast(times.values()); }

py::set to_py(const std::set<std::int64_t>& ids) {
    py::set out;
    for (const auto id : ids) out.add(py::int_(id));
    return out;
}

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

py::object to_py(const ConfigPtr& config) { return py::cast(config); }

}  // namespace views

model::ActionStore actions_from(py::handle value) { return views::convert<model::ActionStore>(value); }
model::ContentRecords contents_from(py::handle value) { return views::convert<model::ContentRecords>(value); }
model::QuarantineTable quarantine_from(py::handle value) { return views::convert<model::QuarantineTable>(value); }

}  // namespace qm::core
