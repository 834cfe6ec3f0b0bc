// Bot-addition monitor: a bot added by someone who may not add bots is kicked once its
// adder's count reaches the threshold, and the adder is punished.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/entry_search.hpp"
#include "qm_antinuke/detection/monitor_support.hpp"
#include "qm_antinuke/detection/own_changes.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/request_budget.hpp"

namespace qm::detection {

namespace {

const std::string kRemovedTitle = cat(emoji::kFireball, " AntiNuke: Suspicious Bot Removed");

// Kicks the bot and reports it. Answers false when Discord refused the kick or the bot was
// already gone: the adder is punished either way, so a bot that leaves first does not shield
// the one who added it. Other errors go up to the monitor's handler.
Task<bool> remove_bot(py::object self, py::object member, py::object adder) {
    // Undoing an attacker's change goes before any other request of the bot.
    RequestsFirst first;
    py::object guild = member.attr("guild");
    bool removed = true;
    // Its removal event is then known as the bot's own.
    OwnChange own(self, id_of(guild), support::OwnKind::kick, id_of(member));
    try {
        co_await py_await(member.attr("kick")(py::arg("reason") = "AntiNuke: Unauthorized bot addition"));
        own.succeeded(id_of(member));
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

// An entry made this long before the bot joined is not its addition: a bot added again after it
// was removed has the older entry of its first addition too. Discord dates both the join and the
// entry, so the margin only covers their rounding.
constexpr double kBeforeJoining = 2.0;

// The addition's entry is the newest one naming this bot made since it joined: of two bots added
// together, each finds its own, whichever was added last, and a bot added back finds its new
// addition however late its join event came.
Task<void> attribute_bot(py::object self, py::object member, double arrived) {
    py::object guild = member.attr("guild");
    auto sought = support::Sought("bot_add", support::kLateEventWindow)
                      .naming(id_of(member))
                      .since(arrived)
                      .looking_for(support::kEntryLanding, 1.0);
    py::object joined = member.attr("joined_at");
    if (!joined.is_none()) sought.made_since(joined.attr("timestamp")().cast<double>() - kBeforeJoining);
    auto owned = co_await support::own_entry(self, guild, std::move(sought), support::Judge::as_given);
    if (!owned) co_return;
    py::object adder = owned->author;
    const bool crossed = co_await self_call::record_action(self, id_of(guild), id_of(adder), "bot_add");
    if (!crossed) co_return;
    co_await remove_bot(self, member, adder);
    co_await self_call::apply_punishment(self, guild, adder);
}

}  // namespace

Task<void> on_member_join(py::object self, py::object member) {
    if (!py::bool_(member.attr("bot"))) co_return;
    const double arrived = wall_time();
    const std::int64_t guild_id = id_of(member.attr("guild"));
    if (!monitor_on(self, guild_id, "monitor_bots")) co_return;
    // The bot_add entry is written alongside the join; give it a moment to appear.
    co_await sleep(1);
    co_await support::guarded(self, guild_id, "bot addition", attribute_bot(self, member, arrived));
}

}  // namespace qm::detection
