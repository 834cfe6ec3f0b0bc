#pragma once
// What the bot itself makes and removes: a channel or role it makes again, the quarantine
// role, a channel or role of the attacker it deletes, its bans and kicks. The bot knows them
// from its own requests (what it made comes back in the answer), so the event each causes is
// known as the bot's own without reading the audit log: in a recovery that makes a hundred
// channels again, the reads stay free for the events that need them.
#include <cstdint>
#include <memory>
#include <optional>

#include "qm_antinuke/detection/audit_cache.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::detection {

// One request of the bot's own, from before it is sent until it is answered: made on the
// frame that sends it, it marks the request on its way however the frame ends.
class OwnChange {
public:
    // `target`: what a removal removes (a channel, role or user id); none for a creation,
    // whose id comes with its answer.
    OwnChange(py::object self, std::int64_t guild_id, support::OwnKind kind,
              std::optional<std::int64_t> target = std::nullopt);
    ~OwnChange();
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;
    // The request succeeded: `id` is what it made or removed. It has ended then: what the frame
    // does next is no longer waited for.
    void succeeded(std::int64_t id);

private:
    void end() noexcept;

    py::object self_;
    std::int64_t guild_id_;
    std::shared_ptr<support::OwnRequest> request_;
};

// Whether the change an event reports (`kind` of `id`) is one the bot made itself. An event may
// come before the answer to the request that caused it: a request of the bot's own still on its
// way that may be the one is waited for, a few seconds at most.
Task<bool> made_by_bot(py::object self, std::int64_t guild_id, support::OwnKind kind, std::int64_t id);
// What is known at once: the change is the bot's (`yes`), a request of the bot's own on its way
// may have caused it (`maybe`: ask `made_by_bot`), or neither (`no`).
enum class Own { no, yes, maybe };
Own own_change(py::handle self, std::int64_t guild_id, support::OwnKind kind, std::int64_t id);

}  // namespace qm::detection
