#pragma once
// How the live views of the cog's state are bound: one binder per shape, each written once,
// generically, as pybind11's stl_bind.h binds a container protocol: maps (the id maps, an action
// entry, an object inside a quarantine record), sequences (time lists, an author's content
// records, a list inside a quarantine record), sets (an entry's channel ids) and records of
// fixed fields. Every view answers each operation of the dict, list or set it stands for, and
// copies, deep-copies and pickles as that plain type.
//
// Python can run inside any call into it: an index's __index__, a value's __float__, a slice's
// bounds, an argument's __iter__, an item's __eq__, a sort key, a finaliser run by the
// collector. What it runs can reach this same store through another view and change it: empty
// the list, remove the guild, replace a map (which moves every element). So every view method
//   1. converts its arguments first, in their order: positions and slice bounds, keys, values,
//      an iterable read whole into a list of our own;
//   2. then finds its container once (find(), or make() for a write) and acts, calling no Python
//      between the find and the last use; what it builds of Python objects meanwhile is built
//      under NoCollection, so that no collection runs a finaliser under it;
//   3. where it must call Python for each item (a comparison, a sort key), reads one item out,
//      makes the call holding nothing of the store, and finds the container again after it.
// A container gone meanwhile reads as missing, and a write makes it again. A read never changes
// the store: stored JSON is read through const access only, which cannot grow an array.
#include "qm_antinuke/core/state_views_map.hpp"
#include "qm_antinuke/core/state_views_record.hpp"
#include "qm_antinuke/core/state_views_sequence.hpp"
#include "qm_antinuke/core/state_views_set.hpp"

namespace qm::core::views {

void bind_action_views(py::module_& m);      // state_views_actions.cpp
void bind_content_views(py::module_& m);     // state_views_contents.cpp
void bind_quarantine_views(py::module_& m);  // state_views_quarantine.cpp

}  // namespace qm::core::views
