#pragma once
// Conversions between Python values and the JSON values of the C++ core.
#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/interop/python.hpp"

namespace qm {

// dict (keys turned to text like json.dumps does), list/tuple, str, int, float, bool, None.
// Anything else raises TypeError, as json.dumps would. An int beyond 64 bits becomes a big
// integer (model::big_int), kept exactly as json.dumps writes it. Subclasses are read as
// json.dumps reads them (a dict's own items(), a list's own __iter__), and whatever that code
// changes meanwhile, the result is what json.loads(json.dumps(value)) gives.
// `enclosing` is how many objects and lists of its file will hold the value: the file's
// reader accepts model::kMaxJsonDepth levels from its top, so a value nested deeper than the
// levels left raises ValueError, and the walk never goes deeper than that.
model::Json to_json(py::handle value, int enclosing = 0);
// The same bound for a value already converted (a copy of a stored one): ValueError when
// `value`, held by `enclosing` objects and lists, would nest deeper than the file's reader
// accepts. Walks with a stack of its own, however deep the value.
void check_nesting(const model::Json& value, int enclosing);
// Recurses once per level: `value` comes from parse_json or to_json, both depth-bounded. No
// collection runs meanwhile, so `value` may be part of the cog's state.
py::object from_json(const model::Json& value);

// A str as stored JSON text holds it, and back: UTF-8 in which a lone surrogate (which
// Python's json writes and reads as its own \u escape) keeps its three-byte form, converted
// with "surrogatepass" both ways so that such a text survives read, save and read unchanged.
std::string json_text(py::handle str);  // precondition: a str
py::str json_str(std::string_view text);

// What Python's str() shows for the value json.loads gives (a text as itself, 1e15 as
// "1000000000000000.0", a list as "['a', 1]"), for log lines and replies that quote stored
// values. Anything but a text goes through Python: the str() of a list or dict quotes its
// texts by repr(), whose escapes follow the running Python's Unicode tables.
std::string str_of_json(const model::Json& value);

}  // namespace qm
