#include "qm_antinuke/interop/http.hpp"

#include <exception>

#include "qm_antinuke/interop/awaitable.hpp"

namespace qm {

namespace {
py::object& session_class() {
    static auto* cls = new py::object(py::module_::import("aiohttp").attr("ClientSession"));
    return *cls;
}
}  // namespace

Task<Download> http_get(py::object url) {
    Download out;
    py::object session = session_class()();
    std::exception_ptr pending;  // anything, cancellation included, waits for the session to close
    try {
        py::object resp = co_await py_await(session.attr("get")(url));
        std::exception_ptr in_response;
        try {
            out.status = resp.attr("status").cast<int>();
            if (out.status == 200) out.body = py::bytes(co_await py_await(resp.attr("read")()));
        } catch (...) {
            in_response = std::current_exception();
        }
        resp.attr("release")();
        if (in_response) std::rethrow_exception(in_response);
    } catch (...) {
        pending = std::current_exception();
    }
    co_await py_await(session.attr("close")());
    if (pending) std::rethrow_exception(pending);
    co_return out;
}

}  // namespace qm
