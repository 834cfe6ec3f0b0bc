// Views of the action store: guild -> user -> an entry of time lists by action key, with the
// message monitor's channel-id set ("channel_ids") and its "bot_status" record.
#include <algorithm>

#include "qm_antinuke/core/state_views_bind.hpp"

namespace qm::core::views {

using EntrySlot = IdSlot<IdSlot<ActionsSlot>>;

// A time list of the entry, by its key.
struct TimesStep {
    using Value = model::TimeList;
    std::string key;
    // A null here travels up through StepSlot::find, so a view whose list was removed reads as
    // missing.
    Value* find(model::UserActions& e) const { return e.find(key); }
    Value& make(model::UserActions& e) const { return e.list(key); }
};
// The entry's channel-id set or its "bot_status", when it has one.
template <auto Part>
struct PartStep {
    using Value = typename std::remove_reference_t<decltype(std::declval<model::UserActions&>().*Part)>::value_type;
    // The pointer leads into the optional itself, so it holds only until the part is reset; slots
    // look it up again at each access for that reason.
    Value* find(model::UserActions& e) const { return (e.*Part).has_value() ? &*(e.*Part) : nullptr; }
    Value& make(model::UserActions& e) const { return e.make(e.*Part); }
};
using TimesSlot = StepSlot<EntrySlot, TimesStep>;
using ChannelIdsSlot = StepSlot<EntrySlot, PartStep<&model::UserActions::channel_ids>>;
using BotStatusSlot = StepSlot<EntrySlot, PartStep<&model::UserActions::bot_status>>;

// Presents one entry as a single dict, though its time lists sit in `lists` and its two special
// parts in optionals beside them.
template <>
struct MapOps<model::UserActions> : TextKeys<kEntryKeysAreTexts> {
    using C = model::UserActions;
    // Two time lists with channel ids and no bot status give 2 + 1 + 0 = 3. This must agree with
    // the length of key_list(): KeyIterator starts from that length and raises RuntimeError once
    // size() differs.
    static std::size_t size(const C& e) { return e.lists.size() + e.channel_ids.has_value() + e.bot_status.has_value(); }
    static py::list keys(const C& e) {
        py::list out;
        for_each_item(e, [&](std::string_view k, const auto&) { out.append(json_str(k)); });
        return out;
    }
    // Owned copies of the keys, since an iterator keeps them between steps while Python code may
    // change the entry.
    static std::vector<Key> key_list(const C& e) {
        std::vector<Key> out;
        for_each_item(e, [&](std::string_view k, const auto&) { out.emplace_back(k); });
        return out;
    }
    static bool contains(const C& e, const Key& k) {
        return (k == "channel_ids" && e.channel_ids) || (k == "bot_status" && e.bot_status) || e.find(k);
    }
    // The child gets a copy of the parent's slot plus one step, not a pointer to `e`. An empty
    // object stands for an absent key.
    static py::object child(const View<EntrySlot>& v, C& e, const Key& k) {
        if (k == "channel_ids" && e.channel_ids) return py::cast(v.to(ChannelIdsSlot{v.slot, {}}));
        if (k == "bot_status" && e.bot_status) return py::cast(v.to(BotStatusSlot{v.slot, {}}));
        return e.find(k) ? py::cast(v.to(TimesSlot{v.slot, {k}})) : py::object();
    }
    static py::object plain(const C& e, const Key& k) {
        if (k == "channel_ids" && e.channel_ids) return to_py(*e.channel_ids);
        if (k == "bot_status" && e.bot_status) return to_py(*e.bot_status);
        const auto* times = e.find(k);
        return times ? py::object(to_py(*times)) : py::object();
    }
    // The value is converted before v.make(): conversion may run Python code that changes the
    // store, and a refused value then leaves no newly made entry behind.
    static void set(const View<EntrySlot>& v, const Key& k, py::handle value) {
        auto item = entry_item_from(k, value);
        put(v.make(), k, std::move(item));
    }
    static bool erase(C& e, const Key& k) { return e.erase(k); }
    static void clear(C& e) { e = C{}; }
    // Walks every item and keeps the final key; an empty entry yields an empty string, so
    // emptiness has to be checked separately.
    static Key last(const C& e) {
        Key out;
        for_each_item(e, [&](std::string_view k, const auto&) { out = k; });
        return out;
    }
};

// A time list holds its times behind the order check, so an edit inside it writes it anew.
template <>
struct SeqOps<model::TimeList> {
    using C = model::TimeList;
    using Elem = double;
    static double element(py::handle x) { return from_py(x, As<double>{}, "a time"); }
    static std::size_t size(const C& t) { return t.size(); }
    static double at(const C& t, std::size_t i) { return t.values()[i]; }
    static py::object item(const View<TimesSlot>&, C& t, std::size_t i) { return py::float_(at(t, i)); }
    // The change works on a copy, so if it throws, the stored list stays as it was; the cost is a
    // full copy per edit.
    template <class Edit>
    static void edit(C& t, Edit change) {
        std::vector<double> times = t.values();
        change(times);
        t = std::move(times);
    }
    static void push_back(C& t, double x) { t.push_back(x); }
};

// Each level of the path needs its class registered before py::cast can return a view of it.
void bind_action_views(py::module_& m) {
    bind_map<ActionsSlot>(m, "_ActionStoreView");
    bind_map<IdSlot<ActionsSlot>>(m, "_GuildActionsView");
    bind_map<EntrySlot>(m, "_ActionEntryView");
    bind_sequence<TimesSlot>(m, "_TimeListView");
    bind_set<ChannelIdsSlot>(m, "_ChannelIdsView");
    bind_record<BotStatusSlot>(m, "_BotStatusView");
}

}  // namespace qm::core::views
