// The whitelist display and its add/remove commands.
#include "qm_antinuke/commands/commands.hpp"
#include "qm_antinuke/commands/common.hpp"

namespace qm::commands {

namespace {

// Discord's limits for one message's embeds: 25 fields and 6000 characters in all. A long
// whitelist continues in further messages rather than being refused or cut.
constexpr std::size_t kMaxFields = 25;
// Leaves 500 characters of room below the limit of 6000.
constexpr std::size_t kMaxEmbedChars = 5500;

// Counts characters as Python does, not bytes: "é" is one character here but takes two bytes in
// the UTF-8 string, so size() would overstate the length of names with accents or emoji.
std::size_t text_length(const std::string& s) { return py::len(py::str(s)); }

Task<void> send_whitelist(py::object self, py::object ctx) {
    auto config = config_of(self, ctx);
    // A whitelist that is not a list is shown as empty, so the code below can rely on having at
    // least one entry.
    if (!config->whitelist.is_array() || config->whitelist.empty()) {
        co_await reply(ctx, cat(text::kDocs, " No users are currently whitelisted."));
        co_return;
    }
    const auto lines = whitelist_lines(ctx.attr("guild"), *config);
    const auto groups = text::chunk(lines, 10);
    const std::string title = cat(text::kFireball, " AntiNuke Whitelist");
    const std::string description = "Users exempt from AntiNuke protection";
    const std::string footer = cat("Total whitelisted users: ", lines.size());

    // Title, description and footer are repeated on each embed, which is why the character count
    // restarts at base and not at zero. The captures are references, so the lambda must not
    // outlive this frame.
    auto new_embed = [&] {
        py::object e = make_embed(title, description, color("blue"));
        e.attr("set_footer")(py::arg("text") = footer);
        return e;
    };
    const std::size_t base = text_length(title) + text_length(description) + text_length(footer);
    std::vector<py::object> embeds{new_embed()};
    std::size_t fields = 0, chars = base;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string name = cat("Whitelisted Users ", i + 1, "/", groups.size());
        const std::string value = text::join(groups[i], "\n");
        const std::size_t size = text_length(name) + text_length(value);
        // The first test keeps a new embed from being started while the current one is still
        // empty, so a single oversized group gets an embed to itself. At 5000 characters, a group
        // of 500 still fits, while one of 600 opens the next embed.
        if (fields > 0 && (fields == kMaxFields || chars + size > kMaxEmbedChars)) {
            embeds.push_back(new_embed());
            fields = 0;
            chars = base;
        }
        add_field(embeds.back(), name, value);
        ++fields;
        chars += size;
    }
    // Sent one at a time, so the parts arrive in the order of their numbering.
    for (py::object& e : embeds) co_await reply_embed(ctx, e);
}

bool is_listed(const model::GuildConfig& config, std::int64_t id) { return config.is_whitelisted(id); }

py::object update_embed(const std::string& description, const char* permissions, std::size_t total) {
    py::object embed = make_embed(cat(text::kFireball, " AntiNuke Whitelist Updated"), description, color("blue"));
    add_field(embed, "Permissions", permissions);
    embed.attr("set_footer")(py::arg("text") = cat("Total whitelisted users: ", total));
    return embed;
}

}  // namespace

Task<void> antinuke_whitelist(py::object self, py::object ctx) {
    if (subcommand_invoked(ctx)) co_return;
    co_await send_whitelist(self, ctx);
}

Task<void> whitelist_list(py::object self, py::object ctx) { co_await send_whitelist(self, ctx); }

Task<void> whitelist_add(py::object self, py::object ctx, py::object user) {
    auto config = config_of(self, ctx);
    const std::int64_t id = id_of(user);
    const std::string mention = str_of(user.attr("mention"));
    // Answers a repeated add without writing the settings.
    if (is_listed(*config, id)) {
        co_await reply(ctx, cat(text::kWarning, " ", mention, " is already whitelisted!"));
        co_return;
    }
    // Both tests are made on the record being changed, which may differ from the one read above: a
    // value that is not a list is replaced by an empty one, and an id already there is not added
    // twice.
    const core::SettingsChange what = [id](model::GuildConfig& c) {
        if (!c.whitelist.is_array()) c.whitelist = model::Json::array();
        if (!c.is_whitelisted(id)) c.whitelist.push_back(id);
    };
    const core::ConfigPtr held = co_await change_or_report(self, ctx, guild_id_of(ctx), what);
    if (!held) co_return;
    // The total comes from the record that took the change, so it counts the new entry.
    co_await reply_embed(ctx, update_embed(mention + " has been added to the whitelist",
                                           "This user can now perform administrative actions without triggering "
                                           "AntiNuke protection.",
                                           held->whitelist.size()));
}

Task<void> whitelist_remove(py::object self, py::object ctx, py::object user) {
    auto config = config_of(self, ctx);
    // The argument is either a member or a bare id; the latter allows removing someone who has
    // left the server.
    const bool is_member = is_instance(user, rt().Member);
    py::object id_obj = is_member ? user.attr("id") : user;
    // A number outside 64 bits names no Discord user and cannot be listed.
    std::optional<std::int64_t> id;
    // A failed conversion leaves id empty, which the next check treats like an id that is not
    // listed. The reply prints id_obj, so even an oversized number is shown as it was typed.
    try {
        id = id_obj.cast<std::int64_t>();
    } catch (const py::cast_error&) {
    }
    if (!id || !is_listed(*config, *id)) {
        co_await reply(ctx, cat(text::kWarning, " User (ID: ", id_obj, ") is not in the whitelist!"));
        co_return;
    }
    py::object guild = ctx.attr("guild");
    py::object owner_id = guild.attr("owner_id");
    // The owner id can be None, which must be ruled out before the conversion.
    if (!owner_id.is_none() && owner_id.cast<std::int64_t>() == *id) {
        co_await reply(ctx, cat(text::kWarning, " You cannot remove the server owner from the whitelist!"));
        co_return;
    }
    const auto& app_id = core::state_of(self).app_id;
    py::object bot_user = self.attr("bot").attr("user");
    // The bot's id has two sources, and a match with either refuses the removal: the client's
    // user, which is None before login, and the id stored in the cog's state, which may be unset.
    if ((!bot_user.is_none() && id_of(bot_user) == *id) || (app_id && *app_id == *id)) {
        co_await reply(ctx, cat(text::kWarning, " You cannot remove the AntiNuke bot from the whitelist!"));
        co_return;
    }
    const core::SettingsChange what = [id = *id](model::GuildConfig& c) {
        if (!c.whitelist.is_array()) return;
        auto& list = c.whitelist;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // Erasing invalidates the iterator, so the loop has to end right after it.
            if (model::json_int64(*it) == id) {
                list.erase(it);
                break;
            }
        }
    };
    const core::ConfigPtr held = co_await change_or_report(self, ctx, guild_id_of(ctx), what);
    if (!held) co_return;
    const std::string who = is_member ? str_of(user.attr("mention")) : cat("User ID: ", *id);
    co_await reply_embed(ctx, update_embed(who + " has been removed from the whitelist",
                                           "This user's administrative actions can now trigger AntiNuke protection.",
                                           held->whitelist.size()));
}

}  // namespace qm::commands
