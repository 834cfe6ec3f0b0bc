// Bot-addition monitor: a bot added by someone who may not add bots is kicked once its
// adder's count reaches the threshold, and the adder is punished.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection {

namespace {

const std::string kRemovedTitle = cat(emoji::kFireball, " AntiNuke: Suspicious Bot Removed");

// Kicks the bot and reports it. Answers false when Discord refused the kick or the bot was
// already gone: the adder is punished either way, so a bot that leaves first does not shield
// the one who added it. Other errors go up to the monitor's handler.
Task<bool> remove_bot(py::object self, py::object member, py::object adder) {
    py::object guild = member.attr("guild");
    bool removed = true;
    try {
        co_await py_await(member.attr("kick")(py::arg("reason") = "AntiNuke: Unauthorized bot addition"));
        co_await self_call::log_action(self, guild, kRemovedTitle,
                            cat("Bot ", member.attr("mention"), " was added by unauthorized user ",
                                adder.attr("mention"), " and has been removed."),
                            color("orange"), py::none(), adder);
    } catch (...) {
        CaughtError e = caught();
        if (!e.is(rt().Forbidden) && !e.is(rt().NotFound)) throw;
        log_warning(cat("Failed to kick suspicious bot ", id_of(member), " in guild ", id_of(guild)));
        removed = false;
    }
    co_return removed;
}

Task<void> attribute_bot(py::object self, py::object member) {
    py::object guild = member.attr("guild");
    const std::int64_t guild_id = id_of(guild);
    AsyncIter entries(support::audit_log(guild, 1, "bot_add"));
    while (auto entry = co_await entries.next()) {
        // Only the newest addition is read: when it names another bot (two added within a
        // second), this join is left to that bot's own run.
        py::object target = entry->attr("target");
        if (!py::bool_(target) || id_of(target) != id_of(member)) continue;

        py::object adder = entry->attr("user");
        const Counted counted = co_await count_author(self, guild_id, adder, "bot_add");
        if (counted == Counted::exempt) co_return;
        if (counted == Counted::below) continue;

        co_await remove_bot(self, member, adder);
        co_await self_call::apply_punishment(self, guild, adder);
    }
}

}  // namespace

Task<void> on_member_join(py::object self, py::object member) {
    if (!py::bool_(member.attr("bot"))) co_return;
    const std::int64_t guild_id = id_of(member.attr("guild"));
    if (!monitor_on(self, guild_id, "monitor_bots")) co_return;
    // The bot_add entry is written alongside the join; give it a moment to appear.
    co_await sleep(1);
    co_await support::guarded(guild_id, "bot addition", attribute_bot(self, member));
}

}  // namespace qm::detection
