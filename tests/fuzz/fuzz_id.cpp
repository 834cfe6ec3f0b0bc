// Stored guild and member names are read with parse_decimal_id: it must take exactly what
// Python's int(text) takes for an ASCII decimal and give the same value, within int64; and
// decimal_text must take the same texts at any length Python reads and give str(int(text)).
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qm_antinuke/core/model/json_text.hpp"

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An independent reading of the same grammar: trim, one sign, then digit groups joined by
// single underscores. Answers the sign (when '-') and the digits.
std::optional<std::string> reference_digits(std::string_view t) {
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    std::string digits;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        if (t[0] == '-') digits += '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.front() == '_' || t.back() == '_' || t.find("__") != std::string_view::npos) return std::nullopt;
    for (char c : t) {
        if (c == '_') continue;
        if (c < '0' || c > '9') return std::nullopt;
        digits += c;
    }
    return digits;
}

// The value through from_chars, which reads leading zeros as digits.
std::optional<std::int64_t> reference(const std::optional<std::string>& digits) {
    if (!digits) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto digits = reference_digits(text);
    const auto got = qm::model::parse_decimal_id(text);
    if (got != reference(digits)) std::abort();
    if (got && qm::model::parse_decimal_id(std::to_string(*got)) != got) std::abort();

    const auto canonical = qm::model::decimal_text(text);
    const std::size_t count = digits ? digits->size() - (digits->front() == '-') : 0;
    if (canonical.has_value() != (digits && count <= qm::model::kMaxIntegerDigits)) std::abort();
    if (!canonical) return 0;
    if (got && *canonical != std::to_string(*got)) std::abort();
    // Canonical: no sign but a '-' of a non-zero number, no leading zero, and read back as itself.
    const bool negative = canonical->front() == '-';
    const std::string_view magnitude = std::string_view(*canonical).substr(negative);
    if (magnitude.empty() || (magnitude.size() > 1 && magnitude.front() == '0') || (negative && magnitude == "0"))
        std::abort();
    if (qm::model::decimal_text(*canonical) != canonical || qm::model::parse_decimal_id(*canonical) != got) std::abort();
    return 0;
}
