// The cog's other maps as live views: snapshots kept in memory, the recovery flags, the
// channels' snapshot locks and the monitors' cooldowns and back-offs, and the in-progress set
// `_active_punishments` as the set itself. Snapshot lists and locks are Python objects the cog
// stores as they are; a view hands them out as themselves.
#include <utility>

#include "qm_antinuke/core/state_views_bind.hpp"
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/objects.hpp"

namespace qm::core {

namespace views {

using NickCooldownsSlot = StateSlot<&CogState::nick_revert_cooldowns>;
using NickBackoffSlot = StateSlot<&CogState::nick_revert_backoff>;

void bind_cog_map_views(py::module_& m) {
    bind_map<StateSlot<&CogState::message_cache>>(m, "_MessageCacheView");
    bind_map<StateSlot<&CogState::recovery_locks>>(m, "_RecoveryLocksView");
    bind_map<StateSlot<&CogState::message_cache_locks>>(m, "_MessageCacheLocksView");
    bind_map<StateSlot<&CogState::perm_audit_cooldowns>>(m, "_PermAuditCooldownsView");
    bind_map<NickCooldownsSlot>(m, "_NickRevertCooldownsView");
    bind_map<IdSlot<NickCooldownsSlot>>(m, "_GuildNickRevertCooldownsView");
    bind_map<NickBackoffSlot>(m, "_NickRevertBackoffView");
    bind_map<IdSlot<NickBackoffSlot>>(m, "_GuildNickRevertBackoffView");
}

namespace {

const std::string kOwner = "AntiNuke";

// One map attribute: reading it gives the live view; assigning a mapping replaces the map,
// converted whole first, so a bad one leaves the map as it was. The old map goes only once the
// new one is in place, as letting go of its values may run their finalisers.
template <auto Member>
py::object map_property(const char* name) {
    using Slot = StateSlot<Member>;
    using Map = typename Slot::Value;
    PlainImpl get = [](Args a) -> py::object {
        py::object holder = state_holder(a[0]);
        return py::cast(View<Slot>{holder, Slot{&state_in(holder)}});
    };
    PlainImpl set = [name = std::string(name)](Args a) -> py::object {
        const auto refused = [&] { return py::type_error(name + " takes a mapping of integer ids"); };
        if (!py::hasattr(a[1], "items")) throw refused();
        Map map;
        try {
            map = convert<Map>(a[1]);
        } catch (const py::cast_error&) {
            throw refused();
        }
        Map old = std::exchange(state_of(a[0]).*Member, std::move(map));
        return py::none();
    };
    return make_property(kOwner, name, std::move(get), std::move(set));
}

// `_active_punishments`: the set the punishment executor makes on first use. Before that the
// attribute is missing, as the executor finds it; assigning replaces it with another set, and
// deleting it lets the next punishment make a new one.
py::object active_punishments_property() {
    const char* name = "_active_punishments";
    PlainImpl get = [name](Args a) -> py::object {
        py::object set = state_of(a[0]).active_punishments;
        if (!set) throw py::attribute_error(cat("'", kOwner, "' object has no attribute '", name, "'"));
        return set;
    };
    PlainImpl set = [](Args a) -> py::object {
        // The executor adds and removes its keys with the set operations themselves.
        if (!is_set(a[1])) throw py::type_error("_active_punishments takes a set");
        py::object old = std::exchange(state_of(a[0]).active_punishments, a[1]);
        return py::none();
    };
    PlainImpl del = [](Args a) -> py::object {
        py::object old = std::exchange(state_of(a[0]).active_punishments, py::object());
        if (!old) throw py::attribute_error("_active_punishments");
        return py::none();
    };
    const auto function = [&](PlainImpl impl, std::vector<Param> params) {
        return make_function({name, kOwner + "." + name, "", std::move(params)}, std::move(impl));
    };
    return py::module_::import("builtins")
        .attr("property")(function(std::move(get), {{"self"}}), function(std::move(set), {{"self"}, {"value"}}),
                          function(std::move(del), {{"self"}}));
}

}  // namespace

}  // namespace views

void bind_cog_views(py::module_& m) { views::bind_cog_map_views(m); }

void add_cog_map_properties(py::dict& ns) {
    using namespace views;
    ns["message_cache"] = map_property<&CogState::message_cache>("message_cache");
    ns["recovery_locks"] = map_property<&CogState::recovery_locks>("recovery_locks");
    ns["message_cache_locks"] = map_property<&CogState::message_cache_locks>("message_cache_locks");
    ns["_perm_audit_cooldowns"] = map_property<&CogState::perm_audit_cooldowns>("_perm_audit_cooldowns");
    ns["_nick_revert_cooldowns"] = map_property<&CogState::nick_revert_cooldowns>("_nick_revert_cooldowns");
    ns["_nick_revert_backoff"] = map_property<&CogState::nick_revert_backoff>("_nick_revert_backoff");
    ns["_active_punishments"] = active_punishments_property();
}

}  // namespace qm::core
