#include "qm_antinuke/interop/coroutine.hpp"

#include <new>
#include <stdexcept>

#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/interop/awaitable.hpp"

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

struct CoroObject;
struct CoroDriver final : Driver {
    CoroObject* owner;
    void suspend_on(PyAwait* awaiter, PyObject* iter, PyObject* yielded,
                    std::coroutine_handle<> resume_point) override;
};

struct CoroObject {
    PyObject_HEAD
    Task<py::object> task;
    CoroDriver driver;
    State state;
    PyObject* iter;       // the Python iterator the innermost frame waits on
    PyAwait* awaiter;     // where that iterator's outcome goes
    std::coroutine_handle<> resume_point;
    PyObject* yielded;    // set while a resumption ends in a suspension
    PyObject* qualname;
};

void CoroDriver::suspend_on(PyAwait* awaiter, PyObject* iter, PyObject* yielded,
                            std::coroutine_handle<> resume_point) {
    owner->awaiter = awaiter;
    owner->iter = iter;
    owner->yielded = yielded;
    owner->resume_point = resume_point;
}

PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void drop_frames(CoroObject* self) {
    Py_CLEAR(self->iter);
    Py_CLEAR(self->yielded);
    self->awaiter = nullptr;
    self->resume_point = {};
    self->task = Task<py::object>();  // destroys the whole chain of frames
    self->state = State::done;
}

// Resumes the chain at `point` and turns the way it stopped into a send result.
PySendResult run(CoroObject* self, std::coroutine_handle<> point, PyObject** out) {
    self->state = State::running;
    {
        CurrentDriver scope(&self->driver);
        point.resume();
    }
    if (self->yielded) {
        self->state = State::suspended;
        *out = self->yielded;
        self->yielded = nullptr;
        return PYGEN_NEXT;
    }
    // Not suspended on Python: the root task has run to its end.
    PySendResult result;
    try {
        py::object value = self->task.take();
        *out = value.release().ptr();
        result = PYGEN_RETURN;
    } catch (...) {
        set_python_error_from_current_exception();
        *out = nullptr;
        result = PYGEN_ERROR;
    }
    drop_frames(self);
    return result;
}

// Hands the outcome of the awaited iterator's last step back into the C++ frame.
PySendResult resume_with(CoroObject* self, PySendResult step, PyObject* value, PyObject** out) {
    if (step == PYGEN_NEXT) {
        *out = value;
        return PYGEN_NEXT;
    }
    PyAwait* awaiter = self->awaiter;
    Py_CLEAR(self->iter);
    self->awaiter = nullptr;
    if (step == PYGEN_RETURN)
        awaiter->deliver_result(value);
    else
        awaiter->deliver_error();
    return run(self, std::exchange(self->resume_point, {}), out);
}

PySendResult coro_am_send(PyObject* obj, PyObject* arg, PyObject** out) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    switch (self->state) {
        case State::running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            *out = nullptr;
            return PYGEN_ERROR;
        case State::done:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            *out = nullptr;
            return PYGEN_ERROR;
        case State::created:
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                *out = nullptr;
                return PYGEN_ERROR;
            }
            return run(self, self->task.handle(), out);
        case State::suspended:
            break;
    }
    PyObject* value = nullptr;
    PySendResult step = PyIter_Send(self->iter, arg, &value);
    return resume_with(self, step, value, out);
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

PyObject* coro_await(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}

