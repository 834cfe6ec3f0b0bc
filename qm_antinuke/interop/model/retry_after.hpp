#pragma once
// Discord's `Retry-After` header on a 429: the seconds to wait, as a whole or decimal number
// ("1", "0.35"). Anything else (a sign, an exponent, an HTTP date, spaces, an empty value) is not
// read: the caller then waits as long as it would for an answer that said nothing.
#include <optional>
#include <string_view>

namespace qm::model {

std::optional<double> retry_after_seconds(std::string_view text);

}  // namespace qm::model
