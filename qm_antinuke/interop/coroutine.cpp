#include "qm_antinuke/interop/coroutine.hpp"

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/pending_error.hpp"

namespace qm {

namespace {
thread_local Driver* g_current = nullptr;

// Sets the current driver for the duration of one resumption. A C++ frame may call into
// Python that drives another of our coroutines, so the previous one is restored after.
struct CurrentDriver {
    Driver* saved;
    explicit CurrentDriver(Driver* d) noexcept : saved(g_current) { g_current = d; }
    ~CurrentDriver() { g_current = saved; }
};

enum class State { created, suspended, running, done };

// The C++ side of a coroutine object. The Python object holds it behind a pointer, as the
// function object holds its FuncImpl, so that it is made and destroyed as C++ objects are and
// the object itself stays a plain struct that Python allocates. Every call of a coroutine
// function makes one, always with the GIL held, so Python's own small-block allocator serves.
struct Core final : Driver {
    State state = State::created;
    PyObject* iter = nullptr;        // the Python iterator the innermost frame waits on
    PyAwait* awaiter = nullptr;      // where that iterator's outcome goes
    std::coroutine_handle<> resume_point;
    PyObject* yielded = nullptr;     // set while a resumption ends in a suspension
    // Until the first send: the call to make. The frames copy the arguments into themselves
    // when made, where no traversal can see them; keeping them here until then lets the
    // collector see what an unstarted coroutine holds.
    PyObject* function = nullptr;    // keeps `impl` alive
    const CoroImpl* impl = nullptr;
    Args args;
    Task<py::object> task;
    PyObject* owner = nullptr;       // the coroutine object holding this core (borrowed)

    Core(Args&& a, Task<py::object>&& t) noexcept : args(std::move(a)), task(std::move(t)) {}

    PyObject* object() const noexcept override { return owner; }

    void suspend_on(PyAwait* a, PyObject* it, PyObject* y, std::coroutine_handle<> point) override {
        awaiter = a;
        iter = it;
        yielded = y;
        resume_point = point;
    }

