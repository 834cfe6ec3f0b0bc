#include "qm_antinuke/messages/model/mentions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qm::model {

namespace {

// The length in bytes of the first `n` code points of UTF-8 text.
std::size_t code_points_prefix(std::string_view utf8, std::size_t n) {
    // A text of at most n bytes has at most n characters.
    if (utf8.size() <= n) return utf8.size();
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // A continuation byte belongs to the character before it.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (chars == n) return i;
        ++chars;
    }
    return utf8.size();
}

}  // namespace

std::string first_code_points(std::string_view utf8, std::size_t n) {
    return std::string(utf8.substr(0, code_points_prefix(utf8, n)));
}

void remember_content(std::deque<ContentRecord>& records, ContentRecord record) {
    records.push_back(std::move(record));
    while (records.size() > kContentRecordsKept) records.pop_front();
}

void remember_content(std::deque<ContentRecord>& records, ContentRecord record, std::string_view text) {
    if (records.size() >= kContentRecordsKept) {
        record.content = std::move(records.front().content);
        records.pop_front();
    }
    record.content.assign(text.substr(0, code_points_prefix(text, kContentChars)));
    remember_content(records, std::move(record));
}

namespace {

constexpr std::uint64_t kTop = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;

// Eight bytes of text as one word.
std::uint64_t load_word(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
}

// The last eight bytes of the text as one word; a shorter text zero-padded.
std::uint64_t last_word(std::string_view text) {
    if (text.size() >= 8) return load_word(text.data() + text.size() - 8);
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < text.size(); ++i) w |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    return w;
}

// The word with its ASCII capitals lower-cased. In each byte of the low seven bits, adding
// 0x3F sets the top bit from 'A' on and adding 0x25 from past 'Z' on, and neither carries
// into the next byte; a byte outside ASCII is left as it is.
std::uint64_t ascii_lower_word(std::uint64_t w) {
    const std::uint64_t low = w & ~kTop;
    const std::uint64_t capital = (low + kOnes * 0x3F) & ~(low + kOnes * 0x25) & ~w & kTop;
    return w | (capital >> 2);
}

}  // namespace

bool is_ascii(std::string_view text) {
    // Eight bytes at a time; the last word covers whatever the whole words leave.
    std::uint64_t seen = last_word(text);
    for (std::size_t at = 0; at + 8 <= text.size(); at += 8) seen |= load_word(text.data() + at);
    return (seen & kTop) == 0;
}

namespace {

// A record's text as the similarity test compares it: lower-cased in ASCII as it is read,
// or as the caller lowered it. Texts are ordered by length, then by their last eight bytes,
// and only then by their whole words, so that texts which differ are mostly told apart
// without reading them whole, and none is copied.
struct Lowered {
    std::string_view text;
    bool fold_ascii = true;
    std::uint64_t tail = 0;

    Lowered() = default;
    Lowered(std::string_view t, bool fold) : text(t), fold_ascii(fold), tail(lowered(last_word(t))) {}

    std::uint64_t lowered(std::uint64_t w) const { return fold_ascii ? ascii_lower_word(w) : w; }
    // Below, at or above zero as this text sorts before, with or after the other.
    int compare(const Lowered& o) const {
        if (text.size() != o.text.size()) return text.size() < o.text.size() ? -1 : 1;
        if (tail != o.tail) return tail < o.tail ? -1 : 1;
        // The same bytes lowered the same way: the same text (the usual case from here).
        if (fold_ascii == o.fold_ascii && text == o.text) return 0;
        // The whole words; the tail covered the rest.
        for (std::size_t at = 0; at + 8 <= text.size(); at += 8) {
            const std::uint64_t a = lowered(load_word(text.data() + at)), b = o.lowered(load_word(o.text.data() + at));
            if (a != b) return a < b ? -1 : 1;
        }
        return 0;
    }
    bool operator<(const Lowered& o) const { return compare(o) < 0; }
    bool operator==(const Lowered& o) const { return compare(o) == 0; }
};

}  // namespace

