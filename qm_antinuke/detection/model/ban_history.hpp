#pragma once
// One user's bans and unbans in one guild, paired once as one history.
//
// They alternate: a user is banned, unbanned, banned again. The gateway delivers their events in
// the order the changes were made, late or not, but says nothing of who made them; the audit log
// says who, in an entry Discord writes when it can: mostly at once, now and then seconds late, so
// that an entry's id may come after the next change's. Written in the order of the changes, a
// user's entries alternate too; where their ids do not, some were written late, and each goes
// back to a place the alternation leaves open before it. The likeliest history is the one that
// needs the fewest entries written late or still to land; of those, the one with the fewest still
// to land (entries that have landed are the log's word); of those, the one whose late entries
// were written last (an entry written late lands after the ones written at once). Its k-th change
// is the gateway's k-th event, so it says which entry each event is and whose ban the guild holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qm::model {

// An entry naming the user: a ban or an unban, with its id (when Discord wrote it).
struct LoggedChange {
    std::int64_t id = 0;
    bool ban = true;
};

// One change of the history, in the order the changes were made: the entry that records it (its
// index among the entries given), or none where none has landed.
struct HistorySlot {
    bool ban = true;
    std::optional<std::size_t> entry;
};

struct Pairing {
    std::vector<HistorySlot> slots;
    int late = 0;     // entries placed before a change whose entry was written before theirs
    int missing = 0;  // changes with no entry yet
    std::vector<std::int64_t> late_ids;  // the ids of those written late, newest first
};

// At most this many entries of one user are paired: more than any attack makes of one user in
// the stretch a history spans. The oldest beyond it are left out.
inline constexpr std::size_t kMostPairedEntries = 12;

// The likeliest ways the changes went, best first: every pairing with the fewest entries late or
// missing. `entries` are the user's entries in the stretch the history spans, in the order of their
// ids; `first_ban` the kind of the stretch's first change (the gateway's first event there);
// `delivered` how many changes the gateway has delivered (the history has at least that many).
std::vector<Pairing> likeliest_pairings(const std::vector<LoggedChange>& entries, bool first_ban,
                                        std::size_t delivered);

// The entry of the history's `index`-th change, as the best pairing has it (none where it has not
// landed there). Settled once no likeliest pairing leaves that change without an entry: until
// then its own may be still to land.
struct SlotAnswer {
    bool settled = false;
    std::optional<std::size_t> entry;
};
SlotAnswer entry_of(const std::vector<Pairing>& likeliest, std::size_t index);

}  // namespace qm::model
