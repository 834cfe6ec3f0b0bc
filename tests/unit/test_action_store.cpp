// The action store's threshold test and the pruning of both in-memory histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qm_antinuke/detection/model/action_store.hpp"

using namespace qm::model;

namespace {

constexpr double kNow = 1'700'000'000.0;

UserActions entry(std::initializer_list<std::pair<const char*, std::vector<double>>> lists) {
    UserActions u;
    for (const auto& [key, times] : lists) u.list(key) = times;
    return u;
}

std::vector<double> ages(std::initializer_list<double> seconds_ago) {
    std::vector<double> out;
    for (double s : seconds_ago) out.push_back(kNow - s);
    return out;
}

}  // namespace

struct ThresholdCase {
    const char* name;
    UserActions user;  // the newest "channel_delete" at kNow is already stamped
    std::optional<long long> type_limit;
    long long combined_limit;
    Crossed crossed;
    long long count;
};

class Thresholds : public testing::TestWithParam<ThresholdCase> {};

TEST_P(Thresholds, Verdict) {
    const auto& c = GetParam();
    const auto v = test_thresholds(c.user, "channel_delete", kNow, c.type_limit, c.combined_limit);
    EXPECT_EQ(v.crossed, c.crossed);
    if (c.crossed != Crossed::none) {
        EXPECT_EQ(v.count, c.count);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ActionStore, Thresholds,
    testing::Values(
        ThresholdCase{"PerTypeReached", entry({{"channel_delete", ages({10, 5, 0})}}), 3, 8, Crossed::per_type, 3},
        ThresholdCase{"PerTypeBelow", entry({{"channel_delete", ages({5, 0})}}), 3, 8, Crossed::none, 0},
        ThresholdCase{"KeepsAnsweringPastTheLimit", entry({{"channel_delete", ages({9, 8, 7, 0})}}), 3, 8,
                      Crossed::per_type, 4},
        // A time exactly one window old no longer counts; one just inside does.
        ThresholdCase{"WindowEdgeExcluded", entry({{"channel_delete", ages({3600, 1, 0})}}), 3, 8, Crossed::none, 0},
        ThresholdCase{"WindowEdgeInside", entry({{"channel_delete", ages({3599.5, 1, 0})}}), 3, 8, Crossed::per_type, 3},
        ThresholdCase{"LimitOfOne", entry({{"channel_delete", ages({0})}}), 1, 8, Crossed::per_type, 1},
        // Message lists count toward the combined total: 3 deletions + 3 mentions = 6.
        ThresholdCase{"CombinedWithMessageLists",
                      entry({{"channel_delete", ages({20, 10, 0})}, {"mentions", ages({30, 20, 10})}}), 4, 5,
                      Crossed::combined, 6},
        ThresholdCase{"PerTypeWinsOverCombined",
                      entry({{"channel_delete", ages({20, 10, 0})}, {"mentions", ages({30, 20, 10})}}), 3, 5,
                      Crossed::per_type, 3},
        ThresholdCase{"NoTypeLimitOnlyCombined",
                      entry({{"channel_delete", ages({0})}, {"ban", ages({1, 2, 3, 4, 5, 6, 7})}}), std::nullopt, 8,
                      Crossed::combined, 8},
        ThresholdCase{"OldTimesLeftOutOfTotal",
                      entry({{"channel_delete", ages({0})}, {"ban", ages({4000, 5000, 6000, 7000, 1, 2, 3})}}),
                      std::nullopt, 5, Crossed::none, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActionStore, SetAndStatusChangeNoCount) {
    UserActions u = entry({{"channel_delete", ages({0})}});
    u.make(u.channel_ids) = std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    u.make(u.bot_status) = BotStatus{true, true};
    EXPECT_EQ(total_after(u, kNow - kActionWindow), 1);
    EXPECT_EQ(test_thresholds(u, "channel_delete", kNow, std::nullopt, 2).crossed, Crossed::none);
}

TEST(ActionStore, CountsAfterKeepsEntryOrderAndDropsIdleKeys) {
    const UserActions u = entry({{"channel_delete", ages({1})}, {"ban", ages({5000})}, {"everyone_pings", ages({2, 1})}});
    const auto counts = counts_after(u, kNow - kActionWindow);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], (std::pair<std::string, long long>{"channel_delete", 1}));
    EXPECT_EQ(counts[1], (std::pair<std::string, long long>{"everyone_pings", 2}));
}

// ---- key order ----------------------------------------------------------------------------

// An entry built step by step ("list:k" stamps k now, "old:k" a day and more ago, "ids" and
// "status" make the message monitor's set and status, "del:k" removes k, "prune" prunes) lists
// its keys in the order they were made, as a dict would.
struct KeyOrderCase {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> keys;
};

class KeyOrder : public testing::TestWithParam<KeyOrderCase> {};

TEST_P(KeyOrder, AsMade) {
    UserActions u;
    for (const std::string& step : GetParam().steps) {
        const std::string arg = step.substr(step.find(':') + 1);
        if (step.starts_with("list:")) u.list(arg).push_back(kNow);
        else if (step.starts_with("old:")) u.list(arg).push_back(kNow - 2 * kHistoryHorizon);
        else if (step == "ids") u.make(u.channel_ids).insert(1);
        else if (step == "status") u.make(u.bot_status);
        else if (step.starts_with("del:")) EXPECT_TRUE(u.erase(arg)) << step;
        else if (step == "prune") prune_entry(u, kNow - kHistoryHorizon);
    }
    std::vector<std::string> keys;
    std::as_const(u).for_each_item([&](std::string_view key, const auto&) { keys.emplace_back(key); });
    EXPECT_EQ(keys, GetParam().keys);
}

INSTANTIATE_TEST_SUITE_P(
    ActionStore, KeyOrder,
    testing::Values(
        KeyOrderCase{"MessageMonitorThenAction",
                     {"list:mentions", "list:everyone_pings", "list:channels_pinged", "list:reply_mentions", "status",
                      "list:ban", "ids"},
                     {"mentions", "everyone_pings", "channels_pinged", "reply_mentions", "bot_status", "ban",
                      "channel_ids"}},
        KeyOrderCase{"ActionThenMessageMonitor",
                     {"list:ban", "list:mentions", "status", "ids", "list:kick"},
                     {"ban", "mentions", "bot_status", "channel_ids", "kick"}},
        KeyOrderCase{"PartsWithNoListBetween", {"status", "ids", "list:ban"}, {"bot_status", "channel_ids", "ban"}},
        KeyOrderCase{"ListRemovedBeforeTheParts",
                     {"list:a", "list:b", "status", "list:c", "ids", "del:a", "del:c"},
                     {"b", "bot_status", "channel_ids"}},
        KeyOrderCase{"PartRemovedAndMadeAgainGoesLast",
                     {"ids", "list:a", "status", "del:channel_ids", "list:b", "ids"},
                     {"a", "bot_status", "b", "channel_ids"}},
        KeyOrderCase{"PruningKeepsTheOthersOrder",
                     {"old:a", "list:b", "ids", "old:c", "status", "list:d", "prune"},
                     {"b", "channel_ids", "bot_status", "d"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pruning ----------------------------------------------------------------------------

TEST(Pruning, KeepsExactlyTheLastDay) {
    const double cutoff = kNow - kHistoryHorizon;
    ActionStore store;
    // Guild 1: user 10 keeps the fresh half of one list and loses a stale list; user 11 only
    // has the message monitor's set and status left and goes; user 12 keeps an empty set
    // beside a fresh list.
    auto& g1 = store[1];
    g1[10] = entry({{"channel_delete", ages({86400, 86399.5, 10})}, {"ban", ages({90000})}});
    g1[11] = entry({{"mentions", ages({86400})}});
    g1[11].make(g1[11].channel_ids) = std::set<std::int64_t>{5};
    g1[11].make(g1[11].bot_status) = BotStatus{};
    g1[12] = entry({{"kick", ages({1})}});
    g1[12].make(g1[12].channel_ids);
    // Guild 2 holds only stale times and goes whole.
    store[2][20] = entry({{"role_create", ages({100000})}});

    prune_actions(store, cutoff);

    ASSERT_EQ(store.size(), 1u);
    const auto& users = store.at(1);
    ASSERT_EQ(users.size(), 2u);
    const UserActions& u10 = users.at(10);
    ASSERT_EQ(u10.lists.size(), 1u);
    EXPECT_EQ(u10.lists[0].first, "channel_delete");
    EXPECT_EQ(u10.lists[0].second, ages({86399.5, 10}));
    EXPECT_FALSE(users.contains(11));
    const UserActions& u12 = users.at(12);
    ASSERT_TRUE(u12.channel_ids.has_value());
    EXPECT_TRUE(u12.channel_ids->empty());
}

TEST(Pruning, MessageRecords) {
    ContentRecords records;
    auto rec = [](double age) {
        ContentRecord r;
        r.content = "x";
        r.timestamp = kNow - age;
        return r;
    };
    records[1][10] = {rec(86400), rec(86399.5), rec(5)};
    records[1][11] = {rec(90000)};
    records[2][20] = {rec(86400)};

    prune_contents(records, kNow - kHistoryHorizon);

    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records.at(1).size(), 1u);
    const auto& kept = records.at(1).at(10);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_DOUBLE_EQ(kept[0].timestamp, kNow - 86399.5);
    EXPECT_DOUBLE_EQ(kept[1].timestamp, kNow - 5);
}

TEST(Pruning, EmptyHistoriesStayEmpty) {
    ActionStore store;
    ContentRecords records;
    prune_actions(store, kNow);
    prune_contents(records, kNow);
    EXPECT_TRUE(store.empty());
    EXPECT_TRUE(records.empty());
}

// ---- window counts against a plain scan ---------------------------------------------------

namespace {

long long scan_after(const std::vector<double>& v, double cutoff) {
    return std::count_if(v.begin(), v.end(), [&](double t) { return t > cutoff; });
}
std::size_t scan_within(const std::vector<double>& v, double now, double window) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](double t) { return now - t < window; }));
}

// Stamps as a wall clock gives them: microsecond steps with repeats, and, when `steps` is
// set, the clock set back (or forward) now and then.
TimeList stamped(std::mt19937_64& rng, std::size_t n, bool steps) {
    TimeList list;
    double t = kNow - 7200;
    std::uniform_real_distribution<double> gap(0.0, 3.0);
    std::uniform_int_distribution<int> pick(0, 99);
    for (std::size_t i = 0; i < n; ++i) {
        const int p = pick(rng);
        if (p < 10) {
            // the same microsecond again
        } else if (steps && p < 13) {
            t -= gap(rng) * 400;  // NTP stepped the clock back
        } else if (steps && p < 15) {
            t += gap(rng) * 400;
        } else {
            t += std::round(gap(rng) * 1e6) / 1e6;
        }
        list.push_back(t);
    }
    return list;
}

}  // namespace

