// Mention monitoring's arithmetic: content records, similarity, windows, raid confidence and
// the punishment path's suspicion score.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>

#include "qm_antinuke/messages/model/mentions.hpp"

using namespace qm::model;

namespace {

constexpr double kNow = 1'700'000'000.0;

ContentRecord text(const char* content, bool is_reply = false) {
    ContentRecord r;
    r.content = content;
    r.is_reply = is_reply;
    return r;
}

std::deque<ContentRecord> records(std::initializer_list<ContentRecord> list) { return {list}; }

std::vector<double> ages(std::initializer_list<double> seconds_ago) {
    std::vector<double> out;
    for (double s : seconds_ago) out.push_back(kNow - s);
    return out;
}

const Sender kMember{false, false}, kBot{true, false}, kWebhook{false, true}, kBotWebhook{true, true};

}  // namespace

TEST(ContentRecords, CutAtCodePointsNotBytes) {
    EXPECT_EQ(first_code_points("hello", 100), "hello");
    EXPECT_EQ(first_code_points("hello", 3), "hel");
    EXPECT_EQ(first_code_points("", 3), "");
    // "é" is two bytes, "😀" four: the cut counts characters.
    EXPECT_EQ(first_code_points("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(first_code_points("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
    std::string long_text(150, 'x');
    EXPECT_EQ(first_code_points(long_text, kContentChars).size(), 100u);
}

TEST(ContentRecords, KeepsTheTenNewest) {
    std::deque<ContentRecord> list;
    for (int i = 0; i < 11; ++i) remember_content(list, text(std::to_string(i).c_str()));
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front().content, "1");
    EXPECT_EQ(list.back().content, "10");
}

TEST(ContentRecords, TextsCutAndKeptInTheirOwnRecords) {
    // Texts long enough to live outside their strings, cut at 100 characters, each record
    // keeping its own text and fields while older records hand their storage on.
    std::deque<ContentRecord> list;
    for (int i = 0; i < 25; ++i) {
        ContentRecord r;
        r.timestamp = i;
        remember_content(list, r, std::string(150, static_cast<char>('a' + i)) + "tail");
    }
    ASSERT_EQ(list.size(), 10u);
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(list[k].content, std::string(100, static_cast<char>('a' + 15 + k)));
        EXPECT_EQ(list[k].timestamp, 15 + k);
    }
    // A list written longer from Python is cut back to ten as well.
    for (int i = 0; i < 5; ++i) list.push_back(text("extra"));
    remember_content(list, ContentRecord{}, "new");
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.back().content, "new");
    EXPECT_EQ(list.front().content, std::string(100, static_cast<char>('a' + 21)));
}

struct SimilarityCase {
    const char* name;
    std::deque<ContentRecord> list;
    double expected;
};

class Similarity : public testing::TestWithParam<SimilarityCase> {};

