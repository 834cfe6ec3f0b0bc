// The reader of stored JSON: parse_json reads a text as Python's json.loads does (its scanner's
// grammar, with NaN, the infinities, integers of any length and lone surrogate escapes), so a
// stored file means here what it means to Python. Its own recursive descent rather than
// nlohmann's parser, which refuses that grammar and could not give these values or these error
// texts (line, column, valid UTF-8). A first scan bounds the nesting before anything is built.
#include "qm_antinuke/core/model/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "qm_antinuke/core/model/json_internal.hpp"
#include "qm_antinuke/core/model/utf8.hpp"

namespace qm::model {
namespace {

using detail::kShortEscapes;

[[noreturn]] void throw_parse_error(std::string_view text, std::size_t at, const std::string& what) {
    const std::string_view before = text.substr(0, at);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    throw std::runtime_error(valid_utf8("parse error at line " + std::to_string(line) + ", column " +
                                        std::to_string(column) + ": " + what));
}

// How an unexpected byte is named in an error: printable ASCII quoted, anything else by value
// and as itself (valid_utf8 turns a byte that is not UTF-8 into U+FFFD when the error is made).
std::string describe(std::string_view text, std::size_t at) {
    if (at >= text.size()) return "end of text";
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x21 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "byte 0x%02x", c);
    if (c < 0x80) return buffer;
    return std::string(buffer) + " '" + static_cast<char>(c) + "'";
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // Surrogates land here too: their three-byte form is how a lone one is kept.
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The reader: Python's json grammar (its scanner's, not the RFC's: NaN and the infinities are
// values), recursive descent over a text whose depth check_depth has already bounded.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Json document() {
        skip_space();
        Json value = this->value(0);
        skip_space();
        if (pos_ < text_.size()) fail("unexpected " + describe(text_, pos_) + " after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const { throw_parse_error(text_, pos_, what); }
    [[noreturn]] void fail_at(std::size_t at, const std::string& what) const { throw_parse_error(text_, at, what); }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool take_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Json value(int depth) {
        if (at_end()) fail("unexpected end of text; expected a value");
        switch (peek()) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return Json(string());
            case 't':
                if (take_word("true")) return true;
                break;
            case 'f':
                if (take_word("false")) return false;
                break;
            case 'n':
                if (take_word("null")) return nullptr;
                break;
            case 'N':
                if (take_word("NaN")) return std::numeric_limits<double>::quiet_NaN();
                break;
            case 'I':
                if (take_word("Infinity")) return std::numeric_limits<double>::infinity();
                break;
            case '-':
                if (take_word("-Infinity")) return -std::numeric_limits<double>::infinity();
                return number();
            default:
                if (peek() >= '0' && peek() <= '9') return number();
                break;
        }
        fail("unexpected " + describe(text_, pos_) + "; expected a value");
    }

    Json object(int depth) {
        if (depth > kMaxJsonDepth) fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        ++pos_;  // '{'
        ObjectBuilder members;
        skip_space();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return std::move(members).finish();
        }
        while (true) {
            if (at_end() || peek() != '"') fail("unexpected " + describe(text_, pos_) + "; expected a member name in double quotes");
            std::string name = string();
            skip_space();
            if (at_end() || peek() != ':') fail("unexpected " + describe(text_, pos_) + "; expected ':' after a member name");
            ++pos_;
            skip_space();
            members.set(std::move(name), value(depth));
            skip_space();
            if (at_end()) fail("unexpected end of text; expected ',' or '}'");
            if (peek() == '}') {
                ++pos_;
                return std::move(members).finish();
            }
            if (peek() != ',') fail("unexpected " + describe(text_, pos_) + "; expected ',' or '}'");
            ++pos_;
            skip_space();
        }
    }

