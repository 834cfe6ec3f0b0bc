#pragma once
// Conversions between Python values and the JSON values of the C++ core.
#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/interop/python.hpp"

namespace qm {

// dict (keys turned to text like json.dumps does), list/tuple, str, int, float, bool, None.
// Anything else raises TypeError, as json.dumps would; nesting deeper than the parser accepts
// (model::kMaxJsonDepth) raises ValueError.
model::Json to_json(py::handle value);
// Recurses once per level: `value` comes from parse_json or to_json, both depth-bounded.
py::object from_json(const model::Json& value);

}  // namespace qm
