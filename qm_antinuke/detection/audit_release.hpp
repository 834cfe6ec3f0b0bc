#pragma once
// Letting go of what the monitors read of a guild's audit log, and of what is kept beside it (the
// bot's own changes, the entries taken, the bans the gateway reported): none of it says anything
// once no monitor's window or wait can reach back to it (what a search read back for a late
// event is kept a while from that read), and a guild under a flood would otherwise hold every
// entry it ever read. Kept apart from the reads: a rule of time changes here
// without touching how a page is read.
#include <cstdint>
#include <optional>

#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/interop/python.hpp"

namespace qm::core {
struct CogState;
}

namespace qm::detection::support {

// How long what was read is kept (and what the bot made or removed itself, and the bans the
// gateway reported): beyond any monitor's window and the time an event's entry is looked for.
inline constexpr double kReadRetention = 120.0;

// Forgets what no search can need any more: what was read before it counts as not read. What a
// search read further back than the retention (a late event's entry) is kept for a retention
// from that read, so the other events of a replayed burst find it without reading it again.
void prune(GuildAuditLog& log, double now);
// A stretch a search read back from `from` on: where it reaches past the retention, all that is
// held from there on is kept a retention from `now`. Answers when that ends; nothing where the
// stretch is fresh and goes as usual.
std::optional<double> keep_back(GuildAuditLog& log, std::int64_t from, double now);

// Lets go of what the guild's searches read once it is past its retention (and of the bot's
// own changes and the entries taken, likewise): entries, the stretches read, guilds left with
// nothing. A release is due at the latest when the oldest thing held expires; the cog keeps
// one timer for it on the running loop, armed whenever a read adds something.
void release_expired(core::CogState& st, double now);
// `due`: when what was just added expires (nothing: look at all that is held).
void arm_release(py::handle self, std::optional<double> due);
// Forgets at once everything read of one guild (the bot left it), or of every guild (the
// cog is unloaded). Reads and requests still on their way wake whoever waits on them all the
// same; what they bring in after is let go in its turn.
void forget_guild(core::CogState& st, std::int64_t guild_id);
void forget_all(core::CogState& st);

}  // namespace qm::detection::support
