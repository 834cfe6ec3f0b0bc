#pragma once
// One HTTP GET with a client session of its own, closed however the request ends
// (cancellation included). Only status 200 carries a body.
#include <optional>
#include <string>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm {

struct Download {
    int status = 0;
    std::optional<py::bytes> body;  // set only for status 200
};

Task<Download> http_get(py::object url);

}  // namespace qm
