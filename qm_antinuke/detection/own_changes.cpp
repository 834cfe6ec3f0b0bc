#include "qm_antinuke/detection/own_changes.hpp"

#include <algorithm>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/audit_release.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

// How long an event waits for a request of the bot's own that may have caused it: its event
// comes about when its answer does, unless the request is slow, and then the event is read as
// any other.
constexpr double kOwnWait = 3.0;

bool is_creation(support::OwnKind kind) {
    return kind == support::OwnKind::channel_create || kind == support::OwnKind::role_create;
}

bool known(const core::CogState& st, std::int64_t guild_id, support::OwnKind kind, std::int64_t id) {
    const auto* own = st.own_changes.find(guild_id);
    return own && own->done.contains({static_cast<int>(kind), id});
}

}  // namespace

OwnChange::OwnChange(py::object self, std::int64_t guild_id, support::OwnKind kind, std::optional<std::int64_t> target)
    : self_(std::move(self)), guild_id_(guild_id), request_(std::make_shared<support::OwnRequest>()) {
    request_->kind = kind;
    request_->target = target;
    request_->loop = running_loop();
    core::state_of(self_).own_changes[guild_id_].in_flight.push_back(request_);
}

OwnChange::~OwnChange() { end(); }

void OwnChange::end() noexcept {
    if (!request_->loop) return;
    clean_up_quietly("ending a request of the bot's own", [&] {
        if (core::CogState* st = core::find_state(self_))
            if (auto* own = st->own_changes.find(guild_id_)) std::erase(own->in_flight, request_);
        py::object ended = std::move(request_->ended);
        py::object loop = std::move(request_->loop);
        if (!ended || ended.attr("done")().cast<bool>() || loop.attr("is_closed")().cast<bool>()) return;
        ended.attr("set_result")(py::none());
    });
}

void OwnChange::succeeded(std::int64_t id) {
    if (core::CogState* st = core::find_state(self_)) {
        st->own_changes[guild_id_].done[{static_cast<int>(request_->kind), id}] = wall_time();
        support::arm_release(self_, wall_time() + support::kReadRetention);
    }
    end();
}

Own own_change(py::handle self, std::int64_t guild_id, support::OwnKind kind, std::int64_t id) {
    const auto* own = core::state_of(self).own_changes.find(guild_id);
    if (!own) return Own::no;
    if (own->done.contains({static_cast<int>(kind), id})) return Own::yes;
    for (const auto& request : own->in_flight)
        if (request->kind == kind && (is_creation(kind) || request->target == id)) return Own::maybe;
    return Own::no;
}

Task<bool> made_by_bot(py::object self, std::int64_t guild_id, support::OwnKind kind, std::int64_t id) {
    const double until = wall_time() + kOwnWait;
    while (true) {
        if (known(core::state_of(self), guild_id, kind, id)) co_return true;
        // The bot's requests still on their way that may have caused the event: any creation of
        // its kind (what it makes is known only from its answer), or the removal of this very id.
        std::vector<std::shared_ptr<support::OwnRequest>> maybe;
        if (auto* own = core::state_of(self).own_changes.find(guild_id)) {
            py::object loop = running_loop();
            for (const auto& request : own->in_flight)
                if (request->kind == kind && request->loop.is(loop) && (is_creation(kind) || request->target == id))
                    maybe.push_back(request);
        }
        const double timeout = until - wall_time();
        if (maybe.empty() || timeout <= 0) co_return false;
        py::list futures;
        for (const auto& request : maybe) {
            if (!request->ended) request->ended = request->loop.attr("create_future")();
            futures.append(request->ended);
        }
        py::object waiting = rt().asyncio.attr("wait")(futures, py::arg("timeout") = timeout,
                                                       py::arg("return_when") = rt().asyncio.attr("FIRST_COMPLETED"));
        co_await py_await(waiting);
    }
}

}  // namespace qm::detection
