/*
 * Reads and writes whole files without blocking the event loop. Each coroutine hands a Python
 * callable to asyncio.to_thread and resumes when the worker is done, with an error from the worker
 * raised at the await. The callables are created on first use and never destroyed, so no Python
 * reference is dropped after the interpreter has shut down.
 */
#include "qm_antinuke/core/async_files.hpp"

#include "qm_antinuke/core/model/files.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

namespace {
py::object& writer() {
    static auto* fn = new py::object(py::cpp_function([](std::string path, py::bytes data) {
        // Copied while the GIL is still held, because the bytes object must not be touched once it
        // is released.
        std::string text = data;
        try {
            py::gil_scoped_release unlocked;
            model::write_file_atomic(path, text);
        } catch (const model::FileError& e) {
            // The awaiting frame, and a traceback, see the OSError the write met.
            if (e.error_number != 0) raise_os_error(e.error_number, e.strerror, e.filename);
            throw;
        }
    }));
    return *fn;
}
py::object& reader() {
    static auto* fn = new py::object(py::cpp_function([](std::string path) {
        std::string text;
        {
            py::gil_scoped_release unlocked;
            text = model::read_file(path);
        }
        return py::bytes(text);
    }));
    return *fn;
}
}  // namespace

Task<void> write_file_async(std::filesystem::path path, std::string text) {
    co_await py_await(rt().asyncio.attr("to_thread")(writer(), path.string(), py::bytes(text)));
}

Task<std::string> read_file_async(std::filesystem::path path) {
    py::object data = co_await py_await(rt().asyncio.attr("to_thread")(reader(), path.string()));
    co_return data.cast<std::string>();
}

}  // namespace qm::core
