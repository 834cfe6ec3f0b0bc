// Stored guild and member names are read with parse_decimal_id: it must take exactly what
// Python's int(text) takes for an ASCII decimal and give the same value, within int64.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qm_antinuke/core/model/json_text.hpp"

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An independent reading of the same grammar: trim, one sign, then digit groups joined by
// single underscores; the value through from_chars.
std::optional<std::int64_t> reference(std::string_view t) {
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
    // from_chars takes no leading zeros issue: it reads them as digits.
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto got = qm::model::parse_decimal_id(text);
    if (got != reference(text)) std::abort();
    if (got && qm::model::parse_decimal_id(std::to_string(*got)) != got) std::abort();
    return 0;
}