TEST(WindowCounts, MatchAPlainScan) {
    std::mt19937_64 rng(20261214);
    for (const bool steps : {false, true}) {
        for (int round = 0; round < 200; ++round) {
            const TimeList list = stamped(rng, static_cast<std::size_t>(round * 7 % 400), steps);
            const double last = list.empty() ? kNow : list.values().back();
            std::uniform_real_distribution<double> probe(last - 8000, last + 100);
            std::vector<double> cutoffs{last, last - 3600, last - 120, last - 30};
            for (const double t : list) cutoffs.push_back(t);  // exactly on a stamp
            for (int i = 0; i < 20; ++i) cutoffs.push_back(probe(rng));
            for (const double c : cutoffs) {
                ASSERT_EQ(count_after(list, c), scan_after(list.values(), c)) << "cutoff " << c;
                for (const double window : {30.0, 120.0, 300.0, 3600.0})
                    ASSERT_EQ(count_within(&list, c, window), scan_within(list.values(), c, window))
                        << "now " << c << " window " << window;
            }
        }
    }
}

// A list counted again and again while it grows, is pruned and is rewritten, as the monitors
// and the pruning pass use it: the place the last count found must never lead a count astray.
TEST(WindowCounts, StayRightAsTheListChanges) {
    std::mt19937_64 rng(20261215);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_real_distribution<double> gap(0.0, 2.0);
    for (int run = 0; run < 20; ++run) {
        TimeList list;
        double now = kNow;
        for (int step = 0; step < 2000; ++step) {
            const int p = pick(rng);
            if (p < 60) {
                now += gap(rng);
                list.push_back(now);
            } else if (p < 63) {
                list.drop_front(static_cast<std::size_t>(pick(rng)));
            } else if (p < 64) {
                list.keep_if([&](double t) { return t > now - 300; });
            } else if (p < 65) {
                std::vector<double> copy = list.values();
                copy.resize(copy.size() / 2);
                list = std::move(copy);
            }
            const double window = std::array{30.0, 120.0, 3600.0}[static_cast<std::size_t>(pick(rng) % 3)];
            ASSERT_EQ(count_within(&list, now, window), scan_within(list.values(), now, window))
                << "run " << run << " step " << step;
            ASSERT_EQ(count_after(list, now - window), scan_after(list.values(), now - window))
                << "run " << run << " step " << step;
        }
    }
}

