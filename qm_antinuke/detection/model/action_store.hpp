#pragma once
// The per-guild, per-user action store: for each action-type key the times (epoch seconds)
// at which the user did it, plus the message monitor's own per-user values.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_antinuke/core/model/id_map.hpp"
#include "qm_antinuke/messages/model/content_record.hpp"

namespace qm::model {

struct BotStatus {
    bool is_bot = false;
    bool is_webhook = false;
};

// One key's times in the order they were stamped. Stamps come from the wall clock, so a
// list is normally ascending and window counts can cut it at a point; a clock set back (or a
// list written from Python) can break that order, and such a list is counted by a plain scan
// until pruning finds it ascending again. NaN is never ascending.
//
// In an ascending list the times inside a window are a tail, and the window's start only
// moves forward as the clock does: the list keeps where the last count found that start and
// the next count walks on from there, so a long history costs a count nothing more than a
// short one. A count whose window starts earlier (a wider window over the same list) searches
// back from the kept place, never further than it must.
class TimeList {
public:
    TimeList() = default;
    TimeList(std::vector<double> times) : times_(std::move(times)), ascending_(check(times_)) {}  // NOLINT
    TimeList& operator=(std::vector<double> times) {
        times_ = std::move(times);
        ascending_ = check(times_);
        start_ = 0;
        return *this;
    }

    void push_back(double t) {
        if (std::isnan(t) || (!times_.empty() && t < times_.back())) ascending_ = false;
        times_.push_back(t);
    }

    const std::vector<double>& values() const { return times_; }
    bool ascending() const { return ascending_; }
    std::size_t size() const { return times_.size(); }
    bool empty() const { return times_.empty(); }
    std::vector<double>::const_iterator begin() const { return times_.begin(); }
    std::vector<double>::const_iterator end() const { return times_.end(); }

    // In an ascending list: the index of the first time for which inside(t) holds, where
    // inside is false up to some time and true from there on.
    template <class Inside>
    std::size_t first_inside(Inside inside) const;

    // Keeps only the times for which keep(t) holds, in their order.
    template <class Keep>
    void keep_if(Keep keep) {
        std::erase_if(times_, [&](double t) { return !keep(t); });
        ascending_ = check(times_);
        start_ = 0;
    }
    // Drops the first n times.
    void drop_front(std::size_t n) {
        n = std::min(n, times_.size());
        times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(n));
        start_ -= std::min(n, start_);
        if (!ascending_) ascending_ = check(times_);
    }

    friend bool operator==(const TimeList& a, const TimeList& b) { return a.times_ == b.times_; }
    friend bool operator==(const TimeList& a, const std::vector<double>& b) { return a.times_ == b; }

private:
    static bool check(const std::vector<double>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (std::isnan(v[i]) || (i > 0 && v[i] < v[i - 1])) return false;
        }
        return true;
    }
    std::vector<double> times_;
    bool ascending_ = true;
    // Where the last count found its window's start: only a place to search from, checked
    // before it is trusted, so a stale one costs time and never a wrong count. Counting
    // writes it, which is safe as only the event loop's thread touches the store.
    mutable std::size_t start_ = 0;
};

template <class Inside>
std::size_t TimeList::first_inside(Inside inside) const {
    const auto outside = [&](double t) { return !inside(t); };
    const std::size_t n = times_.size();
    const std::size_t kept = std::min(start_, n);
    // Narrows [lo, hi] around the start, stepping from the kept place in doubling strides:
    // every time before lo is outside, and the time at hi is inside (or hi is the end).
    std::size_t lo = 0, hi = kept;
    if (kept == 0 || outside(times_[kept - 1])) {
        lo = kept;
        for (std::size_t stride = 1; hi < n && outside(times_[hi]); stride *= 2) {
            lo = hi + 1;
            hi = lo + stride - 1;
        }
        hi = std::min(hi, n);
    } else {
        hi = kept - 1;
        for (std::size_t stride = 1; hi >= stride; stride *= 2) {
            if (outside(times_[hi - stride])) {
                lo = hi - stride + 1;
                break;
            }
            hi -= stride;
        }
    }
    const auto first = times_.begin();
    start_ = static_cast<std::size_t>(
        std::partition_point(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(hi), outside) -
        first);
    return start_;
}

