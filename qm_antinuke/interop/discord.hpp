#pragma once
// Typed shortcuts over discord.py objects used across subsystems.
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

}  // namespace qm
