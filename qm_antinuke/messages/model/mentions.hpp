#pragma once
// The Python-free arithmetic of mention monitoring: the remembered message texts and their
// similarity, the time windows over the action store's message keys, the raid confidence of
// one message, and the suspicion score of the punishment path.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/detection/model/action_store.hpp"
#include "qm_antinuke/messages/model/content_record.hpp"

namespace qm::model {

// ---- content records ------------------------------------------------------------------------

inline constexpr std::size_t kContentRecordsKept = 10;
inline constexpr std::size_t kContentChars = 100;

// The first `n` code points of UTF-8 text (a cut never splits a character).
std::string first_code_points(std::string_view utf8, std::size_t n);
// Appends a record and drops the oldest ones beyond the last ten.
void remember_content(std::deque<ContentRecord>& records, ContentRecord record);
// The same for a record whose text is the first kContentChars characters of `text`. The
// oldest record, when it is to go, gives the new one its storage: a steady stream of
// messages allocates nothing for their texts.
void remember_content(std::deque<ContentRecord>& records, ContentRecord record, std::string_view text);

// How the similarity test lower-cases text: ASCII is done here; other text is handed to
// `other` when given (the caller's full Unicode lower-casing), else left as it is.
using Lowering = std::function<std::string(std::string_view)>;
bool is_ascii(std::string_view text);

// The share of an author's non-reply records taken by its most frequent text (compared after
// lower-casing), from 0.0 to 1.0; 0.0 with fewer than two records or no non-reply record.
double message_similarity(const std::deque<ContentRecord>& records, const Lowering& other = nullptr);

// ---- windows ----------------------------------------------------------------------------------

// count_within (action_store.hpp) counts the times of a key's list inside these windows.
inline constexpr double kEveryoneWindow = 120.0;
inline constexpr double kMemberMentionWindow = 120.0;
inline constexpr double kAutomatedMentionWindow = 30.0;
inline constexpr double kSuspicionWindow = 300.0;

// ---- raid confidence ---------------------------------------------------------------------------

struct Sender {
    bool is_bot = false;
    bool is_webhook = false;
    bool automated() const { return is_bot || is_webhook; }
    // "Bot" before "Webhook" in log lines; "webhook" before "bot" in reasons.
    const char* label() const { return is_bot ? "Bot" : is_webhook ? "Webhook" : "User"; }
    const char* kind() const { return is_webhook ? "webhook" : is_bot ? "bot" : "user"; }
};

// The mentions a message counts. A member's reply carries its replied-to author as one user
// mention, which is not counted; automated replies count every mention.
long long counted_mentions(const Sender& sender, bool is_reply, std::size_t user_mentions, std::size_t role_mentions);

// The reply share's reduction of a member's confidence, and the share itself.
struct ReplyShare {
    double percentage = 0;  // replies / mention messages, may exceed 1
    long long adjustment = 0;
};
ReplyShare reply_share(std::size_t recent_replies, std::size_t recent_mentions);

enum class Signal { cross_channel, many_mentions, mass_mention, similar };

struct RaidInput {
    Sender sender;
    long long mention_count = 0;
    std::size_t recent_mentions = 0;
    std::size_t recent_channels = 0;
    std::size_t unique_channels = 0;
    std::size_t content_records = 0;
    double similarity = 0;
    long long mass_mentions = 5;    // the guild's "mass_mentions" limit
    long long reply_adjustment = 0;  // members only
};

struct RaidScore {
    long long mentions_threshold = 0;
    long long channels_threshold = 0;
    std::vector<Signal> signals;  // in the order they are tested
    long long confidence = 0;
    bool is_raid() const { return !signals.empty(); }
};

long long mentions_threshold(const Sender& sender, long long mass_mentions);
RaidScore score_raid(const RaidInput& in);
// The confidence from which a raid goes to punishment, and the lower edge of a member's
// monitoring band.
long long confidence_threshold(const Sender& sender);
inline constexpr long long kMonitoringConfidence = 3;

// ---- punishment path ------------------------------------------------------------------------

// The sender's recent destructive actions, scored: a channel or role deletion 5, two or more
// channel creations 3, a webhook creation 4, and 3 for every @everyone/@here ping.
long long suspicion_score(const UserActions* actions, double now);
inline constexpr long long kSuspicionLimit = 8;

}  // namespace qm::model
