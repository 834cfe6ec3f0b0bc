#include "qm_antinuke/interop/discord.hpp"

#include <algorithm>

#include "qm_antinuke/interop/slot_read.hpp"

#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/core/model/text_limits.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm {

// Texts reach an embed or a message through shown_text: one that quotes a stored text may
// hold a lone surrogate (a file's escape, read as Python reads it), which no message can carry.
py::object make_embed(const std::string& title, const std::string& description, py::handle color, bool timestamp) {
    py::dict kw;
    kw["title"] = model::fit_text(model::shown_text(title), model::kMaxEmbedTitle);
    kw["description"] = model::fit_text(model::shown_text(description), model::kMaxEmbedDescription);
    kw["color"] = color;
    if (timestamp) kw["timestamp"] = now_local();
    return rt().Embed(**kw);
}

void add_field(py::handle embed, const std::string& name, const std::string& value, bool inline_) {
    // Discord refuses the whole message for one empty or over-long field: the field is made to
    // fit instead, and one that no longer fits the embed at all is left out.
    auto fitted =
        model::fit_field(model::shown_text(name), model::shown_text(value), py::len(embed.attr("fields")), py::len(embed));
    if (!fitted) return;
    embed.attr("add_field")(py::arg("name") = fitted->first, py::arg("value") = fitted->second,
                            py::arg("inline") = inline_);
}

py::object color(const char* name) { return rt().Color.attr(name)(); }

py::object now_local() { return rt().datetime.attr("now")(); }

bool is_instance(py::handle obj, py::handle cls) { return PyObject_IsInstance(obj.ptr(), cls.ptr()) == 1; }

std::string mention_of(py::handle user) {
    py::object mention = py::getattr(user, "mention", py::none());
    return mention.is_none() ? cat("<@", id_of(user), ">") : cat(mention);
}

std::string name_of(py::handle user) {
    py::object name = py::getattr(user, "name", py::none());
    return name.is_none() ? cat(id_of(user)) : cat(name);
}

std::string title_case_key(std::string_view key) {
    // Python's str.title() after replacing underscores: a letter after a non-letter is upper.
    std::string out;
    bool prev_alpha = false;
    for (char c : key) {
        char ch = c == '_' ? ' ' : c;
        bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (alpha)
            ch = prev_alpha ? static_cast<char>(std::tolower(ch)) : static_cast<char>(std::toupper(ch));
        prev_alpha = alpha;
        out += ch;
    }
    return out;
}

std::optional<py::object> raw_http(py::handle model) {
    py::object state = py::getattr(model, "_state"_py, py::none());
    if (state.is_none()) return std::nullopt;
    py::object http = py::getattr(state, "http"_py, py::none());
    if (http.is_none()) return std::nullopt;
    return http;
}

std::optional<BucketState> guild_route_bucket(py::handle http, const char* method, const char* path,
                                              std::int64_t guild_id) {
    try {
        py::object buckets = py::getattr(http, "_buckets"_py, py::none());
        py::object hashes = py::getattr(http, "_bucket_hashes"_py, py::none());
        if (!is_dict(buckets) || !is_dict(hashes)) return std::nullopt;
        // The key the client files the route's bucket under, as its request() makes it from the
        // route's `key` ("GET /guilds/{guild_id}/audit-logs") and its major parameters (the
        // guild's id alone, for a route that names no channel or webhook). Made here: a Route
        // object costs more than the read it would pace.
        py::str route_key(cat(method, " ", path));
        // The client learns a route's bucket from the rate-limit headers of its answers.
        py::object bucket_hash = dict_get(hashes, route_key);
        const std::string key = cat(bucket_hash ? py::object(bucket_hash) : py::object(route_key), ":", guild_id);
        py::object bucket = dict_get(buckets, py::str(key));
        if (!bucket) return std::nullopt;
        if (!bucket_hash) {
            // Answered without them (a request no longer on its way): no limit to keep to.
            if (bucket.attr("outgoing"_py).cast<int>() > 0) return std::nullopt;
            return BucketState{};
        }
        py::object expires = py::getattr(bucket, "expires"_py, py::none());
        const double reset_in = expires.is_none() ? 0.0 : std::max(0.0, expires.cast<double>() - loop_time());
        return BucketState{true, bucket.attr("limit"_py).cast<int>(), bucket.attr("remaining"_py).cast<int>(), reset_in};
    } catch (...) {
        caught();
        return std::nullopt;
    }
}

bool global_limit_held(py::handle http) {
    try {
        py::object over = py::getattr(http, "_global_over"_py, py::none());
        if (over.is_none()) return false;
        return !over.attr("is_set"_py)().cast<bool>();
    } catch (...) {
        caught();
        return false;
    }
}

std::optional<py::object> http_session(py::handle http) {
    static auto* session_class = new py::object(py::module_::import("aiohttp").attr("ClientSession"));
    py::object session = py::getattr(http, "_HTTPClient__session"_py, py::none());
    if (!is_instance(session, *session_class)) return std::nullopt;
    return session;
}

py::object user_of_member(py::handle member) {
    // On every message: read from the member's slot where its class has one.
    static SlotRead user_of("_user"_py);
    try {
        return user_of(member);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::reinterpret_borrow<py::object>(member);
    }
}

}  // namespace qm
