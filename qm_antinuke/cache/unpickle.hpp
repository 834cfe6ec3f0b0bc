#pragma once
// Values read back from Redis: the Python-free reader's graph made into Python objects.
#include <string>

#include "qm_antinuke/interop/python.hpp"

namespace qm::cache {

// The plain value a pickle holds; what the reader shares stays one object. Throws
// model::PickleError for whatever the reader refuses, and Python's TypeError for a dict key
// or set element that cannot be hashed, as unpickling it in Python would.
py::object unpickle_plain(std::string data);

}  // namespace qm::cache