double message_similarity(const std::deque<ContentRecord>& records, const Lowering& other) {
    if (records.size() < 2) return 0.0;
    // Runs on every mention message. Sorted, alike texts are neighbours; only a text outside
    // ASCII that the caller lowers is copied.
    std::vector<std::string> copies;  // reserved once, so views into it stay put
    std::array<Lowered, kContentRecordsKept> kept;  // the usual number of records, on the stack
    std::vector<Lowered> more;
    if (records.size() > kept.size()) more.resize(records.size());
    Lowered* const texts = more.empty() ? kept.data() : more.data();
    std::size_t n = 0;
    for (const ContentRecord& r : records) {
        if (r.is_reply) continue;
        if (other && !is_ascii(r.content)) {
            if (copies.empty()) copies.reserve(records.size());
            copies.push_back(other(r.content));
            texts[n++] = Lowered(copies.back(), false);
        } else {
            texts[n++] = Lowered(r.content, true);
        }
    }
    if (n == 0) return 0.0;
    std::sort(texts, texts + n);
    std::size_t most = 0;
    for (std::size_t i = 0, run = 0; i < n; ++i) {
        run = i > 0 && texts[i] == texts[i - 1] ? run + 1 : 1;
        most = std::max(most, run);
    }
    return static_cast<double>(most) / static_cast<double>(n);
}

long long counted_mentions(const Sender& sender, bool is_reply, std::size_t user_mentions, std::size_t role_mentions) {
    long long users = static_cast<long long>(user_mentions);
    if (is_reply && !sender.automated()) users = user_mentions >= 2 ? users - 1 : 0;
    return users + static_cast<long long>(role_mentions);
}

ReplyShare reply_share(std::size_t recent_replies, std::size_t recent_mentions) {
    ReplyShare share;
    if (recent_mentions == 0) return share;
    share.percentage = static_cast<double>(recent_replies) / static_cast<double>(recent_mentions);
    share.adjustment = std::min<long long>(static_cast<long long>(share.percentage * 10), 5);
    return share;
}

namespace {
long long floor_half(long long v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }
}  // namespace

long long mentions_threshold(const Sender& sender, long long mass_mentions) {
    if (!sender.automated()) return mass_mentions;
    return std::max<long long>(floor_half(mass_mentions), 2);
}

long long confidence_threshold(const Sender& sender) { return sender.automated() ? 3 : 6; }

RaidScore score_raid(const RaidInput& in) {
    RaidScore s;
    const bool automated = in.sender.automated();
    s.mentions_threshold = mentions_threshold(in.sender, in.mass_mentions);
    s.channels_threshold = automated ? 2 : 3;
    const auto n = [](std::size_t v) { return static_cast<long long>(v); };

    if (n(in.recent_channels) >= s.channels_threshold && n(in.unique_channels) >= s.channels_threshold) {
        s.signals.push_back(Signal::cross_channel);
        s.confidence += 4;
    }
    if (n(in.recent_mentions) >= s.mentions_threshold) {
        s.signals.push_back(Signal::many_mentions);
        s.confidence += 3;
    }
    if (in.mention_count >= s.mentions_threshold) {
        s.signals.push_back(Signal::mass_mention);
        s.confidence += 2;
    }
    if (in.similarity > 0.8 && in.content_records >= 3) {
        s.signals.push_back(Signal::similar);
        s.confidence += 3;
    }
    // The sender bonus weighs in but is no signal of its own.
    if (in.sender.is_webhook)
        s.confidence += 3;
    else if (in.sender.is_bot)
        s.confidence += 2;
    if (!automated) s.confidence = std::max<long long>(0, s.confidence - in.reply_adjustment);
    return s;
}

long long suspicion_score(const UserActions* actions, double now) {
    if (!actions) return 0;
    const auto recent = [&](std::string_view key) { return count_within(actions->find(key), now, kSuspicionWindow); };
    long long score = 0;
    if (recent("channel_delete") >= 1) score += 5;
    if (recent("channel_create") >= 2) score += 3;
    if (recent("role_delete") >= 1) score += 5;
    if (recent("webhook_create") >= 1) score += 4;
    score += 3 * static_cast<long long>(recent("everyone_pings"));
    return score;
}

}  // namespace qm::model