TEST_P(Similarity, Share) { EXPECT_DOUBLE_EQ(message_similarity(GetParam().list), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Similarity,
    testing::Values(
        SimilarityCase{"empty", {}, 0.0},
        SimilarityCase{"one_record", records({text("spam")}), 0.0},
        SimilarityCase{"two_equal", records({text("spam"), text("spam")}), 1.0},
        SimilarityCase{"case_folded", records({text("Spam <@1>"), text("SPAM <@1>"), text("spam <@1>"), text("x")}), 0.75},
        SimilarityCase{"two_of_three", records({text("a"), text("a"), text("b")}), 2.0 / 3.0},
        SimilarityCase{"no_trimming", records({text("spam"), text("spam "), text("spam")}), 2.0 / 3.0},
        SimilarityCase{"replies_skipped", records({text("a"), text("b", true), text("a"), text("b", true)}), 1.0},
        SimilarityCase{"all_replies", records({text("a", true), text("a", true), text("a", true)}), 0.0},
        // Without a Unicode lowering only ASCII letters fold: 0xC3 is not 0xE3 with a capital.
        SimilarityCase{"bytes_outside_ascii_kept", records({text("\xC3\x89"), text("\xE3\x89")}), 0.5}),
    [](const auto& info) { return info.param.name; });

TEST(Similarity, NonAsciiGoesToTheCallersLowering) {
    auto list = records({text("\xD0\x9F\xD0\xA0\xD0\x98"), text("\xD0\xBF\xD1\x80\xD0\xB8"), text("abc")});
    // Without a Unicode lowering the Cyrillic texts differ...
    EXPECT_DOUBLE_EQ(message_similarity(list), 1.0 / 3.0);
    // ...with one they are alike; ASCII texts never reach it.
    int calls = 0;
    Lowering lower = [&](std::string_view s) {
        ++calls;
        return std::string(s == "\xD0\x9F\xD0\xA0\xD0\x98" ? "\xD0\xBF\xD1\x80\xD0\xB8" : s);
    };
    EXPECT_DOUBLE_EQ(message_similarity(list, lower), 2.0 / 3.0);
    EXPECT_EQ(calls, 2);
}

TEST(Similarity, MatchesACountOfLoweredTexts) {
    // A few texts of lengths around the eight-byte steps, alike but for one letter at the
    // start, the middle or the end, some with a letter outside ASCII inside; each is written
    // with random capitals and now and then such a letter at its end, so that repeats,
    // near-repeats and replies meet.
    const std::vector<std::string> bases{"z",
                                         "a@[`{",
                                         "abcdefgh",
                                         "abcdefgz",
                                         "abcdefghi",
                                         "<@1> <@2> topic 7",
                                         "<@1> <@2> topic 8",
                                         "x@1> <@2> topic 8",
                                         "<@1> <@2> topic 8 on go",
                                         "<@1> <@2> tapic 8 on go",
                                         "<@1> caf\xC3\xA9 <@2> now",
                                         "<@1> caf\xC3\x89 <@2> now"};
    Lowering lower = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s.substr(i, 2) == "\xC3\x89") {
                out += "\xC3\xA9";
                ++i;
            } else {
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
            }
        }
        return out;
    };
    std::mt19937 rng(7);
    for (int round = 0; round < 1000; ++round) {
        std::deque<ContentRecord> list;
        const int n = static_cast<int>(rng() % 14);
        for (int i = 0; i < n; ++i) {
            std::string t = bases[rng() % bases.size()];
            for (char& c : t)
                if (rng() % 4 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (rng() % 6 == 0) t += rng() % 2 ? "\xC3\x89" : "\xC3\xA9";
            list.push_back(text(t.c_str(), rng() % 5 == 0));
        }
        std::map<std::string, int> counts;
        int valid = 0, most = 0;
        for (const auto& r : list) {
            if (r.is_reply) continue;
            ++valid;
            most = std::max(most, ++counts[lower(r.content)]);
        }
        const double expected = list.size() < 2 || valid == 0 ? 0.0 : static_cast<double>(most) / valid;
        ASSERT_DOUBLE_EQ(message_similarity(list, lower), expected) << "round " << round;
    }
}

TEST(Similarity, ALoweredTextMatchesAnAsciiOne) {
    // The Kelvin sign lowers to a plain "k": it is then the same text as "K" and "k".
    auto list = records({text("\xE2\x84\xAA"), text("K"), text("k"), text("kk")});
    Lowering lower = [](std::string_view s) { return std::string(s == "\xE2\x84\xAA" ? "k" : s); };
    EXPECT_DOUBLE_EQ(message_similarity(list, lower), 3.0 / 4.0);
    EXPECT_DOUBLE_EQ(message_similarity(list), 2.0 / 4.0);
}

TEST(Windows, StrictAtTheOldEnd) {
    const TimeList times = ages({130, 120, 119.9, 30, 0});
    EXPECT_EQ(count_within(&times, kNow, 120), 3u);
    EXPECT_EQ(count_within(&times, kNow, 30), 1u);
    EXPECT_EQ(count_within(nullptr, kNow, 30), 0u);
}

TEST(Mentions, CountedMentions) {
    // A member's reply carries its target as one mention, which does not count.
    EXPECT_EQ(counted_mentions(kMember, true, 1, 0), 0);
    EXPECT_EQ(counted_mentions(kMember, true, 3, 1), 3);
    EXPECT_EQ(counted_mentions(kMember, true, 0, 2), 2);
    EXPECT_EQ(counted_mentions(kMember, false, 3, 1), 4);
    EXPECT_EQ(counted_mentions(kBot, true, 3, 0), 3);
    EXPECT_EQ(counted_mentions(kBot, true, 1, 0), 1);
    EXPECT_EQ(counted_mentions(kWebhook, true, 1, 0), 1);
}

TEST(Mentions, ReplyShare) {
    EXPECT_EQ(reply_share(2, 4).adjustment, 5);
    EXPECT_EQ(static_cast<int>(reply_share(2, 4).percentage * 100), 50);
    EXPECT_EQ(reply_share(1, 3).adjustment, 3);
    EXPECT_EQ(static_cast<int>(reply_share(1, 3).percentage * 100), 33);
    EXPECT_EQ(reply_share(9, 3).adjustment, 5);  // replies pinging only roles count too
    EXPECT_EQ(reply_share(3, 0).adjustment, 0);
    EXPECT_EQ(reply_share(0, 5).adjustment, 0);
}

