#pragma once
// The one include for Python access. Everything outside interop/ talks to Python through
// pybind11 objects and the helpers of this folder, never through raw PyObject*.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

#include <algorithm>
#include <cstddef>

namespace qm {

// "name"_py: the interned Python string for a literal, made once per literal. Attribute
// reads and dict keys on the per-event paths use it, so that no name is created, hashed and
// freed on every access.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
};

template <Literal S>
py::handle operator""_py() {
    static PyObject* const interned = PyUnicode_InternFromString(S.text);
    return interned;
}

}  // namespace qm
