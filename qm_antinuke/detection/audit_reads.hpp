#pragma once
// Reading a guild's audit log for its monitors: the pages Discord gives, what an entry says, when
// a read may go out, and the reads on their way. Discord gives a guild's reads one rate-limit
// bucket whatever the action, so how they are spaced decides how much of a burst each one sees,
// and a search waits for a read another one sent rather than spend the window again. What is
// read lands in the guild's shared log (audit_cache.hpp), where the searches for an event's entry
// walk it (entry_search.hpp), and is let go in its turn (audit_release.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection::support {

// The guild's log as the monitors have read it so far; an empty one before the first read.
GuildAuditLog& log_of(py::handle self, std::int64_t guild_id);

// A search's reads end once the cog is unloaded (the cog loaded in its place reads for itself)
// or the bot has left the guild since the search began: a read on its way may still end, but
// none is sent. The search then ends quietly.
class ReadsStopped : public std::runtime_error {
public:
    ReadsStopped() : std::runtime_error("the audit-log reads of this search were stopped") {}
};
// The guild's stay the searches begun now belong to: it changes when the bot leaves the guild.
std::uint64_t reads_epoch(py::handle self, std::int64_t guild_id);
// Throws ReadsStopped once the cog is unloaded, or, with `epoch`, the bot left the guild since.
void check_reads(py::handle self, std::int64_t guild_id, std::optional<std::uint64_t> epoch);

// The smallest id made at `seconds` since the epoch or later.
std::int64_t snowflake_at(double seconds);

// What discord.py's entry.user would be for the entry's author: the cached member, else a user
// made from what the page said of them, else an object with only the id.
py::object author_of(const py::object& guild, const Entry& entry);

// The time the loop could run, in seconds: the wall clock less every stretch in which the loop
// was held (a host's blocking call, a step that ran long) while a read was on its way. What a
// search waits for a read is counted in it: a held loop spends no search's bound, and once the
// loop runs again the read it waits for is still waited for.
double usable_time();

// The reads of `action` on their way on this loop; `since`: only reads sent at that time or later.
Reads reads_on_their_way(py::handle self, std::int64_t guild_id, int action, double since = 0);

// When the reads count as stalled (`usable_time`; infinity: never), the last of them to do so: a
// read does two seconds after it went out, or after the end of the rate-limit window the guild's
// reads have spent, whose answers discord.py holds until it ends, whichever is later (twice as
// long for each read of the guild let go in a row before it). A read waiting its turn is paced,
// not stalled: the pacing sends it within a window of the limit while no look is due, or it is not
// sent once no search waits for it. A read that stalled gives its request back: it is cancelled.
double stalled_at(py::handle guild, std::int64_t guild_id, const Reads& reads);

// Whether a read of the newest entries sent now would wait for the next window of the rate limit
// (the reads on their way have spent this one, or would with it: see read_newest).
bool newest_waits_for_window(py::handle guild, std::int64_t guild_id);

// Waits until one of the reads ends, until `until` (wall clock; infinity: no such end), or until
// they count as stalled (`stalled_at`, looked at again whenever the wait would end); answers
// whether one ended with its answer or its error (a read let go once it stalled brought neither).
// A waiter that is cancelled leaves the reads alone.
Task<bool> wait_for_reads(py::object guild, std::int64_t guild_id, Reads reads, double until);

// Reads the newest entries of every action; `epoch`: a search's, whose reads stop once the bot
// left the guild (they stop for every caller once the cog is unloaded). Its sender waits for it as
// every search does, until it stalls: then it gives its request back, to the pacing and to
// discord.py's bucket, and brings nothing. Answers whether it brought the page.
Task<bool> read_newest(py::object self, py::object guild, std::int64_t guild_id,
                       std::optional<std::uint64_t> epoch = std::nullopt);

// Sends a read of the entries of `action` before `before` (a stretch no read held) as a task of
// its own, registered as on its way, and answers it. It waits its turn first: under Discord's
// rate limit it leaves the reads of the newest entries the requests they need (`looks_due`, and
// one more for an event that comes meanwhile), so reading back never holds up finding an entry
// that lands late, yet it goes out at least once a window while no look is due. Searches wait for
// it as long as suits them, and while it waits its turn it is not stalled; one that stops waiting
// leaves it to serve whoever needs it, and once nobody waits for it, it is not sent. Once it went
// out, it stalls as any read does, and then gives its request back and brings nothing. Its error
// is the search's that asked for it (`asked_by`).
std::shared_ptr<ReadOnItsWay> start_read_back(py::object self, py::object guild, std::int64_t guild_id,
                                              const char* action, int action_no, std::int64_t before,
                                              std::uint64_t epoch, std::uint64_t asked_by);

// Before a read of the guild's audit log that no monitor waits on (a recovery's): under Discord's
// rate limit, a window the monitors have begun to spend is left to them, whose reads stop an
// attack that goes on meanwhile; it waits for the next window then.
Task<void> leave_reads_to_monitors(py::object guild);

}  // namespace qm::detection::support
