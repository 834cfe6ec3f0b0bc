#pragma once
// The Python face of a C++ coroutine: an object with the whole coroutine protocol
// (`__await__`, `send`, `throw`, `close`, and the am_send slot), so that `await`,
// `asyncio.create_task` and discord.py's schedulers accept it like a native coroutine.
//
// It behaves as CPython's own coroutines do where asyncio never looks:
// - send/throw/close reaching it while it runs, including from inside the Python iterator
//   it is awaiting, are refused with "ValueError: coroutine already executing";
// - it takes part in garbage collection: it reports the Python objects it holds itself (the
//   bound arguments until it starts, the awaited iterator, the value being yielded), so a
//   cycle through it and an asyncio Task is collected;
// - closing or dropping it while suspended destroys its C++ frames, running the destructors
//   of their live locals with the GIL held and with no driver current;
// - dropping it unstarted warns "coroutine '...' was never awaited" (RuntimeWarning).
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm {

// A coroutine object for one call of `impl` with its bound arguments. The C++ frames are made
// when it first runs, so until then the object holds the arguments itself. `owner` (the
// function object) keeps `impl` alive; `qualname` names it in reprs and asyncio's task names.
// Answers a new reference, or nullptr with a Python error set.
PyObject* new_coroutine(PyObject* owner, const CoroImpl& impl, Args&& args, PyObject* qualname);
// A coroutine object whose body has already run to its end: its first send answers None.
PyObject* new_finished_coroutine(PyObject* qualname);

// Wraps a task already made (its frames hold its arguments).
py::object make_coroutine(Task<py::object> task, py::str qualname);

// Call only inside a catch block: leaves the C++ exception in flight as the pending Python
// error (a Python error as itself, any other as RuntimeError with its text).
void set_python_error_from_current_exception();

// Creates the coroutine type; called once at module import.
void init_coroutine_type(py::module_& m);

}  // namespace qm
