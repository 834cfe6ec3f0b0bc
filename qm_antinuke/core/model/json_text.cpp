/*
 * Converts between nlohmann ordered JSON values and the text Python's json module writes, and
 * answers a few questions about values and stored ids. On the way out, dump_json starts
 * write_value at depth 0; it recurses through arrays and objects, and everything is appended to
 * one shared string. On the way in, parse_json lets check_depth scan the raw text before the
 * library parses it, then rewords the library's exceptions through valid_utf8. The string writer
 * and valid_utf8 share one decoder, so they agree on which bytes are ill-formed. Nothing is kept
 * between calls.
 */
#include "qm_antinuke/core/model/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace qm::model {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xf];
    out += kHex[(unit >> 8) & 0xf];
    out += kHex[(unit >> 4) & 0xf];
    out += kHex[unit & 0xf];
}

// Decodes one code point at s[i], advancing i. Surrogates encoded in three bytes are let
// through: that is how a Python str holding a lone surrogate reaches us, and Python writes
// it as its own \u escape. Anything else ill-formed becomes U+FFFD, one byte at a time.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // Plain char may be signed; the cast keeps bytes from 0x80 up positive for the comparisons and
    // masks below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80, and is refused.
    std::uint32_t minimum = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, cp = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, cp = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    }
    // Length stays 0 for a stray continuation byte or a lead of 0xf8 and above. The bounds test
    // must precede the loop, which reads up to s[i + length - 1].
    if (length == 0 || i + length > s.size()) {
        ++i;
        return 0xfffd;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80) {
            // Only the lead is consumed, so the byte that broke the sequence is decoded afresh: E2
            // 41 gives U+FFFD and then 'A'.
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < minimum || cp > 0x10ffff) {
        ++i;
        return 0xfffd;
    }
    i += length;
    return cp;
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    // No increment here: next_code_point moves i by at least one byte whatever it finds, which is
    // what ends the loop.
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            // Each continue belongs to the for loop and skips the range tests below, while the
            // default's break leaves only the switch.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        // Python escapes everything outside ' '..'~', DEL included.
        if (cp >= 0x20 && cp < 0x7f) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            // Control characters without a short form, DEL, lone surrogates and the U+FFFD of
            // ill-formed bytes all end up here.
            append_u_escape(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xd800 | (v >> 10));
            append_u_escape(out, 0xdc00 | (v & 0x3ff));
        }
    }
    out += '"';
}

// float.__repr__: the shortest digits that round-trip, in fixed notation when the decimal
// exponent lies in [-4, 16), else in scientific notation with a signed, two-digit minimum
// exponent.
void write_float(std::string& out, double value) {
    // NaN and the infinities must leave first, because their to_chars text has no 'e' to split at.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buffer[64];
    // Without a precision argument to_chars yields the shortest digits that round-trip. 1234.5
    // becomes 1.2345e+03, which is then taken apart into digits "12345" and exponent 3. The
    // longest such text of a double is 24 characters, well within the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    // The view is not null-terminated, so atoi gets a string copy; it accepts the leading '+' or
    // '-'.
    const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

    // The sign is written from the text rather than from value < 0, so negative zero keeps it and
    // becomes -0.0.
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    const int n = static_cast<int>(digits.size());

    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.00015 has digits "15" and exponent -4, so three zeros go between the point and the
            // digits.
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (n <= exponent + 1) {
            // All digits lie before the point. 1500.0 has digits "15" and exponent 3, so two zeros
            // are padded on, and ".0" keeps the text a float when read back.
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: "12345" with exponent 3 splits into 1234 and 5.
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return;
    }
    // A single digit gets no point: 1e16 is written as 1e+16, and 1.5e-7 as 1.5e-07.
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

void write_indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

// Writes from wherever out stands; the caller has already placed the line break and indentation.
// The depth is that of the value itself, so its members go one level deeper and its closing
// bracket returns to depth.
void write_value(std::string& out, const Json& value, int depth) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Kept apart from the signed case so that values above the int64 maximum are not read as
        // negative.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: write_float(out, value.get<double>()); return;
        case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            // An empty array must be caught here, or the closing step would put its bracket on a
            // new line.
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                // The comma goes before each element but the first, so none trails the last one.
                if (!first) out += ',';
                first = false;
                write_indent(out, depth + 1);
                write_value(out, element, depth + 1);
            }
            write_indent(out, depth);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                write_indent(out, depth + 1);
                write_string(out, key);
                out += ": ";
                write_value(out, member, depth + 1);
            }
            write_indent(out, depth);
            out += '}';
            return;
        }
        // Both leave the switch for the throw. Text already appended is lost with dump_json's
        // local string, so no caller sees a partial result.
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    throw std::invalid_argument("value has no JSON text (binary or discarded)");
}

