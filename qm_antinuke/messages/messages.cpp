// Message and mention monitoring: every message of a protected guild is remembered per
// author, its mentions and @everyone/@here pings are stamped into the action store, and
// floods and mention raids are handed to the mention-spam punishment path below.
#include "qm_antinuke/messages/messages.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "qm_antinuke/backup/backup.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/slot_read.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/messages/model/mentions.hpp"
#include "qm_antinuke/punishment/role_powers.hpp"

namespace qm::messages {

namespace {

constexpr long long kDefaultEveryoneLimit = 2;
constexpr long long kDefaultMassMentions = 5;
constexpr const char* kFloodReason = "mass @everyone/@here pings";
// An @everyone (or @here) ping counts as five mentions in the message's total. The total
// only decides whether the message is looked at further, so a message that pings everyone
// always is, with or without other mentions.
constexpr long long kEveryoneMentionWeight = 5;

// Epoch seconds from the local clock, as time.time() reads it, without a Python call.
double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An id read on every message: an exact int is read directly, anything else (or an int out of
// range) is cast as before, with the cast's error.
std::int64_t int64_of(py::handle value) {
    if (const auto v = exact_int64(value)) return *v;
    return value.cast<std::int64_t>();
}

// The text as UTF-8. A lone surrogate (valid in a JSON string, not in UTF-8) is replaced,
// so such a character cannot make the monitor skip a message.
std::string utf8_of(py::handle str) { return str_of(str); }

// Python's own str.lower() for texts outside ASCII, so that alike texts in any script match.
// The similarity test calls it while it reads the author's records in place: str.lower runs
// no Python code, but the method object it allocates could start a collection, whose
// finalisers may change the store; the collector waits until it returns.
std::string python_lower(std::string_view text) {
    NoCollection no_collection;
    py::str s(text.data(), text.size());
    return s.attr("lower")().cast<std::string>();
}

double similarity_of(core::CogState& st, std::int64_t guild_id, std::int64_t user_id) {
    const auto* authors = st.recent_message_contents.find(guild_id);
    if (!authors) return 0.0;
    const auto* list = authors->find(user_id);
    if (!list) return 0.0;
    return model::message_similarity(*list, python_lower);
}

// The message's snapshot: taken at once where nothing needs to suspend, else by a task that
// is started and not awaited. The loop holds tasks only weakly, so each is kept here until it
// finishes, or it could be collected half-way through; the channel's count of started tasks
// keeps later messages off the immediate path until they are done, so snapshots stay in the
// order of the messages.
void snapshot(py::handle self, core::CogState& st, py::handle message, std::int64_t channel_id) {
    if (backup::cache_message_now(st, message, channel_id)) return;
    static auto* pending = new py::set();
    static auto* discard = new py::object(pending->attr("discard"));
    static auto* create_task = new py::object(rt().asyncio.attr("create_task"));
    py::object task = (*create_task)(self.attr("_cache_message_background")(message));
    pending->add(task);
    task.attr("add_done_callback")(*discard);
    ++st.snapshot_tasks[channel_id];
    py::object cog = py::reinterpret_borrow<py::object>(self);
    task.attr("add_done_callback")(py::cpp_function([cog, channel_id](py::handle) {
        core::CogState& state = core::state_of(cog);
        if (int* started = state.snapshot_tasks.find(channel_id); started && --*started <= 0)
            state.snapshot_tasks.erase(channel_id);
    }));
}

long long limit_of(const model::GuildConfig& cfg, std::string_view key, long long fallback) {
    return cfg.threshold(key).value_or(fallback);
}

std::string two_decimals(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string signal_text(model::Signal s, const model::RaidInput& in) {
    switch (s) {
        case model::Signal::cross_channel: return cat("pings in ", in.unique_channels, " different channels");
        case model::Signal::many_mentions: return cat(in.recent_mentions, " total mentions");
        case model::Signal::mass_mention: return cat(in.mention_count, " mentions in a single message");
        case model::Signal::similar: return "identical/similar messages";
    }
    return {};
}

std::string signal_warning(model::Signal s, const model::RaidInput& in, std::int64_t user_id, std::int64_t guild_id) {
    const char* label = in.sender.label();
    switch (s) {
        case model::Signal::cross_channel:
            return cat("AntiNuke: ", label, " ", user_id, " pinging across ", in.unique_channels, " channels in guild ",
                       guild_id);
        case model::Signal::many_mentions:
            return cat("AntiNuke: ", label, " ", user_id, " made ", in.recent_mentions, " mentions in guild ", guild_id);
        case model::Signal::mass_mention:
            return cat("AntiNuke: ", label, " ", user_id, " mentioned ", in.mention_count,
                       " users/roles in a single message in guild ", guild_id);
        case model::Signal::similar:
            return cat("AntiNuke: ", label, " ", user_id, " sending similar messages with pings (",
                       two_decimals(in.similarity), " similarity)");
    }
    return {};
}

Task<void> hand_over(py::object self, py::object guild, py::object author, std::string reason, bool is_webhook) {
    co_await py_await(self.attr("_handle_ping_punishment")(guild, author, py::str(reason), py::bool_(is_webhook)));
}

Task<void> post_monitoring_alert(py::object guild, py::object author, std::int64_t log_channel_id, std::string details) {
    py::object channel = guild.attr("get_channel")(py_id(log_channel_id));
    if (!channel.is_none()) {
        py::object embed = make_embed(cat(emoji::kWarning, " AntiNuke: Monitoring Suspicious Activity"),
                                      cat("User ", author.attr("mention"), " is showing some unusual ping behavior."),
                                      color("gold"), true);
        add_field(embed, "Details", details, false);
        co_await py_await(channel.attr("send")(py::arg("embed") = embed));
    }
}

// The gold alert for a member in the monitoring band; a failure only costs the alert.
Task<void> send_monitoring_alert(py::object guild, py::object author, std::int64_t log_channel_id, std::string details) {
    auto sent = co_await attempt(post_monitoring_alert(guild, author, log_channel_id, details));
    if (!sent) log_error(cat("Failed to send monitoring alert: ", sent.error().text));
}

// Every author's texts are remembered, whoever it is; the list exists even without one.
void remember_text(core::CogState& st, std::int64_t guild_id, std::int64_t user_id, py::handle message,
                   const model::Sender& sender, bool is_reply, std::int64_t channel_id) {
    static SlotRead content_of("content"_py);
    // Read before the author's list is found: reading it may run Python (a property of a
    // message class), which may change the store.
    py::object content = content_of(message);
    // Read in place where Python holds the text as UTF-8 already (it caches that form).
    std::string converted;
    std::string_view text;
    if (!content.is_none()) {
        if (const auto cached = cached_utf8(content)) {
            text = *cached;
        } else {
            converted = utf8_of(content);
            text = converted;
        }
    }
    auto& list = st.recent_message_contents[guild_id][user_id];
    if (text.empty()) return;
    model::ContentRecord record;
    record.timestamp = now_epoch();
    record.channel_id = channel_id;
    record.is_reply = is_reply;
    record.is_bot = sender.is_bot;
    record.is_webhook = sender.is_webhook;
    model::remember_content(list, std::move(record), text);
}

// Records the message's reply and @everyone ping. Answers true when the author's @everyone
// pings have reached the guild's limit (said at warning level).
bool record_pings(core::CogState& st, const model::GuildConfig& config, std::int64_t guild_id, std::int64_t user_id,
                  const model::Sender& sender, bool is_reply, bool contains_everyone) {
    model::UserActions& entry = st.recent_actions[guild_id][user_id];
    for (const char* key : {"mentions", "everyone_pings", "channels_pinged", "reply_mentions"}) entry.list(key);
    if (!entry.bot_status) entry.make(entry.bot_status) = model::BotStatus{sender.is_bot, sender.is_webhook};
    if (!is_reply && !contains_everyone) return false;  // nothing to stamp: the clock is not read
    const double now = now_epoch();
    if (is_reply) entry.list("reply_mentions").push_back(now);
    if (!contains_everyone) return false;
    auto& pings = entry.list("everyone_pings");
    pings.push_back(now);
    const long long limit = sender.automated() ? 1 : limit_of(config, "everyone_ping", kDefaultEveryoneLimit);
    const auto recent = static_cast<long long>(model::count_within(&pings, now, model::kEveryoneWindow));
    if (recent < limit) return false;
    log_warning(cat("AntiNuke: ", sender.label(), " ", user_id, " in guild ", guild_id,
                    " exceeded @everyone ping threshold (", recent, "/", limit, ")"));
    return true;
}

// How many content records the author has now, after a host's code ran.
[[gnu::noinline, gnu::cold]] std::size_t records_now(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    const auto* authors = core::state_of(self).recent_message_contents.find(guild_id);
    const auto* records = authors ? authors->find(user_id) : nullptr;
    return records ? records->size() : 0;
}

// Records the mention and its channel, fills in the author's recent mention figures and
// scores them. Each signal found is said at warning level, a confidence lowered for replies
// at info level.
model::RaidScore score_mentions(py::handle self, core::CogState& st, const model::GuildConfig& config, std::int64_t guild_id,
                                std::int64_t user_id, std::int64_t channel_id, model::RaidInput& in) {
    const bool automated = in.sender.automated();
    model::UserActions& entry = st.recent_actions[guild_id][user_id];
    // One reading of the clock stamps the mention and its channel and ends the window: the
    // reads it replaces were a few nanoseconds apart, and each cost a noticeable share of
    // the whole message.
    const double current = now_epoch();
    // record_pings has made all four lists, so these stay where they are.
    model::TimeList& mentions = entry.list("mentions");
    mentions.push_back(current);
    entry.make(entry.channel_ids).insert(channel_id);
    model::TimeList& channels = entry.list("channels_pinged");
    channels.push_back(current);

    const double window = automated ? model::kAutomatedMentionWindow : model::kMemberMentionWindow;
    in.recent_mentions = model::count_within(&mentions, current, window);
    in.recent_channels = model::count_within(&channels, current, window);
    model::ReplyShare share;
    if (!automated) {
        share = model::reply_share(model::count_within(entry.find("reply_mentions"), current, window),
                                   in.recent_mentions);
        in.reply_adjustment = share.adjustment;
    }
    in.unique_channels = entry.channel_ids->size();
    in.mass_mentions = limit_of(config, "mass_mentions", kDefaultMassMentions);
    if (const std::optional<double> theirs = self_call::check_message_similarity(self, guild_id, user_id)) [[unlikely]] {
        // A host's measure: its code may have changed the texts, which are found again.
        in.similarity = *theirs;
        in.content_records = records_now(self, guild_id, user_id);
    } else {
        // The author's texts, which remember_text has just made sure of.
        const auto& records = st.recent_message_contents[guild_id][user_id];
        in.similarity = model::message_similarity(records, python_lower);
        in.content_records = records.size();
    }

    model::RaidScore score = model::score_raid(in);
    for (model::Signal s : score.signals) log_warning(signal_warning(s, in, user_id, guild_id));
    if (!automated && share.adjustment > 0) {
        log_info(cat("AntiNuke: Reducing raid confidence by ", share.adjustment, " due to ",
                     static_cast<long long>(share.percentage * 100), "% of messages being replies"));
    }
    return score;
}

// A raid by an unauthorised author: confident enough, it goes to the punishment path; a
// member in the monitoring band gets the alert instead.
Task<void> answer_raid(py::object self, py::object guild, py::object author, const core::ConfigPtr config,
                       model::RaidInput in, model::RaidScore score) {
    const model::Sender& sender = in.sender;
    std::string reasons;
    for (model::Signal s : score.signals) {
        if (!reasons.empty()) reasons += ", ";
        reasons += signal_text(s, in);
    }
    if (score.confidence >= model::confidence_threshold(sender)) {
        co_await hand_over(self, guild, author, cat("suspected ", sender.kind(), " raid: ", reasons), sender.is_webhook);
        co_return;
    }
    if (sender.automated() || score.confidence < model::kMonitoringConfidence) co_return;
    log_info(cat("AntiNuke: Monitoring user ", id_of(author), " in guild ", id_of(guild),
                 " for suspicious pings (confidence: ", score.confidence, "/10)"));
    const auto log_channel = config->log_channel();
    if (log_channel && *log_channel != 0) co_await send_monitoring_alert(guild, author, *log_channel, reasons);
}

// What scoring a message's mentions takes once its pings are recorded.
struct Mentions {
    std::int64_t guild_id, user_id, channel_id;
    model::Sender sender;
    long long mention_count;
};

Task<void> answer_raid_unless_authorized(py::object self, py::object guild, py::object author,
                                         const core::ConfigPtr config, model::RaidInput in, model::RaidScore score) {
    const bool authorized = co_await self_call::is_authorized(self, author);
    if (authorized) co_return;
    co_await answer_raid(self, guild, author, config, std::move(in), std::move(score));
}

// Scores the message's mentions and answers a raid. Nothing from the recording to the
// authorisation test suspends, so no other message's recording interleaves with this one's
// scoring.
std::optional<Task<void>> score_message(py::object self, core::CogState& st, py::object guild, py::object author,
                                        const core::ConfigPtr& config, const Mentions& m) {
    if (m.mention_count == 0) return std::nullopt;
    model::RaidInput in;
    in.sender = m.sender;
    in.mention_count = m.mention_count;
    const model::RaidScore score = score_mentions(self, st, *config, m.guild_id, m.user_id, m.channel_id, in);
    if (!score.is_raid()) return std::nullopt;
    // Authorised members are scored like anyone, but neither punished nor reported.
    const std::optional<bool> exempt = self_call::is_authorized_now(self, author);
    if (!exempt) return answer_raid_unless_authorized(self, guild, author, config, in, score);
    if (*exempt) return std::nullopt;
    return answer_raid(self, guild, author, config, in, score);
}

// An @everyone flood whose author's authorisation a host's is_authorized answers: handed over
// unless authorised, else scored as any message.
Task<void> flood_unless_authorized(py::object self, py::object guild, py::object author, const core::ConfigPtr config,
                                   Mentions m) {
    const bool authorized = co_await self_call::is_authorized(self, author);
    if (!authorized) {
        co_await hand_over(self, guild, author, kFloodReason, m.sender.is_webhook);
        co_return;
    }
    // The state is found again: the host's code ran meanwhile.
    if (auto rest = score_message(self, core::state_of(self), guild, author, config, m)) co_await std::move(*rest);
}

}  // namespace

std::optional<Task<void>> on_message_now(py::object self, py::object message) {
    // Read on every message of every guild: each site reads slots directly for the types it
    // meets (see SlotRead).
    static SlotRead author_of("author"_py), guild_of("guild"_py), channel_of("channel"_py), webhook_id_of("webhook_id"_py),
        reference_of("reference"_py), mentions_of("mentions"_py), role_mentions_of("role_mentions"_py),
        everyone_of("mention_everyone"_py);
    static SlotRead user_id_of("id"_py), user_bot_of("bot"_py), own_id_of("id"_py),
        guild_id_of("id"_py), channel_id_of("id"_py);
    core::CogState& st = core::state_of(self);
    py::object author = author_of(message);
    // A member's id and bot flag are its user's (discord.py forwards them by property).
    py::object person = is_exactly(author, rt().Member) ? user_of_member(author) : author;
    const std::int64_t user_id = int64_of(user_id_of(person));
    // bot.user is the bot's connection state's user.
    const py::object connection = st.bot_connection.get();
    py::object own = connection ? connection.attr("user"_py) : self.attr("bot"_py).attr("user"_py);
    if (!own.is_none() && user_id == int64_of(own_id_of(own))) return std::nullopt;
    py::object guild = guild_of(message);
    if (guild.is_none()) return std::nullopt;
    const std::int64_t guild_id = int64_of(guild_id_of(guild));

    // Held, not borrowed: nothing here suspends, but a log handler or a finaliser run by the
    // collector may remove the guild's record through the live guild_configs mapping.
    const core::ConfigPtr config = self_call::get_guild_config(self, st, guild_id);
    if (!config->enabled_on()) return std::nullopt;
    py::object channel = channel_of(message);
    const bool text_channel = is_instance(channel, rt().TextChannel);
    const std::int64_t channel_id = text_channel ? int64_of(channel_id_of(channel)) : id_of(channel);
    if (model::json_truthy(config->backups_enabled) && text_channel) snapshot(self, st, message, channel_id);
    if (!model::json_truthy(config->monitor_mentions)) return std::nullopt;

    const model::Sender sender{py::bool_(user_bot_of(person)), !webhook_id_of(message).is_none()};
    const bool is_reply = !reference_of(message).is_none();
    remember_text(st, guild_id, user_id, message, sender, is_reply, channel_id);

    // Both lists are built by discord.py as the message arrives; role_mentions holds only
    // roles the guild still has.
    const std::size_t user_mentions = py::len(mentions_of(message));
    const std::size_t role_mentions = py::len(role_mentions_of(message));
    const long long mention_count = model::counted_mentions(sender, is_reply, user_mentions, role_mentions);
    const bool contains_everyone = py::bool_(everyone_of(message));
    const long long total_mentions = mention_count + (contains_everyone ? kEveryoneMentionWeight : 0);
    if (total_mentions == 0 && !sender.automated()) return std::nullopt;

    const Mentions mentions{guild_id, user_id, channel_id, sender, mention_count};
    if (record_pings(st, *config, guild_id, user_id, sender, is_reply, contains_everyone)) {
        const std::optional<bool> exempt = self_call::is_authorized_now(self, author);
        if (!exempt) return flood_unless_authorized(self, guild, author, config, mentions);
        if (!*exempt) return hand_over(self, guild, author, kFloodReason, sender.is_webhook);
    }
    return score_message(self, st, guild, author, config, mentions);
}

// ---- the mention-spam punishment path ---------------------------------------------------------

namespace {

const std::string kFireball = cat(emoji::kFireball, " AntiNuke: ");

// The warning that stands in for a punishment of a low-scoring member; true when posted.
Task<bool> warn_in_log_channel(py::object guild, py::object member, const core::ConfigPtr config) {
    const auto id = config->log_channel();
    if (!id || *id == 0) co_return false;
    py::object channel = guild.attr("get_channel")(py_id(*id));
    if (channel.is_none()) co_return false;
    py::object embed = make_embed(cat(emoji::kWarning, " AntiNuke: Suspicious Pings Detected"),
                                  cat(member.attr("mention"), " has been detected making unusual ping patterns."),
                                  color("gold"), true);
    add_field(embed, "Action", "Monitoring activity. No action taken yet as this may be legitimate usage.", false);
    co_await py_await(channel.attr("send")(py::arg("embed") = embed));
    co_return true;
}

Task<bool> post_warning(py::object guild, py::object member, const core::ConfigPtr config) {
    auto sent = co_await attempt(warn_in_log_channel(guild, member, config));
    if (!sent) {
        log_error(cat("Failed to send warning: ", sent.error().text));
        co_return false;
    }
    co_return *sent;
}

Task<bool> delete_webhooks_of(py::object self, py::object guild, std::int64_t sender_id, std::string reason_detail) {
    // Undoing an attacker's change goes before any other request of the bot.
    RequestsFirst first;
    bool deleted = false;
    py::object webhooks = co_await py_await(guild.attr("webhooks")());
    for (py::handle item : webhooks) {
        py::object webhook = py::reinterpret_borrow<py::object>(item);
        bool match = id_of(webhook) == sender_id;
        if (!match) {
            py::object creator = py::getattr(webhook, "user", py::none());
            match = py::bool_(creator) && id_of(creator) == sender_id;
        }
        if (!match) continue;
        co_await py_await(webhook.attr("delete")(py::arg("reason") = cat("AntiNuke: Webhook raid detected - ", reason_detail)));
        deleted = true;
        co_await self_call::log_action(self, guild, cat(kFireball, "Malicious Webhook Deleted"),
                                       cat("Webhook '", webhook.attr("name"), "' was deleted for ", reason_detail, "."),
                                       color("red"), py::none(), py::none());
    }
    co_return deleted;
}

// Deletes every webhook of the guild that is the sender or was made by it; true when any went.
Task<bool> delete_sender_webhooks(py::object self, py::object guild, py::object member, std::string reason_detail) {
    auto deleted = co_await attempt(delete_webhooks_of(self, guild, id_of(member), reason_detail));
    if (!deleted) {
        log_error(cat("Error deleting webhook: ", deleted.error().text));
        co_return false;
    }
    co_return *deleted;
}

// Clears @everyone-mention (and administrator when the role has it) from one of the bot's roles.
Task<void> clear_bot_role_powers(py::object self, py::object guild, py::object member, py::object role,
                                 bool administrator, std::string reason_detail) {
    co_await punishment::clear_role_powers(role, administrator, cat("AntiNuke: Removing permissions due to ", reason_detail));
    co_await self_call::log_action(self, guild, cat(kFireball, "Removed Permissions"),
                                   cat("Bot ", member.attr("mention"), " was detected making ", reason_detail,
                                       ". Removed permissions from role ", role.attr("name"), "."),
                                   color("orange"), py::none(), member);
}

// Clears @everyone-mention and administrator from the bot's roles. A role that other members
// hold too is left alone: taking those powers from it would strip the server's own staff.
Task<void> strip_bot_roles(py::object self, py::object guild, py::object member, std::string reason_detail) {
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t bot_id = id_of(member);
    for (py::handle item : py::list(member.attr("roles"))) {
        py::object role = py::reinterpret_borrow<py::object>(item);
        if (py::bool_(role.attr("is_default")())) continue;
        const punishment::RolePowers powers = punishment::role_powers(role);
        if (!powers.any()) continue;
        if (punishment::held_by_others(role, bot_id)) {
            log_warning(cat("AntiNuke: Left permissions of role ", role.attr("name"), " in guild ", guild_id,
                            " unchanged: other members hold it too"));
            continue;
        }
        auto cleared =
            co_await attempt(clear_bot_role_powers(self, guild, member, role, powers.administrator, reason_detail));
        if (cleared) continue;
        if (cleared.error().is(rt().Forbidden))
            log_warning(cat("No permission to edit role ", role.attr("name"), " in guild ", guild_id));
        else
            log_error(cat("Error editing role: ", cleared.error().text));
    }
}

// Removes the bot with `how` ("ban" or "kick") and reports it in the log channel.
Task<void> remove_and_report(py::object self, py::object guild, py::object member, const char* how,
                             const std::string& reason, const std::string& reason_detail) {
    const bool ban = std::string_view(how) == "ban";
    co_await py_await(guild.attr(how)(member, py::arg("reason") = reason));
    co_await self_call::log_action(self, guild, cat(kFireball, ban ? "Bot Banned" : "Bot Kicked"),
                                   cat("Bot ", member.attr("mention"), " was ", ban ? "banned" : "kicked", " for ",
                                       reason_detail, "."),
                                   color(ban ? "red" : "orange"), py::none(), member);
    log_info(cat("AntiNuke: ", ban ? "Banned" : "Kicked", " bot ", id_of(member), " from guild ", id_of(guild), " for ",
                 reason_detail));
}

// Ban first; a refused ban falls back to a kick; what cannot be done goes to the executor.
Task<void> remove_bot(py::object self, py::object guild, py::object member, std::string reason_detail) {
    // Undoing an attacker's change goes before any other request of the bot.
    RequestsFirst first;
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t bot_id = id_of(member);
    const std::string reason = cat("AntiNuke: ", reason_detail, " detected");
    auto banned = co_await attempt(remove_and_report(self, guild, member, "ban", reason, reason_detail));
    if (banned) co_return;
    if (!banned.error().is(rt().Forbidden)) {
        log_error(cat("Error banning bot for ", reason_detail, ": ", banned.error().text));
        co_await self_call::apply_punishment(self, guild, member);
        co_return;
    }

    auto kicked = co_await attempt(remove_and_report(self, guild, member, "kick", reason, reason_detail));
    if (kicked) co_return;
    if (!kicked.error().is(rt().Forbidden)) kicked.error().rethrow();
    log_error(cat("Missing permissions to kick bot ", bot_id, " in guild ", guild_id));
    co_await self_call::apply_punishment(self, guild, member);
}

Task<void> recover_and_report(py::object self, py::object guild, py::object member, const core::ConfigPtr config,
                         std::string sender_kind) {
    co_await py_await(self.attr("recover_changes")(guild, member));
    const auto id = config->log_channel();
    if (id && *id != 0) {
        py::object channel = guild.attr("get_channel")(py_id(*id));
        if (!channel.is_none()) {
            py::object embed = make_embed(cat(emoji::kSync, " AntiNuke: Auto-Recovery Initiated"),
                                          cat("Attempting to revert changes made by ", sender_kind, " ",
                                              member.attr("mention")),
                                          color("blue"), true);
            co_await py_await(channel.attr("send")(py::arg("embed") = embed));
        }
    }
}

Task<void> recover_after(py::object self, py::object guild, py::object member, const core::ConfigPtr config,
                         std::string sender_kind) {
    auto recovered = co_await attempt(recover_and_report(self, guild, member, config, sender_kind));
    if (!recovered) {
        log_error(cat("Error during auto-recovery: ", recovered.error().text));
        log_error(recovered.error().traceback());
    }
}

Task<void> punish_steps(py::object self, py::object guild, py::object member, std::string reason_detail,
                        bool is_webhook, const core::ConfigPtr config) {
    core::CogState& st = core::state_of(self);
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t user_id = id_of(member);
    const model::Sender sender{py::bool_(py::getattr(member, "bot", py::bool_(false))), is_webhook};

    const model::UserActions* actions = nullptr;
    if (const auto* users = st.recent_actions.find(guild_id)) actions = users->find(user_id);
    const long long score = model::suspicion_score(actions, now_epoch());

    if (!sender.automated() && score < model::kSuspicionLimit) {
        if (co_await post_warning(guild, member, config)) {
            log_info(cat("AntiNuke: Warning issued for ", user_id, " in guild ", guild_id, " for possible ", reason_detail));
            co_return;
        }
    }
    log_warning(cat("AntiNuke: Suspicion score ", score, " for ", sender.kind(), " ", user_id, " in guild ", guild_id,
                    " for ", reason_detail));

    if (is_webhook) {
        if (co_await delete_sender_webhooks(self, guild, member, reason_detail)) {
            log_info(cat("AntiNuke: Deleted malicious webhook in guild ", guild_id));
            co_return;
        }
        // A webhook's author is no member: there is nobody to ban, kick or quarantine, and
        // nothing of it in the audit log to recover.
        if (!is_instance(member, rt().Member)) {
            log_warning(cat("AntiNuke: Webhook ", user_id, " in guild ", guild_id, " could not be removed for ",
                            reason_detail, "; a webhook sender cannot be punished"));
            co_return;
        }
    }

    if (sender.is_bot) {
        // A bot that is not a cached member has no roles to read; the ban works by id.
        if (is_instance(member, rt().Member)) co_await strip_bot_roles(self, guild, member, reason_detail);
        co_await remove_bot(self, guild, member, reason_detail);
    } else {
        co_await self_call::apply_punishment(self, guild, member);
    }

    if (config->flag("auto_recover") && (score >= model::kSuspicionLimit || sender.automated()))
        co_await recover_after(self, guild, member, config, sender.kind());
}

Task<void> handle_ping_punishment(py::object self, py::object guild, py::object member, py::object reason_detail,
                                  py::object is_webhook) {
    const core::ConfigPtr config = self_call::get_guild_config(self, id_of(guild));
    auto handled = co_await attempt(punish_steps(self, guild, member, str_of(reason_detail), py::bool_(is_webhook), config));
    if (!handled) {
        log_error(cat("Error handling ping punishment: ", handled.error().text));
        log_error(handled.error().traceback());
    }
}

double check_message_similarity(py::object self, std::int64_t guild_id, std::int64_t user_id) {
    return similarity_of(core::state_of(self), guild_id, user_id);
}

}  // namespace

void add_methods(ClassBuilder& cog) {
    cog.def<&handle_ping_punishment>(
        "_handle_ping_punishment", {{"guild"}, {"member"}, {"reason_detail"}, {"is_webhook", {}, py::bool_(false)}},
        "Handle punishment for ping/mention abuse");
    cog.def<&check_message_similarity>("_check_message_similarity", {{"guild_id"}, {"user_id"}});
    cog.listener<&on_message_now>("on_message", {{"message"}});
}

}  // namespace qm::messages
