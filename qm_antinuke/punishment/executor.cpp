// The punishment executor: where every monitor's detection ends. One run per offender at a
// time; the bot's role must rank above the offender's; then ban, kick or quarantine as the
// guild chose, the notice to the log channel, and the hand-over to attack recovery.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/detection/model/action_store.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"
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
    // The clock is a call into Python: read before the entry is found.
    const double cutoff = wall_time() - model::kActionWindow;
    const auto* users = st.recent_actions.find(guild_id);
    const model::UserActions* entry = users ? users->find(member_id) : nullptr;
    if (!entry) return {};
    return model::counts_after(*entry, cutoff);
}

py::object punishment_notice(py::handle member, std::int64_t member_id,
                             const std::vector<std::pair<std::string, long long>>& counts) {
    py::object embed = make_embed(cat(emoji::kFireball, " Anti-Nuke System Triggered"),
                                  cat("Suspicious activity detected from ", member.attr("mention"), " (", member_id, ")"),
                                  color("red"), true);
    if (!counts.empty()) {
        std::string lines;
        for (const auto& [key, n] : counts) {
            if (!lines.empty()) lines += '\n';
            lines += cat("\u2022 ", title_case_key(key), ": ", n, " actions");
        }
        add_field(embed, "Detected Actions (Last Hour)", lines);
    }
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

// From the hierarchy test to the punishment itself. Answers nullopt when the run goes on to
// the notice, or the run's result when it ends here.
Task<std::optional<bool>> punish(py::object self, py::object guild, py::object member, core::ConfigPtr config,
                                 py::object notice_out) {
    core::CogState& st = core::state_of(self);
    const std::int64_t guild_id = id_of(guild);
    const std::int64_t member_id = id_of(member);

    // A plain user has no top role: the read fails here and the run ends in its catch-all.
    py::object top_role = member.attr("top_role");
    py::object bot_top = guild.attr("me").attr("top_role");
    if (top_role >= bot_top && !member.attr("id").equal(guild.attr("owner_id"))) {
        log_error(cat("AntiNuke: Cannot manage user ", member_id, " - their role is higher than bot's role"));
        py::object embed = hierarchy_notice(guild, member);
        py::object channel = log_channel_of(guild, *config);
        if (!channel.is_none()) co_await py_await(channel.attr("send")(py::arg("embed") = embed));
        co_return false;
    }

    // The notice reports the counts as they stand now; for a ban or a kick it is built once the
    // request has gone out, so that nothing but the checks stands between the threshold and
    // the request.
    const auto counts = notice_counts(st, guild_id, member_id);
    const std::string kind = config->punishment_key();
    const auto notice_now = [&] {
        py::object notice = punishment_notice(member, member_id, counts);
        notice_out.attr("append")(notice);
        return notice;
    };

    if (kind == "ban" || kind == "kick") {
        const bool ban = kind == "ban";
        const Removal& removal = ban ? kBan : kKick;
        // The request is made before the co_await: GCC 12 mishandles conditional temporaries
        // inside one.
        py::object call = ban ? guild.attr("ban")(member, py::arg("reason") = kReason, py::arg("delete_message_seconds") = 0)
                              : member.attr("kick")(py::arg("reason") = kReason);
        if (!co_await carried_out(call)) {
            log_error(cat(removal.failed, member_id, " - missing permissions"));
            co_return false;
        }
        add_field(notice_now(), "Action Taken", removal.action_taken);
        log_info(cat(removal.done, member_id, " from guild ", guild_id));
    } else if (kind == "quarantine") {
        py::object notice = notice_now();
        std::vector<std::int64_t> former_roles = former_role_ids(member);
        if (auto ended = co_await quarantine(self, guild, member, config, notice, std::move(former_roles)))
            co_return *ended;
    } else {
        notice_now();
    }
    co_return std::nullopt;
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

    py::list notice_box;  // the notice, once built
    auto ended = co_await attempt(punish(self, guild, member, config, notice_box));
    if (!ended) {
        log_error(cat("Error applying punishment: ", ended.error().text));
        log_error(ended.error().traceback());
        co_return false;
    }
    if (*ended) co_return **ended;

    if (config->log_channel()) {
        py::object channel = log_channel_of(guild, *config);
        if (!channel.is_none()) {
            auto sent = co_await attempt(py_await(channel.attr("send")(py::arg("embed") = notice_box[0])));
            if (!sent) log_error(cat("Failed to send AntiNuke notification: ", sent.error().text));
        }
    }

    if (config->flag("auto_recover")) {
        std::optional<std::string> recovery_failure;
        try {
            // Through the cog, so the recovery a host or a test installs there is the one run.
            co_await py_await(self.attr("recover_changes")(guild, member));
        } catch (...) {
            recovery_failure = caught().text;
        }
        if (recovery_failure) log_error(cat("Error during auto-recovery: ", *recovery_failure));
    }
    co_return true;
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
