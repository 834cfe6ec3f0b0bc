// The audit-log lookups the monitors share. Defined here rather than inline in the header:
// each translation unit would otherwise build its own coroutine frame type for them, which
// link-time optimisation reports as a One Definition Rule violation.
#include "qm_antinuke/monitors/common.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/self_calls.hpp"

namespace qm::monitors {

namespace {

// No value: a nickname removed reads as None, or as an empty text.
bool no_value(py::handle value) {
    return value.is_none() || (py::isinstance<py::str>(value) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

// A timeout's end as a date-time: an entry writes it as text, the member holds a date-time.
py::object as_time(const char* key, py::handle value) {
    if (std::string_view(key) == "communication_disabled_until" && py::isinstance<py::str>(value))
        return rt().discord.attr("utils").attr("parse_time")(value);
    return py::reinterpret_borrow<py::object>(value);
}

// The member's field as the guild shows it now, asked of Discord.
Task<py::object> read_member_field(py::object guild, std::int64_t member_id, const char* key) {
    py::object member = co_await py_await(guild.attr("fetch_member")(py_id(member_id)));
    co_return member.attr(std::string_view(key) == "nick" ? "nick" : "timed_out_until");
}

}  // namespace

bool same_field_value(const char* key, py::handle recorded, py::handle held) {
    if (no_value(recorded) || no_value(held)) return no_value(recorded) && no_value(held);
    return as_time(key, recorded).equal(as_time(key, held));
}

py::object timeout_end(py::handle value) {
    if (no_value(value)) return py::none();
    py::object end = as_time("communication_disabled_until", value);
    if (end <= rt().discord.attr("utils").attr("utcnow")()) return py::none();
    return end;
}

std::uint64_t take_noted(py::handle self, py::handle before, const char* key) {
    auto& noted = core::state_of(self).noted_update;
    if (!noted.before || !noted.before.is(before)) return 0;
    const bool nick = std::strcmp(key, "nick") == 0;
    return std::exchange(nick ? noted.nick : noted.timeout, 0);
}

py::object field_after(py::handle self, std::int64_t guild_id, const FieldChange& change) {
    if (change.noted)
        if (py::object after = detection::support::reported_after(self, guild_id, change.noted)) return after;
    return change.after;
}

Task<std::optional<detection::support::Owned>> unauthorised_member_update(py::object self, py::object member,
                                                                           FieldChange change) {
    const char* key = change.key;
    auto sought = detection::support::Sought("member_update", kEntryWindow)
                      .naming(id_of(member))
                      .where([self, key, guild_id = id_of(member.attr("guild")), change](const detection::support::Entry& entry) {
                          auto recorded = entry.change(key);
                          return recorded && same_field_value(key, recorded->first, change.before) &&
                                 same_field_value(key, recorded->second, field_after(self, guild_id, change));
                      })
                      .since(change.arrived)
                      .counted_as(change.rule)
                      .looking_for(kEntryWindow, 1.0)
                      .oldest_first();
    co_return co_await detection::support::own_entry(self, member.attr("guild"), std::move(sought),
                                                     detection::support::Judge::as_given);
}

detection::support::WatchedField member_field(py::handle member, const char* key) {
    py::object guild = member.attr("guild");
    const std::int64_t member_id = id_of(member);
    return {"member_update", key, member_id, kEntryWindow,
            [key](py::handle a, py::handle b) { return same_field_value(key, a, b); },
            detection::support::Judge::as_given,
            [guild, member_id, key] { return read_member_field(guild, member_id, key); }};
}

const char* changed_by(const detection::support::Setter& setter) {
    return setter.by == detection::support::Setter::By::exempt ? " by an authorised member or the bot" : "";
}

}  // namespace qm::monitors