// throw(exc) or the old throw(type[, value[, traceback]]) form.
PyObject* coro_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_IsInstance(val, typ) == 1)
            exc = Py_NewRef(val);
        else
            exc = (val && val != Py_None) ? PyObject_CallOneArg(typ, val) : PyObject_CallNoArgs(typ);
        if (!exc) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    if (tb) PyException_SetTraceback(exc, tb);

    if (self->state == State::running) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->state != State::suspended) {
        // Never started or already finished: the exception simply comes back out.
        drop_frames(self);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
        return nullptr;
    }

    PyObject* value = nullptr;
    PySendResult step;
    PyObject* thrower = nullptr;
    thrower = PyObject_GetAttrString(self->iter, "throw");
    if (thrower) {
        value = PyObject_CallOneArg(thrower, exc);
        Py_DECREF(thrower);
        if (value) {
            step = PYGEN_NEXT;
        } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // The awaited iterator handled the exception and finished with a value.
            PyObject *t, *v, *trace;
            PyErr_Fetch(&t, &v, &trace);
            PyErr_NormalizeException(&t, &v, &trace);
            value = v ? PyObject_GetAttrString(v, "value") : Py_NewRef(Py_None);
            Py_XDECREF(t);
            Py_XDECREF(v);
            Py_XDECREF(trace);
            step = value ? PYGEN_RETURN : PYGEN_ERROR;
        } else {
            step = PYGEN_ERROR;
        }
    } else {
        PyErr_Clear();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        step = PYGEN_ERROR;
    }
    Py_DECREF(exc);
    PyObject* out = nullptr;
    PySendResult r = resume_with(self, step, value, &out);
    return send_result_to_python(r, out);
}

PyObject* coro_close(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject* failure = nullptr;
    if (self->state == State::suspended && self->iter) {
        PyObject* closer = PyObject_GetAttrString(self->iter, "close");
        if (closer) {
            PyObject* r = PyObject_CallNoArgs(closer);
            Py_DECREF(closer);
            if (r)
                Py_DECREF(r);
            else
                failure = PyErr_Occurred();
        } else {
            PyErr_Clear();
        }
    }
    // Destroying the frames runs the destructors of every live C++ local, so guards
    // release what they hold even when the coroutine is abandoned mid-way.
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    if (failure) PyErr_Fetch(&t, &v, &tb);
    drop_frames(self);
    if (failure) {
        PyErr_Restore(t, v, tb);
        return nullptr;
    }
    Py_RETURN_NONE;
}

void coro_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    drop_frames(self);
    PyErr_Restore(t, v, tb);
    Py_CLEAR(self->qualname);
    self->task.~Task();
    self->driver.~CoroDriver();
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* coro_repr(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", self->qualname, obj);
}

PyObject* get_qualname(PyObject* obj, void*) {
    return Py_NewRef(reinterpret_cast<CoroObject*>(obj)->qualname);
}
PyObject* get_name(PyObject* obj, void*) {
    PyObject* q = reinterpret_cast<CoroObject*>(obj)->qualname;
    Py_ssize_t n = PyUnicode_GetLength(q);
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0) return Py_NewRef(q);
    return PyUnicode_Substring(q, dot + 1, n);
}
PyObject* get_running(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(obj)->state == State::running);
}
PyObject* get_await(PyObject* obj, void*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    return Py_NewRef(self->iter ? self->iter : Py_None);
}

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
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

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
    PyObject* aw = awaitable_.ptr();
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

py::object make_coroutine(Task<py::object> task, py::str qualname) {
    if (PyType_Ready(&CoroType) < 0) throw py::error_already_set();
    auto* self = PyObject_New(CoroObject, &CoroType);
    if (!self) throw py::error_already_set();
    new (&self->task) Task<py::object>(std::move(task));
    new (&self->driver) CoroDriver();
    self->driver.owner = self;
    self->state = State::created;
    self->iter = nullptr;
    self->awaiter = nullptr;
    new (&self->resume_point) std::coroutine_handle<>();
    self->yielded = nullptr;
    self->qualname = qualname.release().ptr();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

void init_coroutine_type(py::module_& m) {
    CoroType.tp_name = "qm_antinuke.antinuke.Coroutine";
    CoroType.tp_basicsize = sizeof(CoroObject);
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT;
    CoroType.tp_doc = "A coroutine implemented in C++.";
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_repr = coro_repr;
    CoroType.tp_as_async = &coro_async;
    CoroType.tp_iter = PyObject_SelfIter;
    CoroType.tp_iternext = coro_iternext;
    CoroType.tp_methods = coro_methods;
    CoroType.tp_getset = coro_getset;
    if (PyType_Ready(&CoroType) < 0) throw py::error_already_set();
    (void)m;
}

}  // namespace qm
