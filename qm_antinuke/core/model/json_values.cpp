// What callers do with parsed values besides reading and writing them: big integers (digits
// kept as a binary value of their own, since nlohmann has no integer beyond 64 bits), the
// object builder (used by the reader, the Python conversion and the quarantine table),
// truthiness and int64 reads as Python would see them, stored ids read as int() reads them,
// and valid_utf8 for texts that quote file contents. Apart from the reader and the writer
// because both use them, as do callers that never read or write a text.
#include "qm_antinuke/core/model/json_text.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "qm_antinuke/core/model/json_internal.hpp"

namespace qm::model {
namespace {

using detail::next_code_point;

bool is_python_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::size_t kLinearMembers = 16;  // below this a scan beats hashing

// The ordered object's underlying vector: its own members search linearly by name.
Json::object_t::Container& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

}  // namespace

Json big_int(std::string_view digits) {
    return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), kBigIntSubtype);
}

bool is_big_int(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kBigIntSubtype;
}

std::string_view big_int_digits(const Json& value) {
    const auto& bytes = value.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const char* type_name_of(const Json& value) { return is_big_int(value) ? "number" : value.type_name(); }

std::optional<std::size_t> ObjectBuilder::find(const std::string& name) {
    auto& members = members_of(object_);
    if (index_.empty()) {
        if (members.size() <= kLinearMembers) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == name) return i;
            return std::nullopt;
        }
        for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
    }
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

void ObjectBuilder::set(std::string name, Json value) {
    if (const auto at = find(name)) {
        members_of(object_)[*at].second = std::move(value);
        return;
    }
    append_new(std::move(name), std::move(value));
}

void ObjectBuilder::append_new(std::string name, Json value) {
    auto& members = members_of(object_);
    if (!index_.empty()) index_.emplace(name, members.size());
    members.emplace_back(std::move(name), std::move(value));
}

std::size_t ObjectBuilder::size() const { return object_.size(); }

Json ObjectBuilder::finish() && { return std::move(object_); }

namespace {
// Every ill-formed byte becomes U+FFFD; a surrogate's three bytes become one when
// `surrogate_whole`, else one each.
std::string replace_ill_formed(std::string_view text, bool surrogate_whole) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::uint32_t cp = next_code_point(text, i);
        const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
        if (surrogate || (cp == 0xfffd && i - start == 1)) {
            out += "\xef\xbf\xbd";  // U+FFFD
            if (!surrogate_whole) i = start + 1;
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}
}  // namespace

std::string valid_utf8(std::string_view text) { return replace_ill_formed(text, false); }

std::string shown_text(std::string_view text) { return replace_ill_formed(text, true); }

bool json_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;  // NaN is true
        // nlohmann's empty() counts a string as one value, so strings ask their text.
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::binary: return !value.get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        case Json::value_t::discarded: return false;
    }
    return false;
}

std::optional<std::int64_t> json_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

namespace {

// The sign and digits of what Python's int(text) accepts for an ASCII decimal: surrounding
// ASCII whitespace, one optional sign, digits with single underscores between them.
struct DecimalParts {
    bool negative = false;
    std::string digits;
};

std::optional<DecimalParts> decimal_parts(std::string_view text) {
    while (!text.empty() && is_python_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_python_space(text.back())) text.remove_suffix(1);

    DecimalParts out;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        out.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Digits in groups separated by single underscores: no underscore first, last or twice.
    bool after_digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            out.digits += c;
            after_digit = true;
        } else if (c == '_' && after_digit) {
            after_digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (out.digits.empty() || !after_digit) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::int64_t> parse_decimal_id(std::string_view text) {
    const auto parts = decimal_parts(text);
    if (!parts) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : parts->digits) {
        const int d = c - '0';
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (parts->negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

std::optional<std::string> decimal_text(std::string_view text) {
    auto parts = decimal_parts(text);
    if (!parts || parts->digits.size() > kMaxIntegerDigits) return std::nullopt;
    std::string& digits = parts->digits;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (parts->negative && digits != "0") digits.insert(0, 1, '-');
    return std::move(digits);
}

}  // namespace qm::model
