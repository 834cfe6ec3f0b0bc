// Where each cog's state lives. The cog holds the state's owner (a `_CogState`, a collected
// type) in a slot of its class whose descriptor was taken away: no attribute reaches it, so a
// host deleting or replacing an attribute cannot free a state that a suspended frame still
// uses, and the collector sees the slot, so a bot dropped without close() goes with its cog and
// the state. Every event reaches the state with a type check and one read at the slot's offset.
#include "qm_antinuke/core/cog.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

namespace {

using StateOwner = OwnerType<CogState>;

HiddenSlot& state_slot() {
    static HiddenSlot slot("_qm_state_owner");
    return slot;
}

template <class Map>
void visit_values(const Map& map, Visitor& visit) {
    for (const auto& entry : map) visit(entry.second);
}

}  // namespace

void visit_held(const CogState& st, Visitor& visit) {
    visit_held(st.bot_connection, visit);
    visit(st.redis_cache);
    visit(st.rate_limiter);
    for (const auto& [guild_id, cfg] : st.guild_configs) visit(cfg.host);
    visit_values(st.message_cache, visit);
    visit_values(st.message_cache_locks, visit);
    visit_values(st.pending_snapshots, visit);
    visit_values(st.backup_locks, visit);
    for (const auto& [guild_id, log] : st.audit_logs) {
        for (const auto& read : log.reads) {
            visit(read->loop);
            visit(read->ended);
        }
        for (const auto& [action, entries] : log.entries)
            for (const auto& [id, entry] : entries) {
                visit(entry.data);
                visit(entry.user);
                visit(entry.author);
            }
        for (const auto& change : log.changes) {
            visit(change.before);
            visit(change.after);
        }
    }
    for (const auto& [guild_id, own] : st.own_changes)
        for (const auto& request : own.in_flight) {
            visit(request->loop);
            visit(request->ended);
        }
    visit(st.release_timer);
    visit(st.release_loop);
    visit(st.active_punishments);
    visit(st.noted_update.before);
    visit(st.open_views);
    visit(st.reply_waits);
    for (const auto& [guild_id, pass] : st.quarantine_role_passes) visit(pass.task);
    visit(st.earlier);
}

// Everything is taken out first and let go together at the end: a finaliser run by letting go
// finds the state already empty, never half cleared.
void drop_held(CogState& st) {
    py::object connection = st.bot_connection.release();
    py::object redis_cache = std::move(st.redis_cache);
    py::object rate_limiter = std::move(st.rate_limiter);
    // A host's own records let go of; the records themselves stay, as the cog made them.
    std::vector<py::object> host_configs;
    for (auto& [guild_id, cfg] : st.guild_configs)
        if (cfg.host) host_configs.push_back(std::move(cfg.host));
    model::IdMap<py::object> message_cache = std::exchange(st.message_cache, {});
    model::IdMap<py::object> message_cache_locks = std::exchange(st.message_cache_locks, {});
    model::IdMap<py::object> pending_snapshots = std::exchange(st.pending_snapshots, {});
    model::IdMap<py::object> backup_locks = std::exchange(st.backup_locks, {});
    auto audit_logs = std::exchange(st.audit_logs, {});
    auto own_changes = std::exchange(st.own_changes, {});
    py::object release_timer = std::move(st.release_timer);
    py::object release_loop = std::move(st.release_loop);
    py::object active_punishments = std::move(st.active_punishments);
    py::object noted_before = std::move(st.noted_update.before);
    py::object open_views = std::move(st.open_views);
    py::object reply_waits = std::move(st.reply_waits);
    model::IdMap<CogState::RolePass> role_passes = std::exchange(st.quarantine_role_passes, {});
    py::object earlier = std::move(st.earlier);
}

void bind_state_holder(py::module_& m) {
    StateOwner::init(m, "_CogState", "The state of one AntiNuke cog.");
}

void declare_state_slot(py::dict& ns) { state_slot().declare(ns); }
void attach_state_slot(py::handle cog_class) { state_slot().attach(cog_class); }

CogState* find_state(py::handle self) {
    PyObject* holder = state_slot().get(self);
    return holder ? StateOwner::value_of(holder) : nullptr;
}

CogState& state_of(py::handle self) {
    if (CogState* st = find_state(self)) return *st;
    throw py::attribute_error(cat("'", Py_TYPE(self.ptr())->tp_name, "' object has no state: its __init__ has not run to its end"));
}

py::object state_holder(py::handle self) {
    state_of(self);  // the same error for an object without one
    return py::reinterpret_borrow<py::object>(state_slot().get(self));
}

CogState& state_in(py::handle holder) {
    CogState* st = StateOwner::value_of(holder);
    if (!st) throw py::type_error(cat("expected the state of an AntiNuke cog, not ", Py_TYPE(holder.ptr())->tp_name));
    return *st;
}

NewState::NewState(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {
    if (!state_slot().is_instance(self))
        throw py::type_error(cat("AntiNuke.__init__ needs an AntiNuke object, not '", Py_TYPE(self.ptr())->tp_name, "'"));
    auto made = std::make_unique<CogState>();
    made->bans_heard_since = wall_time();
    state_ = made.get();
    holder_ = StateOwner::make(std::move(made));
}

void NewState::install(py::object previous_bot) {
    previous_bot_ = std::move(previous_bot);
    // A state made by an earlier __init__ stays alive with this one.
    state_->earlier = state_slot().exchange(self_, std::move(holder_));
    installed_ = true;
}

void NewState::roll_back() noexcept {
    if (!installed_) return;
    installed_ = false;
    // The half-built state goes only once the slot holds the earlier one again: letting go of
    // it may run finalisers, which find the cog as it was.
    py::object earlier = std::move(state_->earlier);
    const bool had_state = bool(earlier);
    py::object half_built = state_slot().exchange(self_, std::move(earlier));
    if (had_state && previous_bot_) {
        if (PyObject_SetAttrString(self_.ptr(), "bot", previous_bot_.ptr()) != 0) PyErr_WriteUnraisable(self_.ptr());
    }
}

}  // namespace qm::core
