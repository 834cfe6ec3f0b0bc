#pragma once
// The Python face of a C++ coroutine: an object with the whole coroutine protocol
// (`__await__`, `send`, `throw`, `close`, and the am_send slot), so that `await`,
// `asyncio.create_task` and discord.py's schedulers accept it like a native coroutine.
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm {

// Wraps a not yet started task. `qualname` names it in reprs and asyncio's task names.
py::object make_coroutine(Task<py::object> task, py::str qualname);

// Call only inside a catch block: leaves the C++ exception in flight as the pending Python
// error (a Python error as itself, any other as RuntimeError with its text).
void set_python_error_from_current_exception();

// Registers the coroutine type; called once at module import.
void init_coroutine_type(py::module_& m);

}  // namespace qm
