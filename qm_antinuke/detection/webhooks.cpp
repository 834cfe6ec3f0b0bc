// Webhook monitor: fresh webhook creations are counted per actor, each once; past the
// threshold the actor's webhooks are deleted and the actor is punished.
#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/fresh_entries.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/request_budget.hpp"

namespace qm::detection {

namespace {

constexpr double kEntryWindow = 10.0;
const std::string kRemovedTitle = cat(emoji::kFireball, " AntiNuke: Suspicious Webhook Removed");

enum class Deleted { yes, already_gone };

// Deletes one webhook. One that is already gone needs no deletion and no report; other
// errors (a refusal included) go to the caller.
Task<Deleted> delete_webhook(py::object webhook) {
    // Undoing an attacker's change goes before any other request of the bot.
    RequestsFirst first;
    auto deleted = co_await attempt(py_await(webhook.attr("delete")(py::arg("reason") = "AntiNuke: Unauthorized webhook creation")));
    if (deleted) co_return Deleted::yes;
    if (!deleted.error().is(rt().NotFound)) deleted.error().rethrow();
    co_return Deleted::already_gone;
}

// Deletes every webhook of the channel that the actor created, whenever it was created,
// each reported on its own. A refusal ends the clean-up of the channel; the punishment still
// follows.
Task<void> remove_webhooks(py::object self, py::object channel, py::object actor) {
    py::object guild = channel.attr("guild");
    const std::int64_t actor_id = id_of(actor);
    try {
        py::object webhooks = co_await py_await(channel.attr("webhooks")());
        for (py::handle item : webhooks) {
            py::object webhook = py::reinterpret_borrow<py::object>(item);
            py::object creator = webhook.attr("user");
            if (creator.is_none() || id_of(creator) != actor_id) continue;
            if (co_await delete_webhook(webhook) == Deleted::already_gone) continue;
            co_await self_call::log_action(self, guild, kRemovedTitle,
                                cat("Webhook '", webhook.attr("name"), "' created by unauthorized user ",
                                    actor.attr("mention"), " has been deleted."),
                                color("orange"), py::none(), actor);
        }
    } catch (...) {
        CaughtError e = caught();
        if (!e.is(rt().Forbidden)) throw;
        log_warning(cat("Failed to delete suspicious webhook in channel ", id_of(channel)));
    }
}

// An entry that records the event's channel: a creation in it, a deletion from it, a move into
// or out of it. One that records no channel (a change of a webhook's name or avatar) may be any
// channel's event.
bool in_channel(const support::Entry& entry, std::int64_t channel_id) {
    const auto change = entry.change("channel_id");
    if (!change) return true;
    return support::as_int(change->first) == channel_id || support::as_int(change->second) == channel_id;
}

// Every fresh creation of the guild is counted for its own author, once, whichever run reads
// it first: two members flooding at once are both counted, and a webhook edited twice (three
// events) counts as the one creation it is. The event waits for a webhook entry of its own, one
// that records its channel, while it could still land. An author past the threshold loses their
// webhooks in the event's channel and in every channel of their fresh creations, then is
// punished, once a run.
Task<void> attribute_webhooks(py::object self, py::object channel, double arrived) {
    py::object guild = channel.attr("guild");
    const std::int64_t guild_id = id_of(guild), channel_id = id_of(channel);
    support::FreshSought sought;
    sought.counted = {"webhook_create"};
    sought.also_own = {"webhook_update", "webhook_delete"};
    sought.window = kEntryWindow;
    sought.arrived = arrived;
    sought.own_rule = "webhook_event";
    sought.own = [channel_id](const support::Entry& entry) { return in_channel(entry, channel_id); };
    support::FreshEntries fresh(self, guild, std::move(sought));

    std::set<std::int64_t> acted;
    while (auto counted = co_await fresh.next()) {
        py::object author = counted->author;
        const std::int64_t author_id = id_of(author);
        const bool crossed = co_await self_call::record_action(self, guild_id, author_id, "webhook_create");
        if (!crossed || !acted.insert(author_id).second) continue;

        // The event's channel first, then the others the author's fresh creations name.
        std::vector<std::int64_t> channel_ids{channel_id};
        for (const support::Entry& other : fresh.read()) {
            if (other.user_id != author_id) continue;
            const auto where = support::as_int(other.new_value("channel_id"));
            if (where && std::find(channel_ids.begin(), channel_ids.end(), *where) == channel_ids.end())
                channel_ids.push_back(*where);
        }
        for (const std::int64_t where : channel_ids) {
            py::object target = where == channel_ids.front() ? channel : guild.attr("get_channel")(py_id(where));
            if (target.is_none()) continue;
            co_await remove_webhooks(self, target, author);
        }
        co_await self_call::apply_punishment(self, guild, author);
    }
}

}  // namespace

Task<void> on_webhooks_update(py::object self, py::object channel) {
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(channel.attr("guild"));
    if (!monitor_on(self, guild_id, "monitor_webhooks")) co_return;
    // Let the creation's audit-log entry land before reading it.
    co_await sleep(1);
    co_await support::guarded(self, guild_id, "webhook creation", attribute_webhooks(self, channel, arrived));
}

}  // namespace qm::detection
