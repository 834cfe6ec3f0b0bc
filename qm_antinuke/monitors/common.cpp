// The audit-log lookups the monitors share. Defined here rather than inline in the header:
// each translation unit would otherwise build its own coroutine frame type for them, which
// link-time optimisation reports as a One Definition Rule violation.
#include "qm_antinuke/monitors/common.hpp"

#include <string_view>

#include "qm_antinuke/core/self_calls.hpp"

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

detection::support::WatchedField member_field(py::handle member, const char* key) {
    return {"member_update", key, id_of(member), kEntryWindow,
            [key](py::handle a, py::handle b) { return same_field_value(key, a, b); }};
}

const char* changed_by(const detection::support::Setter& setter) {
    return setter.by == detection::support::Setter::By::exempt ? " by an authorised member or the bot" : "";
}

}  // namespace qm::monitors
