#pragma once
// Typed shortcuts over discord.py objects used across subsystems.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm_antinuke/interop/python.hpp"

namespace qm {

// discord.Embed(title=..., description=..., color=...); `timestamp` adds the local time of
// sending, as alerts carry it. Title and description are cut to Discord's limits.
py::object make_embed(const std::string& title, const std::string& description, py::handle color,
                      bool timestamp = false);
// An empty name or value is sent as "None"; texts are cut to the field limits and to what is left
// of the embed's 6000 characters; past 25 fields, or with no room left, nothing is added.
void add_field(py::handle embed, const std::string& name, const std::string& value, bool inline_ = false);
py::object color(const char* name);  // discord.Color.<name>()
py::object now_local();              // datetime.now(), naive local time
bool is_instance(py::handle obj, py::handle cls);
// "channel_delete" -> "Channel Delete": how keys and permission names are shown to users.
std::string title_case_key(std::string_view key);

// How a text names a user: their mention and their name, as the object gives them. An account
// known only by its id (an object carrying nothing else, as for an author who left the guild
// and whom the audit log did not describe) is written as Discord writes a mention, `<@id>`,
// and named by its id.
std::string mention_of(py::handle user);
std::string name_of(py::handle user);

// discord.py internals read for speed, each named only here, each with the public path for a
// release (or a stand-in object) that lacks it.
//
// The HTTP client behind a model (its connection state's `http`), through which a page of the
// audit log is read as Discord sends it, without building the library's entry objects, and a
// channel overwrite is written for a target the library's own call does not take. Nothing when
// the model has no such state: callers then go through the model's public methods.
std::optional<py::object> raw_http(py::handle model);
// What the HTTP client knows of the rate-limit bucket of a guild's route (`GET
// /guilds/{guild_id}/audit-logs`, ...): whether its answers carry Discord's rate limit, the
// requests it may still send and the seconds until the bucket's window starts again (0 when the
// window is over). Nothing when it cannot tell yet (no answer of the route came, or the client
// keeps its buckets otherwise).
struct BucketState {
    bool limited = false;
    int limit = 0;  // requests a window allows
    int remaining = 0;
    double reset_in = 0;
};
std::optional<BucketState> guild_route_bucket(py::handle http, const char* method, const char* path,
                                              std::int64_t guild_id);
// Whether the client holds every request back for Discord's global rate limit now: one of its
// requests met a 429 of the global limit and sleeps out its `retry_after` before it lets the others
// go (`HTTPClient._global_over`). That request must not be cancelled meanwhile: the client would
// hold the others for good.
bool global_limit_held(py::handle http);
// The aiohttp session the client sends its requests through (`HTTPClient.__session`, which it
// opens anew when it logs in again); nothing before it has one.
std::optional<py::object> http_session(py::handle http);
// The user a member wraps (`Member._user`), whose `id` and `bot` are read directly; the member
// itself when it wraps none (its public `id` and `bot` forward to the same values).
py::object user_of_member(py::handle member);

}  // namespace qm