TEST(WindowCounts, OrderIsTrackedAsTimesArrive) {
    TimeList list = ages({30, 20, 20, 10});
    EXPECT_TRUE(list.ascending());
    list.push_back(kNow - 40);  // the clock went back
    EXPECT_FALSE(list.ascending());
    EXPECT_EQ(count_within(&list, kNow, 35), 4u);
    EXPECT_EQ(count_after(list, kNow - 25), 3);

    TimeList with_nan = ages({3, 2});
    with_nan.push_back(std::nan(""));
    with_nan.push_back(kNow);
    EXPECT_FALSE(with_nan.ascending());
    EXPECT_EQ(count_after(with_nan, kNow - 10), 3);  // NaN compares false, as in Python

    EXPECT_FALSE(TimeList(ages({1, 2})).ascending());  // a list written descending
    EXPECT_TRUE(TimeList(ages({2, 1})).ascending());
}

TEST(Pruning, UnsortedListsKeepTheirOrder) {
    // A list the clock made unsorted is filtered, not cut at a point, and keeps its order.
    ActionStore store;
    store[1][10] = entry({{"ban", ages({5, 90000, 1, 86401, 3})}});
    prune_actions(store, kNow - kHistoryHorizon);
    EXPECT_EQ(store.at(1).at(10).lists[0].second, ages({5, 1, 3}));
    EXPECT_FALSE(store.at(1).at(10).lists[0].second.ascending());
    // Once only ascending times are left the list is cut by search again.
    store[2][20] = entry({{"ban", ages({90000, 95000, 10, 5})}});
    prune_actions(store, kNow - kHistoryHorizon);
    EXPECT_TRUE(store.at(2).at(20).lists[0].second.ascending());
    EXPECT_EQ(store.at(2).at(20).lists[0].second, ages({10, 5}));
}
