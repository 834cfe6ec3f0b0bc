#pragma once
// Conversions between Python values and the JSON values of the C++ core.
#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/interop/python.hpp"

namespace qm {

// dict (keys turned to text like json.dumps does), list/tuple, str, int, float, bool, None.
// Anything else raises TypeError, as json.dumps would.
model::Json to_json(py::handle value);
py::object from_json(const model::Json& value);

}  // namespace qm
