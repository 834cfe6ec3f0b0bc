#include "qm_antinuke/interop/runtime.hpp"

#include <chrono>
#include <memory>

#include "qm_antinuke/core/model/json_text.hpp"

namespace qm {

namespace {
// Never destroyed: its Python references must not be released after the interpreter ends.
Runtime* g_runtime = nullptr;
}

Runtime& Runtime::get() { return *g_runtime; }

void Runtime::init(py::module_ self) {
    if (g_runtime) return;
    auto* r = new Runtime();
    r->discord = py::module_::import("discord");
    r->commands = py::module_::import("discord.ext.commands");
    r->tasks = py::module_::import("discord.ext.tasks");
    r->asyncio = py::module_::import("asyncio");
    r->logging = py::module_::import("logging");
    r->json = py::module_::import("json");
    r->datetime_mod = py::module_::import("datetime");
    r->traceback = py::module_::import("traceback");
    r->logger = r->logging.attr("getLogger")("qm_antinuke");
    auto d = r->discord;
    r->Forbidden = d.attr("Forbidden");
    r->NotFound = d.attr("NotFound");
    r->HTTPException = d.attr("HTTPException");
    r->DiscordException = d.attr("DiscordException");
    r->Embed = d.attr("Embed");
    r->Color = d.attr("Color");
    r->Guild = d.attr("Guild");
    r->Member = d.attr("Member");
    r->User = d.attr("User");
    r->TextChannel = d.attr("TextChannel");
    r->Message = d.attr("Message");
    r->VoiceChannel = d.attr("VoiceChannel");
    r->CategoryChannel = d.attr("CategoryChannel");
    r->ForumChannel = d.attr("ForumChannel");
    r->Role = d.attr("Role");
    r->Object = d.attr("Object");
    r->AuditLogAction = d.attr("AuditLogAction");
    r->Permissions = d.attr("Permissions");
    r->PermissionOverwrite = d.attr("PermissionOverwrite");
    r->datetime = r->datetime_mod.attr("datetime");
    r->timezone_utc = r->datetime_mod.attr("timezone").attr("utc");
    r->CancelledError = r->asyncio.attr("CancelledError");
    r->module = self;
    g_runtime = r;
}

namespace {
// Names and contents reach log lines verbatim, so a line could otherwise be split or a
// terminal driven by what an attacker typed: control characters are written as escapes.
// A traceback keeps its line breaks, which are its layout.
std::string escape_controls(std::string_view text, bool keep_newlines) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 0x20 && c != 0x7f) || c == '\t' || (c == '\n' && keep_newlines)) {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// Bytes that are not UTF-8 are replaced rather than allowed to fail the log call.
py::str text_of(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void log_at(const char* method, std::string_view text, bool keep_newlines = false) {
    rt().logger.attr(method)(text_of(escape_controls(text, keep_newlines)));
}
}  // namespace

void log_debug(std::string_view text) {
    if (debug_enabled()) log_at("debug", text);
}
void log_info(std::string_view text) { log_at("info", text); }
void log_warning(std::string_view text) { log_at("warning", text); }
void log_error(std::string_view text) { log_at("error", text); }
void log_error(const TracebackText& trace) { log_at("error", trace.text, true); }
bool debug_enabled() { return rt().logger.attr("isEnabledFor")(10).cast<bool>(); }

bool CaughtError::is(py::handle cls) const {
    return py && PyObject_IsInstance(py->value().ptr(), cls.ptr()) == 1;
}

TracebackText CaughtError::traceback() const {
    if (!py) return {"Traceback (most recent call last):\n" + text + "\n"};
    // An error raised by the C API outside any Python frame carries no traceback object.
    py::object trace = py->trace() ? py::reinterpret_borrow<py::object>(py->trace()) : py::none();
    py::list lines = rt().traceback.attr("format_exception")(py->type(), py->value(), trace);
    return {str_of(py::str("").attr("join")(lines))};
}

CaughtError caught() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        CaughtError out;
        out.text = str_of(e.value());
        out.py.emplace(e);
        out.original = std::current_exception();
        return out;
    } catch (const std::exception& e) {
        // A C++ error may quote file contents; its text must still convert to Python.
        return CaughtError{model::valid_utf8(e.what()), std::nullopt, std::current_exception()};
    }
}

Task<void> sleep(double seconds) {
    co_await py_await(rt().asyncio.attr("sleep")(seconds));
}

AsyncIter::AsyncIter(py::handle iterable) {
    PyObject* obj = iterable.ptr();
    PyTypeObject* t = Py_TYPE(obj);
    if (!t->tp_as_async || !t->tp_as_async->am_aiter) {
        // Objects with a Python-level __aiter__ still fill am_aiter; this is a plain misuse.
        throw py::type_error("object is not an asynchronous iterable");
    }
    iter_ = py::reinterpret_steal<py::object>(t->tp_as_async->am_aiter(obj));
    if (!iter_) throw py::error_already_set();
}

Task<std::optional<py::object>> AsyncIter::next() {
    PyObject* it = iter_.ptr();
    PyTypeObject* t = Py_TYPE(it);
    if (!t->tp_as_async || !t->tp_as_async->am_anext) throw py::type_error("object is not an asynchronous iterator");
    auto awaitable = py::reinterpret_steal<py::object>(t->tp_as_async->am_anext(it));
    if (!awaitable) throw py::error_already_set();
    try {
        co_return co_await py_await(std::move(awaitable));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
    }
    co_return std::nullopt;
}

Task<void> AsyncIter::close() {
    py::object it = std::move(iter_);
    if (!it || !PyAsyncGen_CheckExact(it.ptr())) co_return;
    co_await py_await(it.attr("aclose"_py)());
}

std::int64_t id_of(py::handle obj) {
    py::object id = obj.attr("id"_py);
    const long long v = PyLong_AsLongLong(id.ptr());
    if (v == -1 && PyErr_Occurred()) {
        // Not an int (or out of range): the same error a cast would give.
        PyErr_Clear();
        return obj.attr("id"_py).cast<std::int64_t>();
    }
    return v;
}
py::object py_id(std::int64_t id) { return py::int_(id); }

double wall_time() {
    // The clock time.time() reads (the system's real-time clock), without a call into Python.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

py::object running_loop() {
    // Looked up once: the reaction path asks it for every event. Kept for the process's life, as
    // the asyncio module is.
    static auto* get = new py::object(rt().asyncio.attr("get_running_loop"));
    return (*get)();
}

double loop_time() { return running_loop().attr("time")().cast<double>(); }

std::string str_of(py::handle h) {
    py::str s(h);
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return {data, static_cast<std::size_t>(size)};
    // A lone surrogate (a JSON escape may carry one into a name) has no UTF-8 form.
    PyErr_Clear();
    py::bytes encoded = s.attr("encode")("utf-8", "replace");
    return encoded.cast<std::string>();
}

void detail::put(std::string& o, py::handle h) { o += str_of(h); }

}  // namespace qm
