#include "qm_antinuke/commands/common.hpp"

#include <memory>
#include <vector>

#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/core/model/text_limits.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/function.hpp"
#include "qm_antinuke/interop/json_convert.hpp"

namespace qm::commands {

Task<py::object> reply(py::object ctx, std::string content) {
    // As make_embed and add_field take their texts (interop/discord.cpp): shown, then cut.
    co_return co_await py_await(ctx.attr("send")(model::fit_text(model::shown_text(content), model::kMaxContent)));
}

Task<py::object> reply_embed(py::object ctx, py::object embed) {
    co_return co_await py_await(ctx.attr("send")(py::arg("embed") = embed));
}

Task<core::ConfigPtr> change_or_report(py::object self, py::object ctx, std::int64_t guild_id,
                                       core::SettingsChange change) {
    core::KeptChange done = co_await core::change_settings(self, guild_id, std::move(change));
    if (done.ok()) co_return done.record;
    co_await reply(ctx, done.failure_text());
    co_return nullptr;
}

Task<std::optional<std::string>> wait_for_reply(py::object self, py::object ctx, double timeout,
                                                std::vector<std::string> accepted) {
    auto words = std::make_shared<std::vector<std::string>>(std::move(accepted));
    py::object author = ctx.attr("author");
    py::object channel = ctx.attr("channel");
    py::object check = make_function(
        {"check", "AntiNuke.wait_for_reply.<locals>.check", "", {{"m"}}},
        [author, channel, words](Args a) -> py::object {
            py::object m = a[0];
            py::object m_author = m.attr("author"), m_channel = m.attr("channel");
            if (!m_author.equal(author) || !m_channel.equal(channel)) return py::bool_(false);
            bool answers = words->empty();
            if (!answers) {
                const std::string lowered = m.attr("content").attr("lower")().cast<std::string>();
                for (const auto& w : *words)
                    if (lowered == w) answers = true;
            }
            return py::bool_(answers && core::admit_reply(m));
        });
    // Unloading the cog ends the wait, and with it the command, as discord.py ends a
    // cancelled one: quietly.
    std::optional<py::object> message = co_await core::wait_for_message(self, check, timeout);
    if (!message) co_return std::nullopt;
    co_return message->attr("content").attr("lower")().cast<std::string>();
}

py::object cached_channel(py::handle guild, std::int64_t id) { return guild.attr("get_channel")(py_id(id)); }
py::object cached_role(py::handle guild, std::int64_t id) { return guild.attr("get_role")(py_id(id)); }
py::object cached_member(py::handle guild, std::int64_t id) { return guild.attr("get_member")(py_id(id)); }

Task<void> reply_current(py::object ctx, bool is_set, std::optional<std::int64_t> id,
                         py::object (*lookup)(py::handle, std::int64_t), const char* what, const char* usage) {
    if (!is_set) {
        co_await reply(ctx, cat(text::kDocs, " No ", what, " set. Use `", prefix_of(ctx), usage, "` to set one."));
        co_return;
    }
    py::object current = py::none();
    if (id) current = lookup(ctx.attr("guild"), *id);
    if (!current.is_none())
        co_await reply(ctx, cat(text::kDocs, " Current ", what, ": ", current.attr("mention")));
    else
        co_await reply(ctx, cat(text::kWarning, " Current ", what, " is invalid or deleted."));
}

std::vector<std::string> whitelist_lines(py::handle guild, const model::GuildConfig& config) {
    std::vector<std::string> lines;
    if (!config.whitelist.is_array()) return lines;
    // A copy: each line asks the guild (Python), which may replace the record's whitelist.
    const model::Json whitelist = config.whitelist;
    for (const auto& entry : whitelist) {
        // Shown here, not only when sent: callers measure the lines (in Python) before that.
        const std::string shown = model::shown_text(str_of_json(entry));
        py::object member = py::none();
        if (entry.is_number_integer()) member = guild.attr("get_member")(from_json(entry));
        if (!member.is_none())
            lines.push_back(cat(member.attr("mention"), " (", member.attr("id"), ")"));
        else
            lines.push_back("Unknown User (" + shown + ")");
    }
    return lines;
}

}  // namespace qm::commands
