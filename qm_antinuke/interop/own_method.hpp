#pragma once
// The cog's calls to its own methods. Python code writes them `self.method(...)`: the name is
// looked up on the instance, so a host's subclass that overrides the method, or a wrapper the
// host sets on the instance, is what runs. The cog's C++ code keeps that promise: it calls
// through the attribute, and runs a method's C++ body directly only where the attribute is
// still the function the module registered under that name, which does the same without the
// Python call.
#include "qm_antinuke/interop/python.hpp"

namespace qm {

class OwnMethod {
public:
    // `name` is a literal: it is kept, and interned on first use.
    explicit constexpr OwnMethod(const char* name) : name_(name) {}
    OwnMethod(const OwnMethod&) = delete;
    OwnMethod& operator=(const OwnMethod&) = delete;

    // What `self.<name>` gives when it is not the module's own function (a bound override, a
    // callable set on the instance, ...), to be called in its place; empty while the caller
    // may run the C++ body. Looks at the instance's __dict__ and the type's MRO only, with no
    // Python code run, unless the type customises attribute lookup: then, and for any
    // replacement, the attribute is read as Python reads it.
    py::object replaced(py::handle self) const;

    const char* name() const { return name_; }

private:
    const char* name_;
    mutable PyObject* interned_ = nullptr;
    mutable PyObject* own_ = nullptr;  // borrowed from the record of registered functions
    mutable bool resolved_ = false;
};

// Keeps a record of the functions the module put on `cls`, taken as soon as the class is built
// and before any host code can replace one: what OwnMethod compares an attribute with.
void record_own_methods(py::handle cls);

}  // namespace qm
