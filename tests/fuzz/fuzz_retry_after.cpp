// The wait a 429 asks for is read from its Retry-After header with retry_after_seconds: it must
// take exactly the whole and decimal numbers (digits, then at most one '.' followed by digits),
// and give strtod's value for them.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qm_antinuke/interop/model/retry_after.hpp"

namespace {

// An independent reading of the grammar, character by character.
bool number(std::string_view t) {
    bool whole = false, point = false, fraction = false;
    for (char c : t) {
        if (c >= '0' && c <= '9') {
            (point ? fraction : whole) = true;
        } else if (c == '.' && whole && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return whole && (!point || fraction);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto got = qm::model::retry_after_seconds(text);
    // An embedded NUL ends strtod's reading early; the grammar above already refuses it.
    const bool valid = number(text);
    if (!valid) {
        if (got) std::abort();
        return 0;
    }
    const double expected = std::strtod(text.c_str(), nullptr);
    if (expected == HUGE_VAL) {
        if (got) std::abort();  // past a double: not a wait anyone could mean
        return 0;
    }
    // A fraction too small for a double is no wait: 0, or strtod's own tiny value.
    if (expected < DBL_MIN) {
        if (!got || (*got != 0 && *got != expected)) std::abort();
        return 0;
    }
    if (!got || *got != expected || *got < 0) std::abort();
    return 0;
}