// The message monitor's channel-id set or its "bot_status": an item of an entry that holds no
// times. Read like an optional; made and removed through its entry, which keeps it among the
// entry's keys where it was made.
template <class T>
class EntryPart {
public:
    using value_type = T;
    explicit operator bool() const noexcept { return value_.has_value(); }
    bool has_value() const noexcept { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    friend struct UserActions;
    std::optional<T> value_;
    std::size_t after_ = 0;  // how many of the entry's lists were made before it (and are still there)
    unsigned made_ = 0;      // orders the two parts where no list lies between them
};

struct UserActions {
    // Time lists in the order their keys were first used; every list counts toward the
    // combined total, whatever wrote it.
    std::vector<std::pair<std::string, TimeList>> lists;
    EntryPart<std::set<std::int64_t>> channel_ids;  // the message monitor's, holds no times
    EntryPart<BotStatus> bot_status;                // written once by the message monitor

    TimeList* find(std::string_view key);
    const TimeList* find(std::string_view key) const;
    TimeList& list(std::string_view key);  // creates an empty list when missing
    // The part, made empty after every key made so far when missing.
    template <class T>
    T& make(EntryPart<T>& part) {
        if (!part) {
            part.value_.emplace();
            part.after_ = lists.size();
            part.made_ = ++parts_made_;
        }
        return *part.value_;
    }
    // Removes the item of that key; the others keep their order. False when there is none.
    bool erase(std::string_view key);
    // Removes the time lists for which drop(key, times) holds; the others keep their order.
    template <class Drop>
    void erase_lists_if(Drop drop);
    bool empty() const { return lists.empty() && !channel_ids && !bot_status; }

    // Calls f(key, item) for every item in the order its key was made, as a dict iterates: the
    // time lists with the set and the status where they were made. Lookups go by the lists
    // alone, so the order costs only here.
    template <class F>
    void for_each_item(F&& f) {
        each(*this, f);
    }
    template <class F>
    void for_each_item(F&& f) const {
        each(*this, f);
    }

private:
    template <class Self, class F>
    static void each(Self& e, F& f);
    void list_removed(std::size_t index) {
        for (std::size_t* after : {&channel_ids.after_, &bot_status.after_})
            if (*after > index) --*after;
    }
    unsigned parts_made_ = 0;
};

using ActionStore = IdMap<IdMap<UserActions>>;

namespace detail {
// Keys are short and mostly differ in length or first letter: those are told apart without
// comparing the rest (the message monitor looks its four keys up on every mention).
inline bool same_key(const std::string& k, std::string_view key) {
    return k.size() == key.size() && (key.empty() || k.front() == key.front()) && std::string_view(k) == key;
}
}  // namespace detail

inline TimeList* UserActions::find(std::string_view key) {
    for (auto& [k, v] : lists)
        if (detail::same_key(k, key)) return &v;
    return nullptr;
}
inline const TimeList* UserActions::find(std::string_view key) const {
    for (const auto& [k, v] : lists)
        if (detail::same_key(k, key)) return &v;
    return nullptr;
}
inline TimeList& UserActions::list(std::string_view key) {
    if (auto* v = find(key)) return *v;
    lists.emplace_back(std::string(key), TimeList{});
    return lists.back().second;
}
inline bool UserActions::erase(std::string_view key) {
    if (key == "channel_ids" && channel_ids) {
        channel_ids.value_.reset();
        return true;
    }
    if (key == "bot_status" && bot_status) {
        bot_status.value_.reset();
        return true;
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (!detail::same_key(lists[i].first, key)) continue;
        lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(i));
        list_removed(i);
        return true;
    }
    return false;
}
template <class Drop>
void UserActions::erase_lists_if(Drop drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (drop(lists[i].first, lists[i].second)) {
            list_removed(kept);  // every list before it that stays is among the first `kept`
            continue;
        }
        if (kept != i) lists[kept] = std::move(lists[i]);
        ++kept;
    }
    lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(kept), lists.end());
}
template <class Self, class F>
void UserActions::each(Self& e, F& f) {
    // The parts present, in their order, then each given just before the first list made
    // after it.
    const auto place = [&](int part) {
        return part == 0 ? std::pair(e.channel_ids.after_, e.channel_ids.made_) : std::pair(e.bot_status.after_, e.bot_status.made_);
    };
    int parts[2] = {0, 0};
    std::size_t n = 0;
    if (e.channel_ids) parts[n++] = 0;
    if (e.bot_status) parts[n++] = 1;
    if (n == 2 && place(1) < place(0)) std::swap(parts[0], parts[1]);
    const auto give = [&](int part) {
        if (part == 0)
            f(std::string_view("channel_ids"), *e.channel_ids);
        else
            f(std::string_view("bot_status"), *e.bot_status);
    };
    std::size_t next = 0;
    for (std::size_t i = 0; i < e.lists.size(); ++i) {
        while (next < n && place(parts[next]).first <= i) give(parts[next++]);
        f(std::string_view(e.lists[i].first), e.lists[i].second);
    }
    while (next < n) give(parts[next++]);
}

