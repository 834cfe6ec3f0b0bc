// The audit-log lookups the monitors share. Defined here rather than inline in the header:
// each translation unit would otherwise build its own coroutine frame type for them, which
// link-time optimisation reports as a One Definition Rule violation.
#include "qm_antinuke/monitors/common.hpp"

#include <string_view>

#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/detection/audit_reads.hpp"
#include "qm_antinuke/detection/change_history.hpp"

namespace qm::monitors {

namespace {

// No value: a nickname removed reads as None, or as an empty text.
bool no_value(py::handle value) {
    return value.is_none() || (py::isinstance<py::str>(value) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

}  // namespace

bool same_field_value(const char* key, py::handle recorded, py::handle held) {
    if (no_value(recorded) || no_value(held)) return no_value(recorded) && no_value(held);
    if (std::string_view(key) == "communication_disabled_until" && py::isinstance<py::str>(recorded)) {
        // The entry writes the end as text, the member holds a date-time.
        py::object when = rt().discord.attr("utils").attr("parse_time")(recorded);
        return when.equal(py::reinterpret_borrow<py::object>(held));
    }
    return py::reinterpret_borrow<py::object>(recorded).equal(py::reinterpret_borrow<py::object>(held));
}

Task<std::optional<detection::support::Owned>> unauthorised_member_update(py::object self, py::object member,
                                                                           FieldChange change) {
    const char* key = change.key;
    auto sought = detection::support::Sought("member_update", kEntryWindow)
                      .naming(id_of(member))
                      .where([key, before = change.before, after = change.after](const detection::support::Entry& entry) {
                          auto recorded = entry.change(key);
                          return recorded && same_field_value(key, recorded->first, before) &&
                                 same_field_value(key, recorded->second, after);
                      })
                      .since(change.arrived)
                      .counted_as(change.rule)
                      .looking_for(kEntryWindow, 1.0)
                      .oldest_first();
    co_return co_await detection::support::own_entry(self, member.attr("guild"), std::move(sought),
                                                     detection::support::Judge::as_given);
}

Task<bool> superseded(py::object self, py::object member, const detection::support::Entry& entry, const char* key) {
    std::function<bool(const detection::support::Entry&)> touches = [key](const detection::support::Entry& other) {
        return other.change(key).has_value();
    };
    co_return co_await detection::support::changed_since_by_exempt(self, member.attr("guild"), "member_update", entry,
                                                                   std::move(touches), detection::support::Judge::as_given);
}

bool changed_since_live(const detection::support::Entry& entry, const char* key, py::handle live) {
    const auto recorded = entry.change(key);
    return recorded && !same_field_value(key, recorded->second, live);
}

Task<void> read_again(py::object self, py::object guild) {
    const std::int64_t guild_id = id_of(guild);
    auto read = co_await attempt(detection::support::read_newest(self, guild, guild_id));
    if (!read)
        log_debug(cat("AntiNuke: Could not read the audit log of guild ", guild_id, " again: ", read.error().text));
}

bool last_set_by_author(py::handle self, py::handle member, const detection::support::Entry& entry, const char* key) {
    std::function<bool(const detection::support::Entry&)> touches = [key](const detection::support::Entry& other) {
        return other.change(key).has_value();
    };
    const auto newest = detection::support::newest_change(self, id_of(member.attr("guild")), "member_update", entry,
                                                          std::move(touches));
    return newest && newest->user_id == entry.user_id;
}

}  // namespace qm::monitors
