#pragma once
// Who set what a watched field (a server's name or icon, a nickname, a timeout, a role's
// permissions) shows now, and what it held before an attacker's run of changes. A revert must
// put back only what still holds his change, over his own changes alone.
//
// Discord writes an entry when it can: one a second late, the next at once. So the ids of the
// entries do not order the changes; the gateway does, delivering a guild's events in the order
// their changes were made. What the guild shows now is what the last change it reported set; that
// change's own entry (the one recording its values: an entry's old value is the value it
// replaced) says who made it, and walking back the reported changes gives the value before a run.
// An entry that has not landed is looked for while it could still be its change's.
#include <cstdint>
#include <functional>
#include <optional>

#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/detection/entry_search.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// One watched field of one object: how its entries record it and how its values compare.
struct WatchedField {
    const char* action;   // the entries' action: "guild_update", "member_update", "role_update"
    const char* key;      // their key for the field: "name", "icon_hash", "nick", "permissions", ...
    std::int64_t object;  // what they name: the guild, the member, the role
    double window;        // how long after a change its entry is still looked for
    // Whether `a` (a value an entry records, or one an event held) is the value `b` an event held.
    std::function<bool(py::handle a, py::handle b)> same;
    Judge judge = Judge::as_given;
    // Asks the guild what the field shows now (one request: the guild, the member, the role), in
    // the terms its entries record it. Empty: the cache is all there is to go by.
    std::function<Task<py::object>()> read;
};

// Notes an event of a watched field as the gateway reported it, when it came: one that `changed`
// it (its before and after differ), and, while the field's changes are followed, any other.
// Answers its number, which counts up in the order of the reports (0: not noted).
std::uint64_t note_change(py::handle self, std::int64_t guild_id, std::int64_t object, const char* key,
                          py::object before, py::object after, bool changed);

// The value after the change reported under `number`, as the reports since have shown it; None
// once it is forgotten.
py::object reported_after(py::handle self, std::int64_t guild_id, std::uint64_t number);

// Who set what the field shows now.
struct Setter {
    enum class By {
        run,      // an author of the run walked: the one named, or anyone neither the bot nor exempt
        exempt,   // the bot or an exempt author
        other,    // anyone else
        unknown,  // no reported change explains what the field shows, or its entry never landed
    };
    By by = By::unknown;
    // The reported change that set it (its number); 0 where none did, also where the setter made a
    // change the gateway has not reported yet: its own event, still to come, is the one that set it.
    std::uint64_t change = 0;
    // By run: what the field held before the run of changes that ends with that change.
    py::object before_run;
    // What the field shows, as this was decided on: the bot's cache, or what the guild answered
    // where it was asked.
    py::object shown;
};

// `live`: what the field shows now (the bot's cache of the guild); the changes reported since
// `since` are walked back from the last. With `run_author` the run is that author's changes alone;
// otherwise anyone's who is neither the bot nor exempt. With `relevant` the setter is the last
// change it accepts (one that switched a given permission), and no run is walked.
//
// The cache is the guild as the gateway last told it, which may lag: where the setter is of the
// run (a revert is to follow) and the log holds a change of the field that no reported change
// explains, the guild is asked (`field.read`), and what it shows decides. Changed since by someone
// else, theirs stands: the setter is the author of the last such change (`change` 0), or unknown
// where the log does not say who. Otherwise no request is made.
Task<Setter> live_setter(py::object self, py::object guild, WatchedField field, py::object live, double since,
                         std::optional<std::int64_t> run_author = std::nullopt,
                         std::function<bool(const ReportedChange&)> relevant = {});

}  // namespace qm::detection::support
