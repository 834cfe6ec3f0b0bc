// Texts the bot sends are cut to Discord's limits with fit_text and fit_field. Checked against
// an independent reading: the markup tokens are found by a small backtracking matcher over
// the token shapes written out as patterns, and the expected cut is worked out from them.
//
// Input: byte 0 the limit for fit_text, byte 1 the fields already in the embed, bytes 2-3 the
// characters already used; the rest is the text, and for fit_field the name up to the first
// NUL byte and the value after it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/core/model/text_limits.hpp"

namespace {

// Pattern elements standing for a run of one or more characters of a class, or for one
// timestamp style letter; every other pattern byte stands for itself.
constexpr char kDigits = '\x01';
constexpr char kWord = '\x02';
constexpr char kName = '\x03';
constexpr char kStyle = '\x04';

const std::vector<std::string>& patterns() {
    const std::string D(1, kDigits), W(1, kWord), N(1, kName), S(1, kStyle);
    static const std::vector<std::string> all = {
        "<@" + D + ">", "<@!" + D + ">", "<@&" + D + ">", "<#" + D + ">",
        "<:" + W + ":" + D + ">", "<a:" + W + ":" + D + ">",
        "<t:" + D + ">", "<t:-" + D + ">", "<t:" + D + ":" + S + ">", "<t:-" + D + ":" + S + ">",
        "</" + N + ":" + D + ">", "</" + N + " " + N + ":" + D + ">", "</" + N + " " + N + " " + N + ":" + D + ">",
        "<id:customize>", "<id:browse>", "<id:guide>", "<id:linked-roles>", "<id:linked-roles:" + D + ">",
    };
    return all;
}

bool in_class(char element, char c) {
    const auto u = static_cast<unsigned char>(c);
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    switch (element) {
        case kDigits: return digit;
        case kWord: return digit || letter || c == '_';
        case kName: return digit || letter || c == '_' || c == '-' || c == '\'' || u >= 0x80;
        case kStyle: return std::string_view("tTdDfFRsS").find(c) != std::string_view::npos;
        default: return false;
    }
}

// Where a match of pattern[p..] starting at text[t] ends (the longest), or npos.
std::size_t match(std::string_view text, std::size_t t, std::string_view pattern, std::size_t p) {
    if (p == pattern.size()) return t;
    const char e = pattern[p];
    if (e == kDigits || e == kWord || e == kName) {
        std::size_t run = 0;
        while (t + run < text.size() && in_class(e, text[t + run])) ++run;
        for (; run > 0; --run)
            if (const std::size_t end = match(text, t + run, pattern, p + 1); end != std::string_view::npos) return end;
        return std::string_view::npos;
    }
    if (t >= text.size()) return std::string_view::npos;
    if (e == kStyle ? !in_class(e, text[t]) : text[t] != e) return std::string_view::npos;
    return match(text, t + 1, pattern, p + 1);
}

struct Span {
    std::size_t begin, end;
};

std::vector<Span> tokens(std::string_view text) {
    std::vector<Span> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t best = 0;
        for (const std::string& p : patterns())
            if (const std::size_t end = match(text, i, p, 0); end != std::string_view::npos && end > best) best = end;
        if (best) out.push_back({i, best});
    }
    return out;
}

// Characters are counted by their first bytes, as the limits are.
std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (b < 0x80) { n = 1; cp = b; }
        else if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
        else return false;
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// What fitting `text` to `limit` characters must give.
std::string expected_fit(std::string_view text, std::size_t limit) {
    if (chars(text) <= limit) return std::string(text);
    const bool ellipsis = limit >= 3;
    std::size_t want = ellipsis ? limit - 3 : limit;
    std::size_t cut = 0;
    while (cut < text.size()) {
        const bool starts_char = (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80;
        if (starts_char && want-- == 0) break;
        ++cut;
    }
    for (const Span& s : tokens(text))
        if (s.begin < cut && cut < s.end) cut = s.begin;
    return std::string(text.substr(0, cut)) + (ellipsis ? "..." : "");
}

void check_fit(std::string_view in, const std::string& out, std::size_t limit) {
    if (out != expected_fit(in, limit)) std::abort();
    if (chars(out) > limit) std::abort();
    if (valid_utf8(in) && !valid_utf8(out)) std::abort();
    // What is kept of the input is a prefix of it that ends inside no token.
    const std::size_t kept = chars(in) > limit && limit >= 3 ? out.size() - 3 : out.size();
    if (in.substr(0, kept) != std::string_view(out).substr(0, kept)) std::abort();
    for (const Span& s : tokens(in))
        if (s.begin < kept && kept < s.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t limit = data[0];
    const std::size_t fields = data[1] % (qm::model::kMaxFields + 2);
    const std::size_t used = (data[2] | (data[3] << 8)) % (qm::model::kMaxEmbedTotal + 100);
    const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);

    check_fit(text, qm::model::fit_text(std::string(text), limit), limit);
    // What is sent is shown first: whatever a stored text held, Discord gets UTF-8, and a text
    // that is UTF-8 already goes unchanged.
    const std::string shown = qm::model::shown_text(text);
    if (!valid_utf8(shown) || (valid_utf8(text) && shown != text)) std::abort();
    check_fit(shown, qm::model::fit_text(shown, limit), limit);

    const std::size_t nul = text.find('\0');
    std::string_view name = text.substr(0, nul);
    std::string_view value = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    const auto field = qm::model::fit_field(std::string(name), std::string(value), fields, used);
    if (fields >= qm::model::kMaxFields || used >= qm::model::kMaxEmbedTotal) {
        if (field) std::abort();
        return 0;
    }
    if (name.empty()) name = "None";
    if (value.empty()) value = "None";
    const std::string fitted_name = expected_fit(name, qm::model::kMaxFieldName);
    const std::size_t room = qm::model::kMaxEmbedTotal - used;
    if (chars(fitted_name) + 4 > room) {
        if (field) std::abort();
        return 0;
    }
    if (!field) std::abort();
    check_fit(name, field->first, qm::model::kMaxFieldName);
    const std::size_t value_limit = std::min(qm::model::kMaxFieldValue, room - chars(field->first));
    check_fit(value, field->second, value_limit);
    if (chars(field->first) + chars(field->second) > room) std::abort();
    return 0;
}
