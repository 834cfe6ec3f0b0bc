#include "qm_antinuke/interop/guards.hpp"

#include "qm_antinuke/interop/runtime.hpp"

namespace qm {

void report_unraisable(const char* what) noexcept {
    py::str context(what);
    PyErr_WriteUnraisable(context.ptr());
}

LockHold::~LockHold() {
    clean_up_quietly("releasing an asyncio lock", [&] { lock_.attr("release")(); });
}

py::object finish_later(py::object awaitable, std::string failure_prefix) noexcept {
    py::object started;
    clean_up_quietly("starting a clean-up task", [&] {
        static auto* pending = new py::object(py::reinterpret_steal<py::object>(PySet_New(nullptr)));
        py::object task;
        try {
            task = rt().asyncio.attr("get_running_loop")().attr("create_task")(awaitable);
        } catch (py::error_already_set& e) {
            // No loop to run it on (the coroutine was closed outside one): the awaitable is
            // dropped unstarted, and the clean-up it stood for is reported as not done.
            const std::string text = str_of(e.value());
            if (py::hasattr(awaitable, "close")) awaitable.attr("close")();
            log_warning(failure_prefix + text);
            return;
        }
        if (PySet_Add(pending->ptr(), task.ptr()) != 0) throw py::error_already_set();
        task.attr("add_done_callback")(py::cpp_function([prefix = std::move(failure_prefix)](py::object done) {
            pending->attr("discard")(done);
            // Cancelled only when the loop shuts down with it pending: nothing left to say.
            if (done.attr("cancelled")().cast<bool>()) return;
            py::object error = done.attr("exception")();
            if (!error.is_none()) log_warning(prefix + str_of(error));
        }));
        started = task;
    });
    return started ? started : py::none();
}

}  // namespace qm
