// Emoji, sticker and server-icon restore. Every image is downloaded again from the address
// saved in the backup document, each download in its own client session.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/restore/run.hpp"

namespace qm::restore {

namespace {

struct PassTexts {
    const char* list_key;
    const char* word;  // "emoji" / "sticker"
    const char* live_attr;
    const char* limit_attr;
};

// One emoji or sticker, downloaded again and created in the guild.
Task<void> restore_expression(py::object guild, const Json& data, bool stickers, const PassTexts& t) {
    auto status = std::make_shared<int>(0);
    auto body = co_await download(py_of(model::required(data, "url")), status);
    if (!body) {
        // Not counted as a failed item, but said: the summary does not mention
        // emojis and stickers, so this line is the only trace of what was left out.
        log_warning(cat("Failed to download ", t.word, " ", str_of_json(model::required(data, "name")),
                        " from backup: HTTP ", *status));
        co_return;
    }
    if (stickers) {
        static auto* BytesIO = new py::object(py::module_::import("io").attr("BytesIO"));
        py::object file = rt().discord.attr("File")(py::arg("fp") = (*BytesIO)(*body), py::arg("filename") = "sticker.png");
        co_await py_await(guild.attr("create_sticker")(
            py::arg("name") = py_of(model::required(data, "name")),
            py::arg("description") = model::sticker_description(data), py::arg("emoji") = "\u2b50",
            py::arg("file") = file));
    } else {
        co_await py_await(guild.attr("create_custom_emoji")(py::arg("name") = py_of(model::required(data, "name")),
                                                            py::arg("image") = *body));
    }
    log_info(cat("Restored ", t.word, ": ", str_of_json(data["name"])));
}

Task<void> expression_pass(RunPtr run, bool stickers) {
    static const PassTexts emoji_texts{"emojis", "emoji", "emojis", "emoji_limit"};
    static const PassTexts sticker_texts{"stickers", "sticker", "stickers", "sticker_limit"};
    const PassTexts& t = stickers ? sticker_texts : emoji_texts;
    py::object guild = run->guild;
    if (!run->backup.contains(t.list_key)) co_return;
    if (!guild.attr("me").attr("guild_permissions").attr("create_expressions").cast<bool>()) {
        log_warning(cat("Missing 'Create Expressions' permission to restore ", t.list_key, " in guild ", id_of(guild)));
        co_return;
    }
    py::list live(guild.attr(t.live_attr));
    std::unordered_set<std::int64_t> existing;
    for (py::handle o : live) existing.insert(id_of(o));
    const std::int64_t slots = guild.attr(t.limit_attr).cast<std::int64_t>() - static_cast<std::int64_t>(py::len(live));
    // Live entries are passed over before the free slots are counted out: they hold no slot
    // of their own, and counting them would leave missing ones behind with slots to spare.
    const auto candidates = model::expression_candidates(model::required_list(run->backup, t.list_key), existing, slots);

    for (const Json* rec : candidates) {
        const Json& data = *rec;
        core::stop_if_told(run->self);
        auto restored = co_await attempt(restore_expression(guild, data, stickers, t));
        if (!restored) {
            core::stop_if_closed(run->self);
            log_error(cat("Error restoring ", t.word, " ", str_of_json(model::required(data, "name")), ": ",
                          restored.error().text));
            run->counts.errors += 1;
        }
    }
}

// The saved icon, downloaded again and set, unless the guild's icon already is the saved one.
Task<void> put_back_icon(RunPtr run) {
    py::object guild = run->guild;
    const Json& icon_data = run->backup["guild_icon"];
    if (!icon_data.is_object()) throw model::BackupShapeError("backup entry 'guild_icon' is not a record");
    py::object icon = guild.attr("icon");
    py::object current = icon.is_none() ? py::none() : py::object(icon.attr("key"));
    py::object saved = icon_data.contains("hash") ? py_of(icon_data["hash"]) : py::none();
    if (current.equal(saved)) {
        log_debug(cat("Server icon already matches backup for guild ", guild.attr("name")));
        co_return;
    }
    auto status = std::make_shared<int>(0);
    auto body = co_await download(py_of(model::required(icon_data, "url")), status);
    if (!body) {
        log_warning(cat("Failed to download server icon from backup: HTTP ", *status));
        co_return;
    }
    co_await py_await(guild.attr("edit")(py::arg("icon") = *body,
                                         py::arg("reason") = "AntiNuke: Restoring server icon from backup"));
    log_info(cat("Restored server icon for guild ", guild.attr("name")));
}

}  // namespace

Task<void> restore_expressions(RunPtr run) {
    co_await expression_pass(run, false);
    co_await expression_pass(run, true);
}

Task<void> restore_icon(RunPtr run) {
    py::object guild = run->guild;
    const auto branch = model::icon_branch(run->backup, !guild.attr("icon").is_none());
    if (branch == model::IconBranch::nothing) co_return;

    if (branch == model::IconBranch::remove) {
        auto removed = co_await attempt(py_await(guild.attr("edit")(
            py::arg("icon") = py::none(), py::arg("reason") = "AntiNuke: Removing server icon to match backup")));
        if (removed) {
            log_info(cat("Removed server icon for guild ", guild.attr("name"), " to match backup"));
        } else {
            core::stop_if_closed(run->self);
            log_error(cat("Error removing server icon: ", removed.error().text));
            run->counts.errors += 1;
        }
        co_return;
    }
    auto restored = co_await attempt(put_back_icon(run));
    if (!restored) {
        core::stop_if_closed(run->self);
        log_error(cat("Error restoring server icon: ", restored.error().text));
        run->counts.errors += 1;
    }
}

}  // namespace qm::restore