    static void* operator new(std::size_t size) {
        if (void* block = PyMem_Malloc(size)) return block;
        throw std::bad_alloc();
    }
    static void operator delete(void* block) noexcept { PyMem_Free(block); }
};

struct CoroObject {
    PyObject_HEAD
    Core* core;
    // An exact str: in no cycle, so neither traversed nor cleared, and reprs and the
    // never-awaited warning still have it once the object has been cleared.
    PyObject* qualname;
};

CoroObject* as_coro(PyObject* obj) { return reinterpret_cast<CoroObject*>(obj); }

// The one place the running state is set. The object runs for the guard's lifetime: its C++
// frames executing, the awaited iterator being sent to, thrown into or closed, its frames
// being destroyed; anything reaching back into it meanwhile is refused. When the guard ends
// the object is at rest: suspended while its frames wait on a Python iterator, else done.
class Running {
public:
    explicit Running(Core& core) noexcept : core_(core) { core_.state = State::running; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { core_.state = core_.iter ? State::suspended : State::done; }

private:
    Core& core_;
};

PyTypeObject* g_coro_type = nullptr;

void set_already_executing() { PyErr_SetString(PyExc_ValueError, "coroutine already executing"); }

// Ends the coroutine for good; runs inside a Running scope. Destroying the chain of C++
// frames runs the destructors of their live locals, which may call into Python: no driver is
// current meanwhile, since nothing may suspend. An error a destructor leaves pending is
// reported as unraisable, never taken for the outcome the caller is about to report, which
// is kept aside meanwhile.
void finish(CoroObject* self) {
    Core& c = *self->core;
    PyObject* pending = PyErr_Occurred() ? take_pending_error() : nullptr;
    c.awaiter = nullptr;
    c.resume_point = {};
    c.impl = nullptr;
    {
        Args args = std::move(c.args);
        Py_CLEAR(c.function);
        Py_CLEAR(c.iter);
        Py_CLEAR(c.yielded);
    }
    if (c.task.valid()) {
        CurrentDriver none(nullptr);
        Task<py::object> frames = std::move(c.task);
    }
    // From dealloc the object has no references left, and naming it would revive it.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(Py_REFCNT(self) > 0 ? reinterpret_cast<PyObject*>(self) : nullptr);
    if (pending) restore_pending_error(pending);
}

// Resumes the chain at `point` and turns the way it stopped into a send result.
PySendResult run(CoroObject* self, std::coroutine_handle<> point, PyObject** out) {
    Core& c = *self->core;
    {
        CurrentDriver scope(&c);
        point.resume();
    }
    if (c.yielded) {
        *out = std::exchange(c.yielded, nullptr);
        return PYGEN_NEXT;
    }
    // Not suspended on Python: the root task has run to its end.
    PySendResult result;
    try {
        py::object value = c.task.take();
        *out = value.release().ptr();
        result = PYGEN_RETURN;
    } catch (...) {
        set_python_error_from_current_exception();
        *out = nullptr;
        result = PYGEN_ERROR;
    }
    finish(self);
    return result;
}

// First send: makes the frames from the bound arguments, unless made already, and runs them.
PySendResult start(CoroObject* self, PyObject** out) {
    Core& c = *self->core;
    if (c.impl) {
        try {
            c.task = (*c.impl)(std::move(c.args));
        } catch (...) {
            set_python_error_from_current_exception();
            finish(self);
            return PYGEN_ERROR;
        }
        c.impl = nullptr;
        Py_CLEAR(c.function);
    }
    if (!c.task.valid()) {
        // The body ran at the call and finished there.
        finish(self);
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return run(self, c.task.handle(), out);
}

// Hands the outcome of the awaited iterator's last step back into the C++ frame.
PySendResult resume_with(CoroObject* self, PySendResult step, PyObject* value, PyObject** out) {
    Core& c = *self->core;
    if (step == PYGEN_NEXT) {
        *out = value;
        return PYGEN_NEXT;
    }
    PyAwait* awaiter = std::exchange(c.awaiter, nullptr);
    if (step == PYGEN_RETURN)
        awaiter->deliver_result(value);
    else
        awaiter->deliver_error();
    Py_CLEAR(c.iter);
    return run(self, std::exchange(c.resume_point, {}), out);
}

// throw()'s arguments as given: the exception (a class or an instance), then optionally its
// value and its traceback.
struct ThrowArgs {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* type() const { return args[0]; }
    PyObject* value() const { return nargs > 1 ? args[1] : nullptr; }
    PyObject* traceback() const { return nargs > 2 ? args[2] : nullptr; }
};

// What PyErr_NormalizeException makes of an exception class and a value: an instance of the
// class (or of a subclass) as it is, else the class called with the value (a tuple as its
// arguments, None or nothing as none). nullptr with the error pending when that fails.
PyObject* instance_of(PyObject* cls, PyObject* val) {
    if (val && PyExceptionInstance_Check(val)) {
        const int sub = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), cls);
        if (sub < 0) return nullptr;
        if (sub) return Py_NewRef(val);
    }
    PyObject* exc = nullptr;
    if (!val || val == Py_None)
        exc = PyObject_CallNoArgs(cls);
    else if (PyTuple_Check(val))
        exc = PyObject_Call(cls, val, nullptr);
    else
        exc = PyObject_CallOneArg(cls, val);
    if (exc && !PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", cls,
                     Py_TYPE(exc)->tp_name);
        Py_CLEAR(exc);
    }
    return exc;
}

// The exception a throw() raises, made from its arguments where it enters a frame, as
// CPython's generators make it there: the traceback checked first (None is none), then a
// class made an instance with its value, or an instance taken with no separate value. A form
// that cannot be raised is refused: nullptr with the TypeError pending, nothing having run.
// An error while making the instance is what is thrown instead. A new reference, whose
// traceback is the given one; an instance given none keeps its own, and so does an error
// that has one.
PyObject* make_thrown(const ThrowArgs& a) {
    PyObject* tb = a.traceback() == Py_None ? nullptr : a.traceback();
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* typ = a.type();
    PyObject* val = a.value();
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        exc = instance_of(typ, val);
        if (!exc) {
            exc = take_pending_error();
            PyObject* own = PyException_GetTraceback(exc);
            Py_XDECREF(own);
            if (own || !tb) return exc;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
        if (!tb) return exc;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (PyException_SetTraceback(exc, tb ? tb : Py_None) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

// Whether a generator or coroutine is itself waiting on another iterator.
bool waits_on_another(PyObject* gen) {
    PyObject* inner = PyObject_GetAttr(gen, PyCoro_CheckExact(gen) ? "cr_await"_py.ptr() : "gi_yieldfrom"_py.ptr());
    if (!inner) {
        PyErr_Clear();
        return true;
    }
    const bool waits = inner != Py_None;
    Py_DECREF(inner);
    return waits;
}

// How the awaited iterator took a throw().
enum class HandedOn {
    stepped,        // its throw() ran: `step` and `value` say how it ended, as a send step
    no_throw,       // it has no throw(): the exception is the coroutine's own to make
    lookup_failed,  // reading its throw failed; the error is pending, nothing has run
};

// throw() handed on to the awaited iterator as CPython's coroutines hand it on: the arguments
// as given, to the iterator's own throw(), which makes the exception (or refuses the form)
// itself. What that call ends with is a send step's outcome: a value yielded, the iterator
// finished (StopIteration's value), or an error, a refusal included.
HandedOn throw_into(PyObject* iter, const ThrowArgs& a, PySendResult* step, PyObject** value) {
    *value = nullptr;
    py::object made;
    if (a.nargs > 1 && (PyGen_CheckExact(iter) || PyCoro_CheckExact(iter)) && !waits_on_another(iter)) {
        // Such an iterator makes the exception as make_thrown does and refuses the same forms
        // without running, so it is made here and handed on alone: given several arguments,
        // its throw() would repeat the deprecation warning of Python 3.12 on, which CPython's
        // coroutines, reaching it directly, do not.
        PyObject* exc = make_thrown(a);
        if (!exc) {
            *step = PYGEN_ERROR;
            return HandedOn::stepped;
        }
        made = py::reinterpret_steal<py::object>(exc);
    }
    PyObject* thrower = PyObject_GetAttr(iter, "throw"_py.ptr());
    if (!thrower) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return HandedOn::lookup_failed;
        PyErr_Clear();
        return HandedOn::no_throw;
    }
    *value = made ? PyObject_CallOneArg(thrower, made.ptr()) : PyObject_Vectorcall(thrower, a.args, a.nargs, nullptr);
    Py_DECREF(thrower);
    *step = PYGEN_NEXT;
    if (*value) return HandedOn::stepped;
    *step = PYGEN_ERROR;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return HandedOn::stepped;
    // The awaited iterator handled the exception and finished with a value.
    PyObject* stop = take_pending_error();
    *value = PyObject_GetAttr(stop, "value"_py.ptr());
    Py_DECREF(stop);
    if (*value) *step = PYGEN_RETURN;
    return HandedOn::stepped;
}

// close() on the awaited iterator; false with the error pending when it failed.
bool close_iter(PyObject* iter) {
    PyObject* closer = PyObject_GetAttrString(iter, "close");
    if (!closer) {
        PyErr_Clear();
        return true;
    }
    PyObject* r = PyObject_CallNoArgs(closer);
    Py_DECREF(closer);
    Py_XDECREF(r);
    return r != nullptr;
}

enum class Kind { send, close };

void set_reuse_refused() { PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine"); }

// The send core, for send and close; throw() (throw_step) comes to the same pieces. `arg` is
// the value sent (borrowed), nothing for close. A close answers None as its value.
PySendResult step(CoroObject* self, Kind kind, PyObject* arg, PyObject** out) {
    Core& c = *self->core;
    *out = nullptr;
    const State from = c.state;
    switch (from) {
        case State::running:
            set_already_executing();
            return PYGEN_ERROR;
        case State::done:
            if (kind == Kind::close) {
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            set_reuse_refused();
            return PYGEN_ERROR;
        case State::created:
            if (kind == Kind::send && arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            break;
        case State::suspended:
            break;
    }
    // Running also while the awaited iterator steps, as CPython marks a frame executing while
    // it delegates: a send or close reaching back here from inside that step is refused
    // instead of tearing down the iterator under its own feet.
    Running running(c);
    if (from == State::created) {
        if (kind == Kind::send) return start(self, out);
        // Closed unstarted: it is over without having run.
        finish(self);
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (kind == Kind::send) {
        PyObject* value = nullptr;
        const PySendResult outcome = PyIter_Send(c.iter, arg, &value);
        return resume_with(self, outcome, value, out);
    }
    const bool closed = close_iter(c.iter);
    // Destroying the frames runs the destructors of every live C++ local, so guards release
    // what they hold even when the coroutine is abandoned mid-way. An error from closing the
    // awaited iterator stays pending across it and is the outcome.
    finish(self);
    if (!closed) return PYGEN_ERROR;
    *out = Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// throw() on a coroutine suspended on an awaited iterator. The iterator is thrown into (see
// throw_into), and how it ended resumes the frame, as the outcome of the await it waits in: a
// form the iterator refuses reaches the frame as that await's error, as with CPython's
// coroutines. GeneratorExit closes the iterator instead (a failure to close is the await's
// error). After that, or when the iterator has no throw(), the exception is made here and
// raised in the frame at the await; a form refused here leaves the coroutine suspended as it
// was, its frame not resumed.
PySendResult throw_suspended(CoroObject* self, const ThrowArgs& a, PyObject** out) {
    Core& c = *self->core;
    Running running(c);
    const auto iter = py::reinterpret_borrow<py::object>(c.iter);
    if (PyErr_GivenExceptionMatches(a.type(), PyExc_GeneratorExit)) {
        if (!close_iter(iter.ptr())) return resume_with(self, PYGEN_ERROR, nullptr, out);
    } else {
        PySendResult outcome = PYGEN_ERROR;
        PyObject* value = nullptr;
        switch (throw_into(iter.ptr(), a, &outcome, &value)) {
            case HandedOn::stepped: return resume_with(self, outcome, value, out);
            case HandedOn::lookup_failed: return PYGEN_ERROR;
            case HandedOn::no_throw: break;
        }
    }
    PyObject* exc = make_thrown(a);
    if (!exc) return PYGEN_ERROR;
    restore_pending_error(exc);
    return resume_with(self, PYGEN_ERROR, nullptr, out);
}

// throw(), as CPython's coroutines take it (genobject.c, _gen_throw). A suspended coroutine
// hands it on to what it awaits. Otherwise the exception is made first (make_thrown: a
// refused form changes nothing) and the state read after, since making it may run code that
// reaches the coroutine.
PySendResult throw_step(CoroObject* self, const ThrowArgs& a, PyObject** out) {
    Core& c = *self->core;
    *out = nullptr;
    if (c.state == State::suspended) return throw_suspended(self, a, out);
    PyObject* exc = make_thrown(a);
    if (!exc) return PYGEN_ERROR;
    switch (c.state) {
        case State::running:
            Py_DECREF(exc);
            set_already_executing();
            return PYGEN_ERROR;
        case State::done:
            Py_DECREF(exc);
            set_reuse_refused();
            return PYGEN_ERROR;
        case State::created: {
            // Never started: raised at its first line, the exception simply comes back out,
            // and the coroutine is over.
            Running running(c);
            finish(self);
            restore_pending_error(exc);
            return PYGEN_ERROR;
        }
        case State::suspended: {
            // Started by the code that made the exception: raised where the frame now waits.
            Running running(c);
            restore_pending_error(exc);
            return resume_with(self, PYGEN_ERROR, nullptr, out);
        }
    }
    Py_DECREF(exc);
    return PYGEN_ERROR;
}

PySendResult coro_am_send(PyObject* obj, PyObject* arg, PyObject** out) {
    return step(as_coro(obj), Kind::send, arg, out);
}

PyObject* send_result_to_python(PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_ERROR) return nullptr;
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
        Py_DECREF(value);
        if (exc) {
            PyErr_SetObject(PyExc_StopIteration, exc);
            Py_DECREF(exc);
        }
    }
    return nullptr;
}

PyObject* coro_send(PyObject* obj, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult r = coro_am_send(obj, arg, &value);
    return send_result_to_python(r, value);
}

PyObject* coro_iternext(PyObject* obj) { return coro_send(obj, Py_None); }

PyObject* coro_await(PyObject* obj) { return Py_NewRef(obj); }

// throw(exc) or the old throw(type[, value[, traceback]]) form, which Python 3.12 on warns
// about as its coroutines do.
PyObject* coro_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
#endif
    PyObject* out = nullptr;
    const PySendResult r = throw_step(as_coro(obj), ThrowArgs{args, nargs}, &out);
    return send_result_to_python(r, out);
}

PyObject* coro_close(PyObject* obj, PyObject*) {
    PyObject* out = nullptr;
    if (step(as_coro(obj), Kind::close, nullptr, &out) == PYGEN_ERROR) return nullptr;
    return out;
}

// What CPython reports for a coroutine dropped unstarted, by the same route: the warnings
// module's own helper when it is there, else the same text directly.
void warn_never_awaited(CoroObject* self) {
    PyObject* obj = reinterpret_cast<PyObject*>(self);
    bool warned = false;
    PyObject* name = PyUnicode_FromString("warnings");
    PyObject* warnings = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    if (warnings) {
        PyObject* fn = PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine");
        Py_DECREF(warnings);
        if (fn) {
            PyObject* r = PyObject_CallOneArg(fn, obj);
            Py_DECREF(fn);
            warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            Py_XDECREF(r);
        }
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(obj);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0)
        PyErr_WriteUnraisable(obj);
}

// Runs once, before the object is freed or when the collector finds it unreachable.
void coro_finalize(PyObject* obj) {
    const State state = as_coro(obj)->core->state;
    if (state != State::created && state != State::suspended) return;
    PendingErrorAside aside;
    if (state == State::created) {
        warn_never_awaited(as_coro(obj));
    } else {
        PyObject* r = coro_close(obj, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(obj);
    }
}

// Traverse and clear cover the same fields: what an unstarted coroutine holds for its call,
// and the iterator a suspended one waits on with the value it is yielding.
int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    const Core& c = *as_coro(obj)->core;
    Py_VISIT(c.function);
    for (const py::object& a : c.args) Py_VISIT(a.ptr());
    Py_VISIT(c.iter);
    Py_VISIT(c.yielded);
    return 0;
}

// Clearing ends the coroutine, as dropping the fields leaves its frames nothing to resume
// with; a done one holds nothing any more. The collector finalizes (closes) an unreachable
// coroutine before clearing it, so its frames are normally gone by now; ending them here
// covers one finalized before and resumed since. A running one is in use by whoever is
// stepping it, who holds a reference.
int coro_clear(PyObject* obj) {
    Core& c = *as_coro(obj)->core;
    if (c.state == State::running || c.state == State::done) return 0;
    Running ending(c);
    finish(as_coro(obj));
    return 0;
}

void coro_dealloc(PyObject* obj) {
    auto* self = as_coro(obj);
    PyTypeObject* type = Py_TYPE(obj);
    // A coroutine that ran to its end (the common case) has nothing to finalize.
    if (self->core->state != State::done && PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    PyObject_GC_UnTrack(obj);
    coro_clear(obj);
    delete std::exchange(self->core, nullptr);
    Py_CLEAR(self->qualname);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* coro_repr(PyObject* obj) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(obj)->qualname, obj);
}

PyObject* get_qualname(PyObject* obj, void*) { return Py_NewRef(as_coro(obj)->qualname); }
PyObject* get_name(PyObject* obj, void*) {
    PyObject* q = as_coro(obj)->qualname;
    Py_ssize_t n = PyUnicode_GetLength(q);
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0) return Py_NewRef(q);
    return PyUnicode_Substring(q, dot + 1, n);
}
PyObject* get_running(PyObject* obj, void*) { return PyBool_FromLong(as_coro(obj)->core->state == State::running); }
PyObject* get_await(PyObject* obj, void*) {
    PyObject* iter = as_coro(obj)->core->iter;
    return Py_NewRef(iter ? iter : Py_None);
}
// Where the coroutine was created: not recorded (the warnings module reads it).
PyObject* get_origin(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O, "Resume with a value."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "Raise an exception inside the coroutine."},
    {"close", coro_close, METH_NOARGS, "Abandon the coroutine, releasing what it holds."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

template <class F>
void* slot(F* fn) {
    return reinterpret_cast<void*>(fn);
}

PyType_Slot coro_slots[] = {
    {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
    {Py_tp_dealloc, slot(coro_dealloc)},
    {Py_tp_finalize, slot(coro_finalize)},
    {Py_tp_traverse, slot(coro_traverse)},
    {Py_tp_clear, slot(coro_clear)},
    {Py_tp_repr, slot(coro_repr)},
    {Py_tp_iter, slot(PyObject_SelfIter)},
    {Py_tp_iternext, slot(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_am_await, slot(coro_await)},
    {Py_am_send, slot(coro_am_send)},
    {0, nullptr}};

PyType_Spec coro_spec = {"qm_antinuke.antinuke.Coroutine", sizeof(CoroObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                             Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         coro_slots};

}  // namespace

Driver* current_driver() noexcept { return g_current; }

void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, model::valid_utf8(e.what()).c_str());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in coroutine");
    }
}


PyAwait::~PyAwait() {
    Py_XDECREF(iter_);
    Py_XDECREF(yielded_);
}

bool PyAwait::await_ready() {
    // As in Python's own `await`, only the iterator outlives this step: a frame that kept the
    // awaitable too would hold it where the garbage collector cannot see it.
    py::object awaitable = std::move(awaitable_);
    PyObject* aw = awaitable.ptr();
    PyObject* it;
    if (PyCoro_CheckExact(aw)) {
        it = Py_NewRef(aw);
    } else {
        unaryfunc getter = Py_TYPE(aw)->tp_as_async ? Py_TYPE(aw)->tp_as_async->am_await : nullptr;
        if (!getter) {
            PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                         Py_TYPE(aw)->tp_name);
            error_.emplace();
            return true;
        }
        it = getter(aw);
        if (!it) {
            error_.emplace();
            return true;
        }
    }
    PyObject* value = nullptr;
    PySendResult step = PyIter_Send(it, Py_None, &value);
    if (step == PYGEN_NEXT) {
        iter_ = it;
        yielded_ = value;
        return false;
    }
    Py_DECREF(it);
    if (step == PYGEN_RETURN)
        result_ = py::reinterpret_steal<py::object>(value);
    else
        error_.emplace();
    return true;
}

void PyAwait::await_suspend(std::coroutine_handle<> h) {
    Driver* d = current_driver();
    if (!d) throw std::logic_error("a C++ coroutine awaited Python outside of its driver");
    d->suspend_on(this, std::exchange(iter_, nullptr), std::exchange(yielded_, nullptr), h);
}

py::object PyAwait::await_resume() {
    if (error_) {
        py::error_already_set e = std::move(*error_);
        error_.reset();
        throw e;
    }
    return std::move(result_);
}

namespace {
CoroObject* alloc_coroutine(PyObject* qualname, PyObject* function, const CoroImpl* impl, Args&& args,
                            Task<py::object>&& task) {
    std::unique_ptr<Core> core;
    try {
        core = std::make_unique<Core>(std::move(args), std::move(task));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    auto* self = PyObject_GC_New(CoroObject, g_coro_type);
    if (!self) return nullptr;
    core->function = Py_XNewRef(function);
    core->impl = impl;
    core->owner = reinterpret_cast<PyObject*>(self);
    self->core = core.release();
    self->qualname = Py_NewRef(qualname);
    PyObject_GC_Track(self);
    return self;
}
}  // namespace

PyObject* new_coroutine(PyObject* function, const CoroImpl& impl, Args&& args, PyObject* qualname) {
    return reinterpret_cast<PyObject*>(alloc_coroutine(qualname, function, &impl, std::move(args), {}));
}

PyObject* new_finished_coroutine(PyObject* qualname) {
    return reinterpret_cast<PyObject*>(alloc_coroutine(qualname, nullptr, nullptr, {}, {}));
}

py::object make_coroutine(Task<py::object> task, py::str qualname) {
    CoroObject* self = alloc_coroutine(qualname.ptr(), nullptr, nullptr, {}, std::move(task));
    if (!self) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

void init_coroutine_type(py::module_& m) {
    PyObject* type = PyType_FromModuleAndSpec(m.ptr(), &coro_spec, nullptr);
    if (!type) throw py::error_already_set();
    g_coro_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the interpreter
}

}  // namespace qm
