#pragma once

// The quarantine table: per guild, per member, the record of the roles taken away, kept so
// that they can be given back after a restart. Records stay as stored JSON: nothing but
// the unquarantine path reads them, and it must see exactly what was written.

#include "qm_antinuke/core/model/id_map.hpp"
#include "qm_antinuke/core/model/json_text.hpp"

namespace qm::model {

// guild id -> member id -> record. A guild keeps its (possibly empty) inner map after its
// last record goes, and the file shows it as an empty object.
using QuarantineTable = IdMap<IdMap<Json>>;

// Builds the table from the file's top-level value, or throws std::runtime_error naming
// the first thing wrong (the value or a guild's value is not an object, a name is not a
// decimal whole number). Nothing is returned from a bad file: a half-read table would
// silently drop members' roles.
QuarantineTable quarantine_from_json(const Json& value);

// Ids become decimal member names, in table order.
Json quarantine_to_json(const QuarantineTable& table);

}  // namespace qm::model