    Json array(int depth) {
        if (depth > kMaxJsonDepth) fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        ++pos_;  // '['
        Json out = Json::array();
        skip_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return out;
        }
        while (true) {
            out.push_back(value(depth));
            skip_space();
            if (at_end()) fail("unexpected end of text; expected ',' or ']'");
            if (peek() == ']') {
                ++pos_;
                return out;
            }
            if (peek() != ',') fail("unexpected " + describe(text_, pos_) + "; expected ',' or ']'");
            ++pos_;
            skip_space();
        }
    }

    int hex_digit(std::size_t at) const {
        if (at >= text_.size()) return -1;
        const char c = text_[at];
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The four hex digits after "\u" at `at`, or -1.
    long unit_at(std::size_t at) const {
        long unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = hex_digit(at + k);
            if (d < 0) return -1;
            unit = unit * 16 + d;
        }
        return unit;
    }

    // A well-formed UTF-8 sequence at pos_ (no surrogates, no overlong forms: what a strict
    // decoder of the file would take), copied whole.
    void copy_utf8(std::string& out, std::size_t open) {
        const Utf8Char c = utf8_char_at(text_, pos_);
        if (c.length == 0 || c.surrogate) {
            // The string read so far, with the bad bytes: the error shows where it went wrong.
            const std::size_t from = pos_ - open > 40 ? pos_ - 40 : open;
            fail("invalid UTF-8 in a string; last read: '" + std::string(text_.substr(from, pos_ + 1 - from)) + "'");
        }
        out.append(text_.substr(pos_, c.length));
        pos_ += c.length;
    }

    std::string string() {
        const std::size_t open = pos_++;
        std::string out;
        while (true) {
            // Plain ASCII runs are copied in one step.
            const std::size_t run = pos_;
            while (pos_ < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++pos_;
            }
            out.append(text_.substr(run, pos_ - run));
            if (at_end()) fail_at(open, "unterminated string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c >= 0x80) {
                copy_utf8(out, open);
                continue;
            }
            if (c < 0x20) {
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "control character U+%04X in a string must be escaped", c);
                fail(buffer);
            }
            escape(out);
        }
    }

    void escape(std::string& out) {
        const std::size_t start = pos_;  // the backslash
        if (pos_ + 1 >= text_.size()) fail_at(start, "unterminated escape");
        const char kind = text_[pos_ + 1];
        pos_ += 2;
        if (kind != 'u') {
            const auto* escape = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                              [kind](const auto& e) { return e.second == kind; });
            if (escape == std::end(kShortEscapes))
                fail_at(start, "invalid escape '\\" + valid_utf8(std::string(1, kind)) + "'");
            out += escape->first;
            return;
        }
        long unit = unit_at(pos_);
        if (unit < 0) fail_at(start, "invalid \\u escape: four hex digits expected");
        pos_ += 4;
        // A high surrogate followed by the escape of a low one is one character, as Python
        // joins them; any other surrogate stays as it is.
        if (unit >= 0xd800 && unit <= 0xdbff && text_.substr(pos_, 2) == "\\u") {
            const long next = unit_at(pos_ + 2);
            if (next >= 0xdc00 && next <= 0xdfff) {
                pos_ += 6;
                append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xd800) << 10) +
                                     (static_cast<std::uint32_t>(next) - 0xdc00));
                return;
            }
        }
        append_utf8(out, static_cast<std::uint32_t>(unit));
    }

    Json number() {
        const std::size_t start = pos_;
        const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        if (!digit()) fail("unexpected " + describe(text_, pos_) + "; expected a digit");
        if (peek() == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        const std::size_t int_end = pos_;
        bool is_float = false;
        // A '.' or exponent marker not followed by digits ends the number there, as Python's
        // scanner does; what follows is then an error of the enclosing value.
        if (!at_end() && peek() == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
            is_float = true;
            ++pos_;
            while (digit()) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            std::size_t k = pos_ + 1;
            if (k < text_.size() && (text_[k] == '+' || text_[k] == '-')) ++k;
            if (k < text_.size() && text_[k] >= '0' && text_[k] <= '9') {
                is_float = true;
                pos_ = k;
                while (digit()) ++pos_;
            }
        }
        const std::string_view literal = text_.substr(start, pos_ - start);
        if (!is_float) return integer(literal, negative, int_end - start - (negative ? 1 : 0), start);
        return floating(literal, start);
    }

    Json integer(std::string_view literal, bool negative, std::size_t digits, std::size_t start) const {
        if (negative) {
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
            if (ec == std::errc() && end == literal.data() + literal.size()) return v;
        } else {
            std::uint64_t v = 0;
            const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
            if (ec == std::errc() && end == literal.data() + literal.size()) return v;
        }
        if (digits > kMaxIntegerDigits)
            fail_at(start, "integer of more than " + std::to_string(kMaxIntegerDigits) + " digits");
        return big_int(literal);
    }

    Json floating(std::string_view literal, std::size_t start) const {
        double v = 0;
        const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
        if (ec == std::errc() && end == literal.data() + literal.size()) return v;
        if (ec != std::errc::result_out_of_range) fail_at(start, "invalid number");
        // Out of range, read as Python's float() reads it: too small rounds to a zero of the
        // same sign, too large to an infinity of the same sign (a hand-edited "1e400").
        const bool negative = literal.front() == '-';
        if (magnitude(literal) < 0) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }

    // The decimal exponent of the literal's leading non-zero digit (saturating): below zero
    // the number is below one.
    static long long magnitude(std::string_view literal) {
        long long exponent = 0;
        const std::size_t e = literal.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::size_t k = e + 1;
            const bool negative = literal[k] == '-';
            if (literal[k] == '+' || literal[k] == '-') ++k;
            for (; k < literal.size(); ++k) {
                exponent = std::min<long long>(exponent * 10 + (literal[k] - '0'), 1LL << 40);
            }
            if (negative) exponent = -exponent;
        }
        const std::string_view mantissa = literal.substr(0, e);
        const std::size_t point = mantissa.find('.');
        const std::size_t first = mantissa.find_first_of("123456789");
        if (first == std::string_view::npos) return -(1LL << 41);  // zero
        const std::size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
        const long long position = first < int_end ? static_cast<long long>(int_end - first - 1)
                                                   : -static_cast<long long>(first - int_end);
        return exponent + position;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Brackets outside strings are all that nesting depends on, so this scan refuses a deep text
// before anything is built of it.
void check_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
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
            throw_parse_error(text, i, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
    }
}

}  // namespace

Json parse_json(std::string_view text) {
    // A NUL byte ends the text, and a leading byte order mark is skipped, as the reader this
    // replaced did: files that read before still read.
    text = text.substr(0, text.find('\0'));
    if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
    check_depth(text);
    return Reader(text).document();
}

}  // namespace qm::model
