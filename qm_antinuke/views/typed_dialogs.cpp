// The setup panel's typed-reply dialogs: the log channel and the whitelist. Whoever presses
// gets the question; the replies are taken only from the author of the command the panel was
// opened with, in that command's channel.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/core/model/text_limits.hpp"
#include "qm_antinuke/core/model/texts.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/json_convert.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/views/common.hpp"
#include "qm_antinuke/views/views.hpp"

namespace qm::views {

namespace {

using namespace detail;
using emoji::kCheck;
using emoji::kWarning;

constexpr double kReplyTimeout = 60.0;

// The wait's predicate: the context's author in the context's channel, whatever the text,
// while they are still an administrator.
py::object reply_check(py::handle ctx) {
    std::int64_t author_id = id_of(ctx.attr("author"));
    std::int64_t channel_id = id_of(ctx.attr("channel"));
    return make_function({"check", "AntiNukeSetupView.check", "", {{"message"}}},
                         [author_id, channel_id](Args a) -> py::object {
                             const py::object& m = a[0];
                             return py::bool_(id_of(m.attr("author")) == author_id &&
                                              id_of(m.attr("channel")) == channel_id && core::admit_reply(m));
                         });
}

// The next reply, or nothing when the wait ran out; unloading the cog ends the dialog.
Task<std::optional<py::object>> next_reply(py::object cog, py::object check) {
    co_return co_await core::wait_for_message(std::move(cog), std::move(check), kReplyTimeout);
}

// int(text) as Python reads it, or nothing when it is no integer.
std::optional<py::object> to_int(py::handle text) {
    try {
        return py::type::of(py::int_())(text);
    } catch (...) {
        caught();  // no integer: the caller answers the text as such
        return std::nullopt;
    }
}

// The integer of the second word of `content` split at single blanks, trimmed.
std::optional<py::object> second_word_int(py::handle content) {
    py::list words = content.attr("split")(" ");
    if (py::len(words) < 2) return std::nullopt;
    return to_int(words[1].attr("strip")());
}

// Shown and cut to what Discord takes, as the commands' replies are: the text may quote a
// reply of any length ("remove <2,000 digits>").
Task<void> say(py::object ctx, std::string text) {
    co_await py_await(ctx.attr("send")(qm::model::fit_text(qm::model::shown_text(text), qm::model::kMaxContent)));
}

bool is_messageable(py::handle channel) {
    return is_instance(channel, rt().discord.attr("abc").attr("Messageable"));
}

std::string whitelist_line(py::handle guild, const qm::model::Json& entry) {
    py::object id = from_json(entry);
    py::object member = guild.attr("get_member")(id);
    if (member.is_none()) return cat("Unknown User (", qm::model::shown_text(str_of_json(entry)), ")");
    return cat(str_of(member.attr("mention")), " (", id, ")");
}

// `entry == user_id` as Python compares a stored entry with an int.
bool same_id(const qm::model::Json& entry, std::int64_t user_id) {
    qm::model::GuildConfig probe;
    probe.whitelist = qm::model::Json::array({entry});
    return probe.is_whitelisted(user_id);
}

}  // namespace

Task<void> set_log_channel(py::object self, py::object interaction, py::object) {
    py::object cog = self.attr("cog");
    py::object ctx = self.attr("ctx");
    py::object guild = self.attr("guild");
    co_await answer(interaction, "📝 Please mention or provide the ID of the channel you want to use for AntiNuke logs.");

    std::optional<py::object> reply = co_await next_reply(cog, reply_check(ctx));
    if (!reply) {
        co_await say(ctx, cat(emoji::kWallClock, " Timed out waiting for response."));
        co_return;
    }

    py::object channel = py::none();
    py::list mentioned = reply->attr("channel_mentions");
    if (py::len(mentioned) > 0) {
        channel = mentioned[0];
    } else if (auto id = to_int(reply->attr("content").attr("strip")())) {
        channel = guild.attr("get_channel")(*id);
    }
    // A channel that cannot hold messages (a category, a forum) would be stored and
    // confirmed, and then every alert would fail: it is no valid answer.
    if (channel.is_none() || !is_messageable(channel)) {
        co_await say(ctx, cat(kWarning, " Invalid channel. Please try again with a valid channel mention or ID."));
        co_return;
    }
    std::string mention = str_of(channel.attr("mention"));
    py::object perms = channel.attr("permissions_for")(guild.attr("me"));
    if (!py::bool_(perms.attr("send_messages")) || !py::bool_(perms.attr("embed_links"))) {
        co_await say(ctx, cat(kWarning, " I need permissions to send messages and embed links in ", mention, "!"));
        co_return;
    }

    const core::SettingsChange what = [channel_id = id_of(channel)](qm::model::GuildConfig& c) {
        c.log_channel_id = channel_id;
    };
    const core::KeptChange saved = co_await change(cog, guild.attr("id"), what);
    std::string confirmation = cat(kCheck, " AntiNuke logs will now be sent to ", mention);
    if (!saved.ok()) confirmation = saved.failure_text();
    co_await say(ctx, std::move(confirmation));
    co_await refresh_setup(self);
    // Not kept, no alert goes to that channel: the test message would say otherwise.
    if (!saved.kept) co_return;

    py::object test_embed = make_embed(cat(emoji::kFireball, " AntiNuke Test Alert"),
                                       "This is a test message to confirm AntiNuke alerts are properly configured.",
                                       color("blue"), true);
    add_field(test_embed, "Status",
              cat(kCheck, " Logging configured successfully by ", str_of(ctx.attr("author").attr("mention"))), false);
    co_await py_await(channel.attr("send")(py::arg("embed") = test_embed));
}

namespace {

std::string invalid_user_text() {
    return cat(kWarning, " Invalid user. Please mention a valid user or provide their ID.");
}

// `add @user` or `add <id>`: the mentioned member, or the guild's member of that id.
Task<void> whitelist_add(py::object cog, py::object ctx, py::object guild, ConfigPtr cfg, py::object content,
                         py::list mentions) {
    py::object user = py::none();
    if (py::len(mentions) > 0) {
        user = mentions[0];
    } else if (auto id = second_word_int(content)) {
        user = guild.attr("get_member")(*id);
    }
    if (user.is_none()) {
        co_await say(ctx, invalid_user_text());
        co_return;
    }
    std::int64_t uid = id_of(user);
    std::string mention = str_of(user.attr("mention"));
    if (cfg->is_whitelisted(uid)) {
        co_await say(ctx, cat(kWarning, " ", mention, " is already whitelisted!"));
        co_return;
    }
    const core::SettingsChange what = [uid](qm::model::GuildConfig& c) {
        if (!c.whitelist.is_array()) c.whitelist = qm::model::Json::array();
        if (!c.is_whitelisted(uid)) c.whitelist.push_back(uid);
    };
    const core::KeptChange saved = co_await change(cog, guild.attr("id"), what);
    std::string confirmation = cat(kCheck, " Added ", mention, " to the whitelist.");
    if (!saved.ok()) confirmation = saved.failure_text();
    co_await say(ctx, std::move(confirmation));
}

// The id as a 64-bit integer; nothing for one beyond 64 bits, which cannot be stored and so is
// never in the list.
std::optional<std::int64_t> stored_id(py::handle id) {
    try {
        return id.cast<std::int64_t>();
    } catch (...) {
        caught();  // beyond 64 bits: the caller finds it is not in the list
        return std::nullopt;
    }
}

// `remove @user` or `remove <id>`: neither the owner nor the bot itself may go.
Task<void> whitelist_remove(py::object cog, py::object ctx, py::object guild, ConfigPtr cfg, py::object content,
                            py::list mentions) {
    std::optional<py::object> id;
    if (py::len(mentions) > 0)
        id = mentions[0].attr("id");
    else
        id = second_word_int(content);
    if (!id || !py::bool_(*id)) {
        co_await say(ctx, invalid_user_text());
        co_return;
    }
    py::object bot_id = cog.attr("bot").attr("user").attr("id");
    if (id->equal(guild.attr("owner_id"))) {
        co_await say(ctx, cat(kWarning, " You cannot remove the server owner from the whitelist!"));
        co_return;
    }
    if (id->equal(bot_id) || id->equal(cog.attr("APP_ID"))) {
        co_await say(ctx, cat(kWarning, " You cannot remove the AntiNuke bot from the whitelist!"));
        co_return;
    }
    const std::optional<std::int64_t> uid = stored_id(*id);
    if (!uid || !cfg->is_whitelisted(*uid)) {
        co_await say(ctx, cat(kWarning, " User (ID: ", *id, ") is not in the whitelist!"));
        co_return;
    }
    const core::SettingsChange what = [uid = *uid](qm::model::GuildConfig& c) {
        if (!c.whitelist.is_array()) return;
        auto& list = c.whitelist;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (same_id(*it, uid)) {
                list.erase(it);
                break;
            }
        }
    };
    const core::KeptChange saved = co_await change(cog, guild.attr("id"), what);
    py::object member = guild.attr("get_member")(*id);
    std::string shown = cat("User ID: ", *id);
    if (!member.is_none()) shown = str_of(member.attr("mention"));
    std::string confirmation = cat(kCheck, " Removed ", shown, " from the whitelist.");
    if (!saved.ok()) confirmation = saved.failure_text();
    co_await say(ctx, std::move(confirmation));
}

}  // namespace

