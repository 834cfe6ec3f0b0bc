#include "qm_antinuke/interop/model/retry_after.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qm::model {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// One or more digits from `at`; answers where they end (`at` itself when there are none).
std::size_t digits_end(std::string_view text, std::size_t at) {
    while (at < text.size() && digit(text[at])) ++at;
    return at;
}

}  // namespace

std::optional<double> retry_after_seconds(std::string_view text) {
    // from_chars alone would also take "1e3", "inf" or "nan": the grammar is checked first.
    const std::size_t whole = digits_end(text, 0);
    if (whole == 0) return std::nullopt;
    if (whole < text.size()) {
        if (text[whole] != '.') return std::nullopt;
        const std::size_t fraction = digits_end(text, whole + 1);
        if (fraction == whole + 1 || fraction != text.size()) return std::nullopt;
    }
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (error == std::errc::result_out_of_range) {
        // Past a double's range: a whole part of hundreds of digits says nothing one could wait
        // for; a fraction with hundreds of zeros first is no wait at all.
        if (text.find_first_not_of("0.") < whole) return std::nullopt;
        return 0.0;
    }
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace qm::model
