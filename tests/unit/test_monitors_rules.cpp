// The monitors' pure rules: the invite author's suspicion score, the nickname revert
// throttle and the texts that list permissions and punishments.
#include <gtest/gtest.h>

#include "qm_antinuke/monitors/model/monitor_rules.hpp"

using namespace qm::model;

namespace {

// A fixed clock, passed in as the current time, so the cases at the edge of the window don't
// depend on when the tests run.
constexpr double kNow = 1'700'000'000.0;

std::vector<double> ages(std::initializer_list<double> seconds_ago) {
    std::vector<double> out;
    for (double s : seconds_ago) out.push_back(kNow - s);
    return out;
}

// Each pair fills the list that u.list(key) hands out; keys left out keep what a fresh UserActions
// has.
UserActions entry(std::initializer_list<std::pair<const char*, std::vector<double>>> lists) {
    UserActions u;
    for (const auto& [key, times] : lists) u.list(key) = times;
    return u;
}

}  // namespace

struct ScoreCase {
    const char* name;
    UserActions user;
    long long score;
    std::vector<std::string> activity;
};

class InviteScore : public testing::TestWithParam<ScoreCase> {};

// Activity lines are compared as a whole vector, so their wording, count and order all matter, not
// just the score.
TEST_P(InviteScore, ScoreAndLines) {
    const auto& c = GetParam();
    const auto s = score_invite_author(c.user, kNow);
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.activity, c.activity);
}

// Mentions count as a group: four add neither points nor a line, while seven add 2 points once and
// one line with the full count. In WindowEdge the 300-second-old creation drops out and the
// 299.5-second-old one stays, hence 2 points and a count of 1. The lambda gives gtest the case
// names, which must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Monitors, InviteScore,
    testing::Values(
        ScoreCase{"Empty", UserActions{}, 0, {}},
        // Weighing order, not the entry's order; the key keeps lower case and the plural.
        ScoreCase{"StructuralInTableOrder",
                  entry({{"role_create", ages({5})}, {"channel_delete", ages({20, 10})}}), 6,
                  {"2 channel delete actions", "1 role create actions"}},
        ScoreCase{"PingAndWebhook", entry({{"webhook_create", ages({1})}, {"everyone_pings", ages({2})}}), 7,
                  {"1 webhook creations", "1 @everyone pings"}},
        ScoreCase{"FourMentionsAddNothing", entry({{"mentions", ages({1, 2, 3, 4})}}), 0, {}},
        ScoreCase{"FiveOrMoreMentionsAddTwoOnce", entry({{"mentions", ages({1, 2, 3, 4, 5, 6, 7})}}), 2,
                  {"7 mass mentions"}},
        // A time exactly five minutes old is out; just inside is in.
        ScoreCase{"WindowEdge", entry({{"channel_create", ages({300, 299.5})}}), 2, {"1 channel create actions"}},
        // Keys the score does not weigh never add, however many.
        ScoreCase{"OtherKeysIgnored", entry({{"invite_create", ages({1, 2, 3})}, {"ban", ages({1})}}), 0, {}}),
    [](const auto& info) { return info.param.name; });

// With nothing stored the backoff counts as 2. Each failure holds for the stored value, capped at
// 30, and stores its double, capped at 300: the fifth finds 32, holds 30 and stores 64.
TEST(NickThrottle, BackoffDoublesToItsCapWhileHoldsStopAtThirty) {
    std::optional<double> stored;
    const double holds[] = {2, 4, 8, 16, 30, 30, 30, 30, 30};
    const double stored_after[] = {4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (int i = 0; i < 9; ++i) {
        const auto h = nick_hold_after_http_error(stored, std::nullopt);
        EXPECT_DOUBLE_EQ(h.delay, holds[i]) << "failure " << i + 1;
        EXPECT_DOUBLE_EQ(h.new_backoff, stored_after[i]) << "failure " << i + 1;
        stored = h.new_backoff;
    }
}

// The server's 2.0 gains half a second to give 2.5, while the stored value goes from the default 2
// to 4 as in any failure.
TEST(NickThrottle, RetryDelayWinsButTheBackoffStillDoubles) {
    const auto h = nick_hold_after_http_error(std::nullopt, 2.0);
    EXPECT_DOUBLE_EQ(h.delay, 2.5);
    EXPECT_DOUBLE_EQ(h.new_backoff, 4.0);
    EXPECT_EQ(one_decimal(h.delay), "2.5");
    EXPECT_EQ(one_decimal(2.0), "2.0");
}

// Halving 2.0 would give 1.0, so the floor of 1.5 applies; an empty state also yields 1.5.
TEST(NickThrottle, SuccessHalvesDownToTheFloor) {
    EXPECT_DOUBLE_EQ(nick_backoff_after_success(std::nullopt), 1.5);
    EXPECT_DOUBLE_EQ(nick_backoff_after_success(300.0), 150.0);
    EXPECT_DOUBLE_EQ(nick_backoff_after_success(75.0), 37.5);
    EXPECT_DOUBLE_EQ(nick_backoff_after_success(2.0), 1.5);
}

// A punishment without a word of its own, such as timeout, falls back to "punished". Permission
// lines are joined by newlines with none after the last.
TEST(MonitorTexts, PermissionListsAndPunishments) {
    EXPECT_EQ(quoted_name_list({"administrator", "manage_guild"}), "['administrator', 'manage_guild']");
    EXPECT_EQ(quoted_name_list({}), "[]");
    EXPECT_EQ(permission_lines({"manage_guild", "mention_everyone"}), "• Manage Guild\n• Mention Everyone");
    EXPECT_EQ(permission_lines({"administrator"}), "• Administrator");
    EXPECT_EQ(punished_word("quarantine"), "quarantined");
    EXPECT_EQ(punished_word("kick"), "kicked");
    EXPECT_EQ(punished_word("ban"), "banned");
    EXPECT_EQ(punished_word("timeout"), "punished");
}