TEST(Mentions, Thresholds) {
    EXPECT_EQ(mentions_threshold(kBot, 8), 4);
    EXPECT_EQ(mentions_threshold(kWebhook, 5), 2);
    EXPECT_EQ(mentions_threshold(kBot, 3), 2);
    EXPECT_EQ(mentions_threshold(kBot, 9), 4);
    EXPECT_EQ(mentions_threshold(kMember, 8), 8);
    EXPECT_EQ(confidence_threshold(kMember), 6);
    EXPECT_EQ(confidence_threshold(kWebhook), 3);
    EXPECT_STREQ(kBotWebhook.label(), "Bot");
    EXPECT_STREQ(kBotWebhook.kind(), "webhook");
    EXPECT_STREQ(kMember.label(), "User");
}

struct RaidCase {
    const char* name;
    RaidInput in;
    std::vector<Signal> signals;
    long long confidence;
};

class Raid : public testing::TestWithParam<RaidCase> {};

TEST_P(Raid, Score) {
    const auto s = score_raid(GetParam().in);
    EXPECT_EQ(s.signals, GetParam().signals);
    EXPECT_EQ(s.confidence, GetParam().confidence);
}

// Fields: sender, mention_count, recent_mentions, recent_channels, unique_channels,
// content_records, similarity, mass_mentions, reply_adjustment.
INSTANTIATE_TEST_SUITE_P(
    Cases, Raid,
    testing::Values(
        // A webhook mentioning 4 users where mass_mentions is 8: threshold 4, 2 + bonus 3.
        RaidCase{"webhook_mass_mention", {kWebhook, 4, 1, 1, 1, 1, 0, 8, 0}, {Signal::mass_mention}, 5},
        RaidCase{"member_same_message", {kMember, 4, 1, 1, 1, 1, 0, 8, 0}, {}, 0},
        RaidCase{"bot_bonus_alone", {kBot, 1, 1, 1, 1, 1, 0, 8, 0}, {}, 2},
        RaidCase{"member_cross_channel", {kMember, 1, 3, 3, 3, 3, 0, 8, 0}, {Signal::cross_channel}, 4},
        RaidCase{"cross_channel_needs_recent", {kMember, 1, 3, 2, 5, 3, 0, 8, 0}, {}, 0},
        RaidCase{"member_cross_and_many", {kMember, 1, 8, 8, 3, 3, 0, 8, 0},
                 {Signal::cross_channel, Signal::many_mentions}, 7},
        RaidCase{"similar_needs_three_records", {kMember, 1, 1, 1, 1, 2, 1.0, 8, 0}, {}, 0},
        RaidCase{"similar_exactly_point_eight", {kMember, 1, 1, 1, 1, 5, 0.8, 8, 0}, {}, 0},
        RaidCase{"similar", {kMember, 1, 1, 1, 1, 3, 1.0, 8, 0}, {Signal::similar}, 3},
        RaidCase{"all_four", {kMember, 9, 9, 9, 4, 10, 1.0, 8, 0},
                 {Signal::cross_channel, Signal::many_mentions, Signal::mass_mention, Signal::similar}, 12},
        RaidCase{"replies_reduce", {kMember, 1, 8, 8, 3, 3, 0, 8, 5},
                 {Signal::cross_channel, Signal::many_mentions}, 2},
        RaidCase{"never_below_zero", {kMember, 1, 1, 1, 1, 3, 1.0, 8, 5}, {Signal::similar}, 0},
        RaidCase{"automated_ignore_replies", {kBot, 2, 1, 1, 1, 1, 0, 5, 5}, {Signal::mass_mention}, 4}),
    [](const auto& info) { return info.param.name; });

TEST(Suspicion, Score) {
    EXPECT_EQ(suspicion_score(nullptr, kNow), 0);
    UserActions u;
    EXPECT_EQ(suspicion_score(&u, kNow), 0);
    u.list("channel_create") = ages({10});
    EXPECT_EQ(suspicion_score(&u, kNow), 0);  // one creation adds nothing
    u.list("channel_create") = ages({10, 20, 30});
    EXPECT_EQ(suspicion_score(&u, kNow), 3);  // two or more add 3 once
    u.list("channel_delete") = ages({1, 2, 3});
    EXPECT_EQ(suspicion_score(&u, kNow), 8);  // deletions add 5 once
    u.list("everyone_pings") = ages({300, 299.9, 5});
    EXPECT_EQ(suspicion_score(&u, kNow), 14);  // 3 for each recent ping; 300 s old is out
    u.list("role_delete") = ages({1});
    u.list("webhook_create") = ages({1});
    u.list("mentions") = ages({1, 1, 1});  // not scored
    EXPECT_EQ(suspicion_score(&u, kNow), 23);
    UserActions webhook_and_ping;
    webhook_and_ping.list("webhook_create") = ages({1});
    webhook_and_ping.list("everyone_pings") = ages({1});
    EXPECT_EQ(suspicion_score(&webhook_and_ping, kNow), 7);
}
