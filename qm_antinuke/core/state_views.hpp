#pragma once
// Live Python views of the cog's maps. Reading one costs the same whatever the store holds,
// and a change made through a view (an item set or deleted, a time appended) reaches the
// store, as it would with the plain dicts the attributes stand for. Copied, deep-copied or
// pickled, a view gives the plain dict, list or set it stands for.
#include "qm_antinuke/core/cog.hpp"

namespace qm::core {

// `holder` is the Python object that owns the CogState (state_holder); each view keeps it
// alive.
py::object actions_view(py::handle holder);
py::object contents_view(py::handle holder);
py::object quarantine_view(py::handle holder);
py::object configs_view(py::handle holder);

// A settings record's field as Python sees it: a live view of the record's own object or list
// (the view holds the record), any other value as itself.
py::object field_view(const ConfigPtr& config, const std::string& field);
// A value converted to be a settings field; ValueError when the settings file could not hold it.
model::Json field_json(py::handle value);
// The quarantine table built from any Python mapping; ValueError when its file could not hold it.
model::QuarantineTable checked_quarantine(py::handle value);

// The stores' contents built from any Python mapping (a dict or one of the views).
model::ActionStore actions_from(py::handle value);
model::ContentRecords contents_from(py::handle value);
model::QuarantineTable quarantine_from(py::handle value);

// `value` with every view reachable through dicts, lists and tuples copied out as plain data
// (`value` itself when it reaches none): what leaves the process, as a pickle or as JSON,
// must not refer to a view.
py::object plain_data(py::handle value);

void bind_state_views(py::module_& m);

// The cog's other maps (message_cache, recovery_locks, message_cache_locks and the monitors'
// cooldowns), live views as well, and its in-progress set `_active_punishments` itself
// (state_views_cog.cpp): their view classes, and the attributes that give them.
void bind_cog_views(py::module_& m);
void add_cog_map_properties(py::dict& ns);

}  // namespace qm::core
