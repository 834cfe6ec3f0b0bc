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

// What a file holds beyond the table's reach: entries named by a whole decimal number beyond
// 64 bits. Python reads them as any other name, but no guild or member has such an id, so
// the table (keyed by 64-bit ids) cannot hold them and nothing ever looks them up. They are
// kept as read and written back, so that a save loses nothing of what the owner's file held.
// Names are as str(int(name)) gives them.
struct QuarantineOverflow {
    Json guilds = Json::object();  // guild name -> its members object, in file order
    IdMap<Json> members;           // a guild of the table -> object of member name -> record
};

struct QuarantineFile {
    QuarantineTable table;
    QuarantineOverflow overflow;
};

// Builds the table from the file's top-level value, or throws std::runtime_error naming
// the first thing wrong (the value or a guild's value is not an object, a name is not a
// decimal whole number). Nothing is returned from a bad file: a half-read table would
// silently drop members' roles.
QuarantineFile quarantine_from_json(const Json& value);

// Ids become decimal member names, in table order. Overflow entries follow the table's own at
// their level; members of a guild no longer in the table go with it, as a dict's would.
Json quarantine_to_json(const QuarantineTable& table, const QuarantineOverflow& overflow = {});

}  // namespace qm::model