// Brackets outside strings are all that nesting depends on, so this scan refuses a deep text
// before the library builds anything of it.
void check_depth(std::string_view text) {
    // Stray closing brackets may take this below zero. That is left to the parser, which stops at
    // the first of them and so builds nothing nested after it.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Together with the loop's own increment this steps over the escaped character.
                // After a final backslash i merely passes the end and the loop stops.
                ++i;  // an escaped character never ends the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if ((c == '[' || c == '{') && ++depth > kMaxJsonDepth) {
            const std::string_view before = text.substr(0, i);
            const std::size_t line_start = before.rfind('\n');
            const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
            const std::size_t column = i - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
            throw std::runtime_error("parse error at line " + std::to_string(line) + ", column " +
                                     std::to_string(column) + ": nesting deeper than " +
                                     std::to_string(kMaxJsonDepth) + " levels");
        }
    }
}

bool is_python_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string dump_json(const Json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

Json parse_json(std::string_view text) {
    check_depth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest names the
        // problem and where it is. (A number beyond double range lands here too, as an
        // out_of_range error, where Python would read infinity.)
        std::string_view message = error.what();
        // message only views the exception's own text, valid inside this handler; valid_utf8
        // copies it before the new exception leaves.
        if (const auto tag_end = message.find("] "); tag_end != std::string_view::npos) {
            message.remove_prefix(tag_end + 2);
        }
        // "last read: '...'" quotes the offending bytes, which need not be UTF-8.
        throw std::runtime_error(valid_utf8(message));
    }
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::uint32_t cp = next_code_point(text, i);
        const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
        // A U+FFFD really present in the text takes three bytes and is copied as it is; only a
        // one-byte advance marks a decoding failure.
        if (surrogate || (cp == 0xfffd && i - start == 1)) {
            out += "\xef\xbf\xbd";  // U+FFFD
            // Matters for surrogates, where i has moved three bytes. Going back makes the two
            // remaining bytes fail in turn, so ED A0 80 becomes three U+FFFD.
            i = start + 1;
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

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
    // Unsigned must be tested first: nlohmann's is_number_integer() is true for unsigned values
    // too, and reading 2^63 as int64 would turn it negative.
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

std::optional<std::int64_t> parse_decimal_id(std::string_view text) {
    while (!text.empty() && is_python_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_python_space(text.back())) text.remove_suffix(1);

    bool negative = false;
    // Only one sign is taken. A second one, or a space after it, reaches the digit loop and is
    // refused there.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Digits in groups separated by single underscores: no underscore first, last or twice.
    std::string digits;
    bool after_digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
            after_digit = true;
        } else if (c == '_' && after_digit) {
            after_digit = false;
        } else {
            return std::nullopt;
        }
    }
    // A lone sign or blank text leaves no digits; "12_" ends with after_digit false.
    if (digits.empty() || !after_digit) return std::nullopt;

    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : digits) {
        const int d = c - '0';
        // Tests value * 10 - d >= kMin without overflowing. Division truncates toward zero, which
        // for negative numbers rounds up as needed. With value -922337203685477580, d = 8 gives
        // that same limit and passes, reaching kMin exactly; d = 9 gives a limit ending in 579 and
        // is refused.
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (negative) return value;
    // kMin has no positive counterpart in int64, so negating it would overflow.
    // "-9223372036854775808" is accepted, the same digits without the sign are not.
    if (value == kMin) return std::nullopt;
    return -value;
}

bool same_text(const Json& a, const Json& b) {
    // nlohmann's == compares numbers across types, so 1 and 1.0 would pass as equal without this
    // test. A signed and an unsigned 5 differ here as well.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            // Equal sizes let ib advance in step with ia without its own end check.
            if (a.size() != b.size()) return false;
            auto ib = b.begin();
            for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !same_text(ia.value(), ib.value())) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_text(a[i], b[i])) return false;
            return true;
        }
        case Json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            // Bits rather than ==, because 0.0 and -0.0 compare equal but are written differently,
            // while a NaN never equals itself yet has the same text.
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            return a == b;
    }
}

}  // namespace qm::model
