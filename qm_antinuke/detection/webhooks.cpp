// Webhook monitor: fresh webhook creations are counted per actor; past the threshold the
// actor's webhooks in the event's channel are deleted and the actor is punished.
#include <optional>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

constexpr double kEntryWindow = 10.0;
const std::string kRemovedTitle = cat(emoji::kFireball, " AntiNuke: Suspicious Webhook Removed");

enum class Deleted { yes, already_gone };

// Deletes one webhook. One that is already gone needs no deletion and no report; other
// errors (a refusal included) go to the caller.
Task<Deleted> delete_webhook(py::object webhook) {
    auto deleted = co_await attempt(py_await(webhook.attr("delete")(py::arg("reason") = "AntiNuke: Unauthorized webhook creation")));
    if (deleted) co_return Deleted::yes;
    if (!deleted.error().is(rt().NotFound)) deleted.error().rethrow();
    co_return Deleted::already_gone;
}

// Deletes every webhook of the channel that the actor created, whenever it was created,
// each reported on its own. A refusal ends the clean-up; the punishment still follows.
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

Task<void> attribute_webhooks(py::object self, py::object channel) {
    py::object guild = channel.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    // The read covers the whole guild, not just this channel.
    AsyncIter entries(support::audit_log(guild, 5, "webhook_create"));
    while (auto entry = co_await entries.next()) {
        const Counted counted = co_await count_entry_author(self, guild_id, *entry, kEntryWindow, "webhook_create");
        if (counted == Counted::exempt) co_return;
        if (counted != Counted::crossed) continue;
        py::object actor = entry->attr("user");

        co_await remove_webhooks(self, channel, actor);
        co_await self_call::apply_punishment(self, guild, actor);
        co_return;
    }
}

}  // namespace

Task<void> on_webhooks_update(py::object self, py::object channel) {
    const std::int64_t guild_id = id_of(channel.attr("guild"));
    if (!monitor_on(self, guild_id, "monitor_webhooks")) co_return;
    // Let the creation's audit-log entry land before reading it.
    co_await sleep(1);
    co_await support::guarded(guild_id, "webhook creation", attribute_webhooks(self, channel));
}

}  // namespace qm::detection