// ---- counting ------------------------------------------------------------------------------

// How far back an action counts toward a threshold, and how long any history is kept.
inline constexpr double kActionWindow = 3600.0;
inline constexpr double kHistoryHorizon = 86400.0;
// The combined limit of a guild whose thresholds lack "multiple_actions".
inline constexpr long long kDefaultCombinedLimit = 8;

// Times strictly after `cutoff`: a time exactly at the window's old end no longer counts.
long long count_after(const TimeList& times, double cutoff);
// Times t with now - t < window (the message monitor's form of the window, which rounds
// differently from t > now - window); a time exactly `window` old no longer counts.
std::size_t count_within(const TimeList* times, double now, double window);
// Every list of the entry counted together (the message monitor's lists included).
long long total_after(const UserActions& user, double cutoff);
// The keys with at least one time after `cutoff`, in the entry's order, with their counts.
std::vector<std::pair<std::string, long long>> counts_after(const UserActions& user, double cutoff);

enum class Crossed { none, per_type, combined };

struct ThresholdVerdict {
    Crossed crossed = Crossed::none;
    long long count = 0;  // the per-type count, or the combined total when that tripped
};

// The threshold test for a user's newest action of `key` at `now` (already stamped into the
// entry). `type_limit` is absent when the guild sets no limit for the key. The per-type
// limit is tested first; the combined total is only summed when it does not trip.
ThresholdVerdict test_thresholds(const UserActions& user, std::string_view key, double now,
                                 std::optional<long long> type_limit, long long combined_limit);

// ---- pruning -------------------------------------------------------------------------------

// Drops every time of the entry at or before `cutoff` and every key left empty; answers
// whether the entry is now to go (nothing but the message monitor's "channel_ids" and
// "bot_status" left, which hold no times).
bool prune_entry(UserActions& entry, double cutoff);
// Drops the records at or before `cutoff`; answers whether none is left.
bool prune_records(std::deque<ContentRecord>& records, double cutoff);

// A whole pass in one piece: every time at or before `cutoff`, then every key, user and
// guild left with nothing that counts. The cog's task runs the same steps in slices.
void prune_actions(ActionStore& store, double cutoff);
// Drops message content records at or before `cutoff`, then emptied authors and guilds.
void prune_contents(ContentRecords& records, double cutoff);

}  // namespace qm::model