Task<void> manage_whitelist(py::object self, py::object interaction, py::object) {
    py::object cog = self.attr("cog");
    py::object ctx = self.attr("ctx");
    py::object guild = self.attr("guild");
    ConfigPtr cfg = record_of(self.attr("config"));

    std::vector<std::string> lines;
    // A copy: each line asks the guild (Python), which may replace the record's whitelist.
    const qm::model::Json whitelist = cfg->whitelist;
    if (whitelist.is_array())
        for (const qm::model::Json& id : whitelist) lines.push_back(whitelist_line(guild, id));
    py::object overview = make_embed(cat(emoji::kFireball, " AntiNuke Whitelist Management"),
                                     "Add or remove users from the whitelist", color("blue"));
    add_field(overview, cat("Current Whitelist (", lines.size(), " users)"), texts::whitelist_text(lines, 10), false);
    add_field(overview, "Instructions",
              "To add a user: `add @user`\nTo remove a user: `remove @user`\nType `done` when finished", false);
    co_await answer_embed(interaction, overview);

    py::object check = reply_check(ctx);
    while (true) {
        std::optional<py::object> reply = co_await next_reply(cog, check);
        if (!reply) {
            co_await say(ctx, cat(emoji::kWallClock, " Whitelist management timed out."));
            co_return;
        }
        py::object content = reply->attr("content").attr("lower")();
        std::string text = str_of(content);
        py::list mentions = reply->attr("mentions");

        if (text == "done") {
            co_await say(ctx, cat(kCheck, " Whitelist management completed."));
            co_await refresh_setup(self);
            co_return;
        }
        if (text.starts_with("add "))
            co_await whitelist_add(cog, ctx, guild, cfg, content, mentions);
        else if (text.starts_with("remove "))
            co_await whitelist_remove(cog, ctx, guild, cfg, content, mentions);
        else
            co_await say(ctx, cat(kWarning, " Invalid command. Use `add @user`, `remove @user`, or `done`."));
    }
}

}  // namespace qm::views
