#pragma once
// The bot's requests under Discord's global rate limit. Discord counts every REST request of a bot
// token together (50 a second unless it granted the bot more), answers the rest 429, and cuts off
// a bot that is refused 10,000 times in ten minutes, in every guild at once. So every request of
// the bot's HTTP client waits for its turn in one budget a little under that limit: one budget a
// client, which every cog of the bot shares and which outlives a reload of the extension.
//
// When the budget is spent, requests go in this order:
//   1. punishments, reverts and repairs (made while a `RequestsFirst` lives), first come first;
//   2. every other request (notices, member fetches, the host's own requests), first come first;
//   3. the guilds' audit-log reads, guilds taking turns: each guild waiting to read has one read
//      served per round, so no guild starves however busy the others are, and backups (made while
//      a `RequestsInBackground` lives) take one turn of their own in the same round.
#include <cstdint>
#include <memory>

#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm {

// Requests a second the budget allows when the environment does not say (`QM_ANTINUKE_REQUEST_BUDGET`,
// read when the budget is made): a little under Discord's default global limit of 50.
inline constexpr int kDefaultRequestBudget = 45;

// Puts the HTTP client of `bot` under its budget, once for the client's life: from then on every
// request it sends waits for its turn. A client that already has one keeps it (a cog loaded again).
// A bot without discord.py's HTTP client is left as it is.
void install_request_budget(py::handle bot);

// While one lives, the requests of the task that made it (and of the tasks it starts) go before
// every other.
class RequestsFirst {
public:
    RequestsFirst();
    ~RequestsFirst();
    RequestsFirst(const RequestsFirst&) = delete;
    RequestsFirst& operator=(const RequestsFirst&) = delete;

private:
    py::object mark_, token_;
};

// While one lives, the requests of the task that made it (and of the tasks it starts) take one turn
// among the guilds' reads, all of them together: a backup never holds up the reads that find a raid.
class RequestsInBackground {
public:
    RequestsInBackground();
    ~RequestsInBackground();
    RequestsInBackground(const RequestsInBackground&) = delete;
    RequestsInBackground& operator=(const RequestsInBackground&) = delete;

private:
    py::object mark_, token_;
};

class Held;

// A read's turn among the bot's requests, taken before the read is sent: while it lives, the next
// request of that guild's audit log this task makes is sent in this turn, not in one more. A turn
// nobody sent a request in is given back when it goes.
class ReadTicket {
public:
    ReadTicket() = default;
    ReadTicket(std::int64_t guild_id, std::shared_ptr<Held> turn);
    ReadTicket(ReadTicket&& other) noexcept
        : mark_(std::move(other.mark_)), token_(std::move(other.token_)), turn_(std::move(other.turn_)) {}
    ReadTicket& operator=(ReadTicket&&) = delete;
    ReadTicket(const ReadTicket&) = delete;
    ReadTicket& operator=(const ReadTicket&) = delete;
    ~ReadTicket();

private:
    py::object mark_, token_;
    std::shared_ptr<Held> turn_;
};

// Waits for the turn of a read of the guild's audit log: the guild's turn among the guilds waiting
// to read. Answers at once where the guild's client has no budget.
Task<ReadTicket> audit_read_turn(py::object guild);

}  // namespace qm
