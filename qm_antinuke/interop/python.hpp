#pragma once
// The one include for Python access. Everything outside interop/ talks to Python through
// pybind11 objects and the helpers of this folder, never through raw PyObject*.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;
