// The punishment executor: where every monitor's detection ends. One run per offender at a
// time; the bot's role must rank above the offender's; then ban, kick or quarantine as the
// guild chose, the notice to the log channel, and the hand-over to attack recovery.
//
// The damage is repaired whatever became of the punishment: recovery needs only the author's
// id, so an author who left the guild at once, one the bot's role cannot reach, or one whose
// punishment Discord refused, leaves nothing broken behind.
#include <limits>

#include "qm_antinuke/detection/own_changes.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/detection/model/action_store.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/request_budget.hpp"
#include "qm_antinuke/punishment/punishment.hpp"
#include "qm_antinuke/punishment/quarantine.hpp"

namespace qm::punishment {

namespace {

constexpr const char* kReason = "AntiNuke: Suspicious administrative actions detected";

// Whether the cog's in-progress set holds the key. The set is held while it is searched: a
// host's element compared with the key may run Python, which may replace the set.
bool in_progress(core::CogState& st, py::handle key) {
    if (!st.active_punishments) return false;
    const py::object set = st.active_punishments;
    return set_contains(set, key);
}

// Holds the in-progress key for as long as the run lives, however it ends (an error or a
// cancellation included). The set is made on first use; the key is taken out of whichever set
// the cog holds by then, as a host may have replaced it meanwhile.
class PunishmentKey {
public:
    PunishmentKey(core::CogState& st, py::str key) : st_(st), key_(std::move(key)) {
        if (!st_.active_punishments) st_.active_punishments = py::set();
        const py::object set = st_.active_punishments;
        set_add(set, key_);
    }
    ~PunishmentKey() {
        clean_up_quietly("releasing a punishment's in-progress key", [&] {
            if (!st_.active_punishments) return;
            const py::object set = st_.active_punishments;
            set_discard(set, key_);
        });
    }
    PunishmentKey(const PunishmentKey&) = delete;
    PunishmentKey& operator=(const PunishmentKey&) = delete;

private:
    core::CogState& st_;
    py::str key_;
};

// The log channel named by the settings, or None.
py::object log_channel_of(py::handle guild, const model::GuildConfig& config) {
    const auto id = config.log_channel();
    if (!id || *id == 0) return py::none();
    return guild.attr("get_channel")(py_id(*id));
}

py::object hierarchy_notice(py::handle guild, py::handle member) {
    py::object embed = make_embed(cat(emoji::kAlert, " AntiNuke: Permission Hierarchy Issue"),
                                  cat("Cannot manage ", member.attr("mention"), " - their highest role is above the bot's role!"),
                                  color("red"), true);
    add_field(embed, "Required Action",
              "Move the AntiNuke bot's role above all moderator/admin roles to enable proper protection.");
    add_field(embed, "User Details",
              cat("User: ", member.attr("mention"), "\nTop Role: ", member.attr("top_role").attr("mention"),
                  "\nBot Top Role: ", guild.attr("me").attr("top_role").attr("mention")));
    return embed;
}

// The member's actions of the last hour, per key, as the notice reports them.
std::vector<std::pair<std::string, long long>> notice_counts(core::CogState& st, std::int64_t guild_id,
                                                             std::int64_t member_id) {
    const double cutoff = wall_time() - model::kActionWindow;
    const auto* users = st.recent_actions.find(guild_id);
    const model::UserActions* entry = users ? users->find(member_id) : nullptr;
    if (!entry) return {};
    return model::counts_after(*entry, cutoff);
}

py::object punishment_notice(py::handle member, std::int64_t member_id,
                             const std::vector<std::pair<std::string, long long>>& counts, bool left) {
    py::object embed = make_embed(cat(emoji::kFireball, " Anti-Nuke System Triggered"),
                                  cat("Suspicious activity detected from ", mention_of(member), " (", member_id, ")"),
                                  color("red"), true);
    if (!counts.empty()) {
        std::string lines;
        for (const auto& [key, n] : counts) {
            if (!lines.empty()) lines += '\n';
            lines += cat("\u2022 ", title_case_key(key), ": ", n, " actions");
        }
        add_field(embed, "Detected Actions (Last Hour)", lines);
    }
    if (left) add_field(embed, "User Left", "The user had already left the server when the punishment was applied.");
    return embed;
}

// The ids of the member's roles a quarantine takes, in the member's order: all but the default
// role and managed roles, which Discord does not let anyone take away (the quarantine leaves
// them in place, so its record does not list them as taken).
std::vector<std::int64_t> former_role_ids(py::handle member) {
    std::vector<std::int64_t> ids;
    for (py::handle role : member.attr("roles"))
        if (!role.attr("is_default")().cast<bool>() && !py::bool_(role.attr("managed"))) ids.push_back(id_of(role));
    return ids;
}

// The texts of the two punishments that remove the member.
struct Removal {
    const char* failed;        // the log line when Discord refused, before "{id} - missing permissions"
    const char* action_taken;  // the notice's field
    const char* done;          // the log line once done, before "{id} from guild {guild id}"
};
constexpr Removal kBan{"AntiNuke: Failed to ban user ", "User has been banned from the server.", "AntiNuke: Banned user "};
constexpr Removal kKick{"AntiNuke: Failed to kick user ", "User has been kicked from the server.",
                        "AntiNuke: Kicked user "};

// Awaits a ban or kick; answers false when Discord refused it. Other errors go on.
Task<bool> carried_out(py::object call) {
    auto done = co_await attempt(py_await(call));
    if (!done && !done.error().is(rt().Forbidden)) done.error().rethrow();
    co_return done.ok();
}

// When `member` (a member, or None) joined the guild, as a POSIX time; -infinity where it is not
// known.
double joined_at(py::handle member) {
    if (member.is_none()) return -std::numeric_limits<double>::infinity();
    py::object joined = member.attr("joined_at");
    if (joined.is_none()) return -std::numeric_limits<double>::infinity();
    return joined.attr("timestamp")().cast<double>();
}

// Notes that a run left the user outside the guild; `member` is the member it removed (None where
// they were gone already).
void note_removed(core::CogState& st, std::int64_t guild_id, std::int64_t user_id, py::handle member) {
    const double joined = joined_at(member);
    st.removed_authors[{guild_id, user_id}] = joined;
}

// Whether the user is out of the guild by a run of the bot's own, whatever its cache shows:
// `member` is the guild's member as the bot holds them (None where it holds none). Once the bot's
// ban or kick went through, the member its cache still shows, until the gateway reports the
// removal, is the one it removed; only one who joined since is back, and is forgotten as removed.
bool removed_before(core::CogState& st, std::int64_t guild_id, std::int64_t user_id, py::handle member) {
    // Read before the record is found: reading it runs Python.
    const double joined = joined_at(member);
    const auto it = st.removed_authors.find({guild_id, user_id});
    if (it == st.removed_authors.end()) return false;
    if (member.is_none() || joined <= it->second) return true;
    st.removed_authors.erase(it);
    return false;
}

void log_removed_before(std::int64_t guild_id, std::int64_t user_id) {
    log_info(cat("AntiNuke: User ", user_id, " was removed from guild ", guild_id, " moments ago; nothing more to do"));
}

// How a run ends before the notice: what apply_punishment answers, whether the punishment
// notice goes to the log channel, and whether the damage is repaired (with auto_recover on).
struct Ending {
    bool result;
    bool notice;
    bool repair;
};
constexpr Ending kPunished{true, true, true};
// Authorised, quarantined already, or removed by a run moments ago: another run did the rest.
constexpr Ending kNothingToDo{true, false, false};
// The bot could not act on the author (its role, a refusal, a failure): the damage is still theirs.
constexpr Ending kNotPunished{false, false, true};

// What a run hands on from the punishment to the notice and the recovery.
struct Outcome {
    py::object notice;  // the punishment notice, once built
    py::object member;  // the author as the guild's member; unset when they left it
};

// Who the run acts on, when a monitor hands over an author the bot does not hold as a member:
// a plain user or only an id, as the audit log gives it. Answers the guild's member, None for
// an account no longer in the guild, or nothing when there is nothing to do.
Task<std::optional<py::object>> find_author(py::object self, py::object guild, std::int64_t author_id) {
    const std::int64_t guild_id = id_of(guild);
    // The monitors test only members against the whitelist: such an author is tested here, by
    // id, before anything is done to them.
    if (detection::is_authorized_id(self, guild, author_id)) {
        log_info(cat("AntiNuke: User ", author_id, " is authorised in guild ", guild_id, "; not punished"));
        co_return std::nullopt;
    }
    py::object member = guild.attr("get_member")(py_id(author_id));
    if (removed_before(core::state_of(self), guild_id, author_id, member)) {
        log_removed_before(guild_id, author_id);
        co_return std::nullopt;
    }
    if (member.is_none()) {
        auto fetched = co_await attempt(py_await(guild.attr("fetch_member")(py_id(author_id))));
        if (fetched)
            member = *std::move(fetched);
        else if (!fetched.error().is(rt().NotFound))
            fetched.error().rethrow();
    }
    if (member.is_none()) co_return member;
    const bool authorized = co_await self_call::is_authorized(self, member);
    if (authorized) {
        log_info(cat("AntiNuke: User ", author_id, " is authorised in guild ", guild_id, "; not punished"));
        co_return std::nullopt;
    }
    co_return member;
}

// From finding the author to the punishment itself.
Task<Ending> punish(py::object self, py::object guild, py::object author, core::ConfigPtr config,
                    std::shared_ptr<Outcome> out) {
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t member_id = id_of(author);
    // A member goes straight on, unless the bot removed them already: nothing else stands between
    // the threshold and the request.
    py::object member = author;
    if (!is_instance(author, rt().Member)) {
        std::optional<py::object> found = co_await find_author(self, guild, member_id);
        if (!found) co_return kNothingToDo;
        member = *std::move(found);
    } else if (removed_before(core::state_of(self), guild_id, member_id, member)) {
        log_removed_before(guild_id, member_id);
        co_return kNothingToDo;
    }
    const bool left = member.is_none();

    if (left) {
        log_info(cat("AntiNuke: User ", member_id, " has left guild ", guild_id, "; acting on their ID"));
    } else {
        out->member = member;
        // A member that a host's subclass hands over without a top role fails here, and the
        // run ends in its catch-all.
        py::object top_role = member.attr("top_role");
        py::object bot_top = guild.attr("me").attr("top_role");
        if (top_role >= bot_top && !member.attr("id").equal(guild.attr("owner_id"))) {
            log_error(cat("AntiNuke: Cannot manage user ", member_id, " - their role is higher than bot's role"));
            py::object embed = hierarchy_notice(guild, member);
            py::object channel = log_channel_of(guild, *config);
            if (!channel.is_none()) co_await py_await(channel.attr("send")(py::arg("embed") = embed));
            co_return kNotPunished;
        }
    }

    // The notice reports the counts as they stand now; for a ban or a kick it is built once the
    // request has gone out, so that nothing but the checks stands between the threshold and
    // the request.
    const auto counts = notice_counts(core::state_of(self), guild_id, member_id);
    const std::string kind = config->punishment_key();
    const auto notice_now = [&] {
        out->notice = punishment_notice(left ? author : member, member_id, counts, left);
        return out->notice;
    };

    if (kind == "ban" || (kind == "kick" && !left)) {
        const bool ban = kind == "ban";
        const Removal& removal = ban ? kBan : kKick;
        // An account that left is banned by its id, so that it cannot come back.
        py::object target = left ? rt().Object(py::arg("id") = py_id(member_id)) : member;
        // The request is made before the co_await: GCC 12 mishandles conditional temporaries
        // inside one.
        py::object call = ban ? guild.attr("ban")(target, py::arg("reason") = kReason, py::arg("delete_message_seconds") = 0)
                              : member.attr("kick")(py::arg("reason") = kReason);
        // Its ban or removal event is then known as the bot's own.
        detection::OwnChange own(self, guild_id, ban ? detection::support::OwnKind::ban : detection::support::OwnKind::kick,
                                 member_id);
        const bool done = co_await carried_out(call);
        if (!done) {
            log_error(cat(removal.failed, member_id, " - missing permissions"));
            co_return kNotPunished;
        }
        own.succeeded(member_id);
        // From here on the user is no member to the bot, whatever its cache shows.
        note_removed(core::state_of(self), guild_id, member_id, left ? py::object(py::none()) : member);
        add_field(notice_now(), "Action Taken",
                  left ? "User has been banned by ID, so they cannot rejoin the server." : removal.action_taken);
        log_info(cat(removal.done, member_id, " from guild ", guild_id));
    } else if (left && (kind == "kick" || kind == "quarantine")) {
        add_field(notice_now(), "Action Taken",
                  cat("None: the user is no longer in the server, so there is nobody to ", kind, "."));
        log_info(cat("AntiNuke: Nothing to ", kind, ": user ", member_id, " is no longer in guild ", guild_id));
    } else if (kind == "quarantine") {
        py::object notice = notice_now();
        std::vector<std::int64_t> former_roles = former_role_ids(member);
        if (auto ended = co_await quarantine(self, guild, member, config, notice, std::move(former_roles)))
            co_return *ended ? kNothingToDo : kNotPunished;
    } else {
        notice_now();
    }
    if (left) note_removed(core::state_of(self), guild_id, member_id, py::none());
    co_return kPunished;
}

}  // namespace

Task<bool> apply_punishment(py::object self, py::object guild, py::object member) {
    const std::int64_t guild_id = id_of(guild);
    const auto config = self_call::get_guild_config(self, guild_id);
    const std::int64_t member_id = id_of(member);
    core::CogState& st = core::state_of(self);
    py::str key(cat(guild_id, "_", member_id, "_punishment"));
    if (in_progress(st, key)) {
        log_info(cat("AntiNuke: Punishment already in progress for user ", member_id, " in guild ", guild_id));
        co_return true;
    }
    PunishmentKey held(st, std::move(key));
    // The punishment, its notice and the repair it hands over to go before any other request.
    RequestsFirst first;

    auto out = std::make_shared<Outcome>();
    auto ended = co_await attempt(punish(self, guild, member, config, out));
    if (!ended) {
        log_error(cat("Error applying punishment: ", ended.error().text));
        log_error(ended.error().traceback());
    }
    const Ending ending = ended ? *ended : kNotPunished;

    if (ending.notice && out->notice && config->log_channel()) {
        py::object channel = log_channel_of(guild, *config);
        if (!channel.is_none()) {
            auto sent = co_await attempt(py_await(channel.attr("send")(py::arg("embed") = out->notice)));
            if (!sent) log_error(cat("Failed to send AntiNuke notification: ", sent.error().text));
        }
    }

    if (ending.repair && config->flag("auto_recover")) {
        // The member when the guild still has them, else the user or id the monitor handed over.
        py::object attacker = out->member ? out->member : member;
        std::optional<std::string> recovery_failure;
        try {
            // Through the cog, so the recovery a host or a test installs there is the one run.
            co_await py_await(self.attr("recover_changes")(guild, attacker));
        } catch (...) {
            recovery_failure = caught().text;
        }
        if (recovery_failure) log_error(cat("Error during auto-recovery: ", *recovery_failure));
    }
    co_return ending.result;
}

namespace {
Task<py::object> apply_punishment_method(py::object self, py::object guild, py::object member) {
    co_return py::bool_(co_await apply_punishment(std::move(self), std::move(guild), std::move(member)));
}
}  // namespace

void add_executor_methods(ClassBuilder& cog) {
    cog.def<&apply_punishment_method>("apply_punishment", {{"guild"}, {"member"}});
}

}  // namespace qm::punishment
