// The writer of stored JSON: dump_json gives, byte for byte, the text Python's
// json.dump(obj, f, indent=4) writes: its escapes, float.__repr__'s digits, its layout. That is
// why it is not nlohmann's dump(). same_text is here because its promise is about this text.
// The escape table is the reader's too (json_internal.hpp), so nothing is written that the
// reader would not take back.
#include "qm_antinuke/core/model/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qm_antinuke/core/model/json_internal.hpp"

namespace qm::model {
namespace {

using detail::kShortEscapes;
using detail::kWrittenEscapes;
using detail::next_code_point;

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xf];
    out += kHex[(unit >> 8) & 0xf];
    out += kHex[(unit >> 4) & 0xf];
    out += kHex[unit & 0xf];
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t cp = next_code_point(s, i);
        const auto* escape = std::find_if(kShortEscapes, kShortEscapes + kWrittenEscapes,
                                          [cp](const auto& e) { return static_cast<unsigned char>(e.first) == cp; });
        if (escape != kShortEscapes + kWrittenEscapes) {
            out += '\\';
            out += escape->second;
            continue;
        }
        // Python escapes everything outside ' '..'~', DEL included.
        if (cp >= 0x20 && cp < 0x7f) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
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
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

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
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (n <= exponent + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return;
    }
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

// An array's elements or an object's members as json.dumps(indent=4) lays them out: one per
// line at the next depth, commas between, the closing bracket on a line of its own; an empty
// one as the bare brackets.
template <class Items, class WriteOne>
void write_members(std::string& out, const Items& items, char open, char close, int depth, WriteOne write_one) {
    out += open;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write_indent(out, depth + 1);
        write_one(item);
    }
    if (!first) write_indent(out, depth);
    out += close;
}

void write_value(std::string& out, const Json& value, int depth) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: write_float(out, value.get<double>()); return;
        case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::array:
            write_members(out, value, '[', ']', depth, [&](const Json& element) { write_value(out, element, depth + 1); });
            return;
        case Json::value_t::object:
            write_members(out, value.items(), '{', '}', depth, [&](const auto& member) {
                write_string(out, member.key());
                out += ": ";
                write_value(out, member.value(), depth + 1);
            });
            return;
        case Json::value_t::binary:
            if (is_big_int(value)) {
                out += big_int_digits(value);
                return;
            }
            break;
        case Json::value_t::discarded: break;
    }
    throw std::invalid_argument("value has no JSON text (binary or discarded)");
}

}  // namespace

std::string dump_json(const Json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

bool same_text(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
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
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            return a == b;
    }
}

}  // namespace qm::model
