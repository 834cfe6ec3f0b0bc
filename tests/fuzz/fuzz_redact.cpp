// Error texts are logged after redact_webhook_tokens: no webhook address may keep its token,
// and nothing else may change. Checked against an independent reading that tries the address
// shape at every byte of the input and marks each token found.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/backup/model/document.hpp"

namespace {

constexpr std::string_view kMarker = "/webhooks/";

bool digit(char c) { return c >= '0' && c <= '9'; }
bool token_char(char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
}

// The token of the address "/webhooks/<digits>/<token>" starting at text[at], as [begin, end),
// or an empty range.
std::pair<std::size_t, std::size_t> address_token(std::string_view text, std::size_t at) {
    if (text.substr(at, kMarker.size()) != kMarker) return {0, 0};
    std::size_t i = at + kMarker.size();
    const std::size_t digits = i;
    while (i < text.size() && digit(text[i])) ++i;
    if (i == digits || i >= text.size() || text[i] != '/') return {0, 0};
    const std::size_t begin = ++i;
    while (i < text.size() && token_char(text[i])) ++i;
    return {begin, i};
}

bool holds_address(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto [begin, end] = address_token(text, at);
        if (begin < end) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Bytes that belong to some token; the expected text replaces each run of them.
    std::vector<bool> secret(text.size(), false);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto [begin, end] = address_token(text, at);
        for (std::size_t i = begin; i < end; ++i) secret[i] = true;
    }
    std::string expected;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!secret[i]) {
            expected += text[i];
        } else if (i == 0 || !secret[i - 1]) {
            expected += "[redacted]";
        }
    }
    const std::string got = qm::model::redact_webhook_tokens(text);
    if (got != expected) std::abort();
    if (holds_address(got)) std::abort();
    return 0;
}
