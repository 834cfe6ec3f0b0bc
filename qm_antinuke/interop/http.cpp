#include "qm_antinuke/interop/http.hpp"

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/guards.hpp"

namespace qm {

namespace {
py::object& session_class() {
    static auto* cls = new py::object(py::module_::import("aiohttp").attr("ClientSession"));
    return *cls;
}

// A client session, closed however the request ends. The normal way out and an error
// await the close; a cancellation or a destroyed frame cannot await, so the close then
// runs as a task of its own.
class Session {
public:
    Session() : session_(session_class()()) {}
    ~Session() {
        if (open_) finish_later(session_.attr("close")(), "Could not close an HTTP client session: ");
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    py::object& get() { return session_; }
    Task<void> close() {
        open_ = false;
        co_await py_await(session_.attr("close")());
    }

private:
    py::object session_;
    bool open_ = true;
};

// A response, released however the read ends.
class Response {
public:
    explicit Response(py::object resp) : resp_(std::move(resp)) {}
    ~Response() {
        clean_up_quietly("releasing an HTTP response", [&] { resp_.attr("release")(); });
    }
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    py::object& get() { return resp_; }

private:
    py::object resp_;
};

Task<Download> fetch(py::object session, py::object url) {
    Download out;
    Response resp(co_await py_await(session.attr("get")(url)));
    out.status = resp.get().attr("status").cast<int>();
    if (out.status == 200) out.body = py::bytes(co_await py_await(resp.get().attr("read")()));
    co_return out;
}
}  // namespace

Task<Download> http_get(py::object url) {
    Session session;
    auto got = co_await attempt(fetch(session.get(), std::move(url)));
    co_await session.close();
    if (!got) got.error().rethrow();
    co_return *std::move(got);
}

}  // namespace qm
