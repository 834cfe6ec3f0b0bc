/*
 * Arithmetic and wording only: nothing here waits, stores state or calls Discord, so the caller
 * supplies the clock and the stored backoff and writes the results back. The invite score sums
 * weighted counts of recent actions and adds an activity line with each contribution. The two
 * backoff functions work on one stored value, which errors double and successes halve.
 */
#include "qm_antinuke/monitors/model/monitor_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qm::model {

namespace {

// The comparison is strict: at now = 1000 an action at 700 no longer counts, one at 701 does. A
// key with no record counts as 0, which the callers' if conditions skip.
long long recent(const UserActions& user, std::string_view key, double now) {
    const auto* times = user.find(key);
    if (!times) return 0;
    long long n = 0;
    for (double t : *times)
        if (now - t < kInviteWindow) ++n;
    return n;
}

// "manage_guild" -> "Manage Guild", as Python's str.title() after the underscores go.
std::string title_words(std::string_view name) {
    std::string out;
    bool prev_alpha = false;
    for (char c : name) {
        char ch = c == '_' ? ' ' : c;
        // The cast matters: a negative char, as in UTF-8 text, is undefined behaviour for isalpha.
        const bool alpha = std::isalpha(static_cast<unsigned char>(ch)) != 0;
        if (alpha)
            ch = static_cast<char>(prev_alpha ? std::tolower(static_cast<unsigned char>(ch))
                                              : std::toupper(static_cast<unsigned char>(ch)));
        prev_alpha = alpha;
        out += ch;
    }
    return out;
}

}  // namespace

InviteSuspicion score_invite_author(const UserActions& user, double now) {
    InviteSuspicion out;
    // The order here is the order of the activity lines. Three channel_delete and one role_create
    // give 6 + 2 = 8.
    for (const char* key : {"channel_delete", "channel_create", "role_delete", "role_create"}) {
        if (const long long n = recent(user, key, now)) {
            out.score += 2 * n;
            std::string shown(key);
            std::replace(shown.begin(), shown.end(), '_', ' ');
            out.activity.push_back(std::to_string(n) + " " + shown + " actions");
        }
    }
    if (const long long n = recent(user, "webhook_create", now)) {
        out.score += 3 * n;
        out.activity.push_back(std::to_string(n) + " webhook creations");
    }
    if (const long long n = recent(user, "everyone_pings", now)) {
        out.score += 4 * n;
        out.activity.push_back(std::to_string(n) + " @everyone pings");
    }
    // Mentions weigh once, and only as a burst: a few pings are ordinary talk.
    if (const long long n = recent(user, "mentions", now); n > 4) {
        out.score += 2;
        out.activity.push_back(std::to_string(n) + " mass mentions");
    }
    return out;
}

double nick_backoff_after_success(std::optional<double> stored) {
    // A stored 8 becomes 4; a stored 2 would become 1, so the floor gives 1.5.
    return std::max(stored.value_or(kNickBackoffFloor) / 2, kNickBackoffFloor);
}

NickFailureHold nick_hold_after_http_error(std::optional<double> stored, std::optional<double> retry_after) {
    const double base = stored.value_or(kNickBackoffStart);
    // The 30 s cap applies only without a retry delay: a stored 64 holds 30 s and stores 128,
    // while a retry delay of 40 holds 50 s.
    const double delay = retry_after ? *retry_after * 1.25 : std::min(base, kNickHoldCap);
    return {delay, std::min(base * 2.0, kNickBackoffCap)};
}

std::string one_decimal(double seconds) {
    char buf[64];
    // snprintf bounds the write, so a huge value is cut to 63 characters.
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out + "]";
}

std::string permission_lines(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += "\n";
        out += "• " + title_words(names[i]);
    }
    return out;
}

std::string punished_word(std::string_view punishment) {
    // Matching is exact and case-sensitive.
    if (punishment == "quarantine") return "quarantined";
    if (punishment == "kick") return "kicked";
    if (punishment == "ban") return "banned";
    return "punished";
}

}  // namespace qm::model
