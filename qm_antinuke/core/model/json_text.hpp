#pragma once

// JSON as the bot's stored files hold it. Every file this system writes must read back
// byte for byte as the Python json module (json.dump(obj, f, indent=4)) would have written
// it, so the writer here follows that module's rules rather than nlohmann's own dump().
//
// This header is the one callers include. The code behind it is split by job: json_reader.cpp
// (parse_json), json_writer.cpp (dump_json, same_text) and json_values.cpp (everything else);
// what those share is in json_internal.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace qm::model {

// Ordered, because a file's member order is part of its content and must survive a
// read-modify-write cycle.
using Json = nlohmann::ordered_json;

// The text json.dumps(value, indent=4) gives: ASCII only, "\uXXXX" in lower-case hex
// (surrogate pairs beyond the BMP), floats as float.__repr__, NaN/Infinity spelt as Python
// spells them, no trailing newline. Strings are taken as UTF-8; a lone surrogate encoded in
// three bytes is written as its own escape (as Python writes such a str), any other
// ill-formed byte as \ufffd. Throws std::invalid_argument for binary values.
std::string dump_json(const Json& value);

// Whether two values certainly have the same dump_json text, without rendering it: the same
// types all the way down (1 and 1.0 differ), members in the same order, and floats with the
// same bits. A false answer may still mean equal texts (two NaNs of different bits).
bool same_text(const Json& a, const Json& b);

// The deepest nesting of arrays and objects a stored file may hold. Everything that walks a
// parsed value (conversion to Python, copies, the writer) recurses once per level, so a
// deeper text is refused at parse time rather than allowed to exhaust the stack later.
inline constexpr int kMaxJsonDepth = 512;

// Whatever Python's json.loads reads, as the same value, nested at most kMaxJsonDepth
// levels: NaN, Infinity and -Infinity; integers of any length (beyond 64 bits as big
// integers, below); a \uD800-\uDFFF escape without its pair as the three-byte form of that
// surrogate. Object members keep their order, and a repeated name keeps its first position
// with its last value, as a Python dict would; a float literal beyond the double range reads
// as an infinity (or a zero) of its sign, as Python's float() rounds it. Two differences are
// kept: a leading UTF-8 BOM is skipped and a NUL byte ends the text. An integer longer than
// Python reads (kMaxIntegerDigits) is refused. Time and memory are linear
// in the text's length. Throws std::runtime_error whose what() says what is wrong and where,
// as valid UTF-8 even when the text is not.
Json parse_json(std::string_view text);

// Integers outside int64 and uint64 are kept exactly, as a value of their own: a binary value
// of this subtype holding the decimal digits (with '-' when negative). dump_json writes the
// digits, the Python conversion makes an int of them; json_int64 gives nullopt for them, so
// as an id such a number matches nothing.
inline constexpr std::uint8_t kBigIntSubtype = 0x49;
// Python refuses to convert a longer decimal (sys.get_int_max_str_digits()), so the reader
// does too.
inline constexpr std::size_t kMaxIntegerDigits = 4300;
Json big_int(std::string_view digits);  // precondition: an optional '-' and decimal digits
bool is_big_int(const Json& value);
std::string_view big_int_digits(const Json& value);  // precondition: is_big_int(value)
// The value's type as error texts name it: nlohmann's names, a big integer a "number" too.
const char* type_name_of(const Json& value);

// Builds an object member by member as a Python dict is built: a repeated name keeps its
// first position and takes the last value. Lookups are by hash once the object is no longer
// small, so building is linear however many members there are (nlohmann's ordered object
// searches linearly, which made large objects quadratic).
class ObjectBuilder {
public:
    void set(std::string name, Json value);
    // Appends a member whose name the caller knows to be new (from a map with unique keys).
    void append_new(std::string name, Json value);
    std::size_t size() const;
    Json finish() &&;

private:
    std::optional<std::size_t> find(const std::string& name);
    Json object_ = Json::object();
    std::unordered_map<std::string, std::size_t> index_;  // filled once the object is large
};

// `text` with every byte that is not part of well-formed UTF-8 (surrogates included)
// replaced by U+FFFD, so that error texts quoting file contents always convert to Python.
std::string valid_utf8(std::string_view text);
// A stored text as a message shows it: a lone surrogate (one character to Python, which a
// file can hold as an escape) as one U+FFFD, any other ill-formed byte as valid_utf8 does.
std::string shown_text(std::string_view text);

// Truth value of the equivalent Python object: null, false, 0, 0.0, "", [] and {} are false.
bool json_truthy(const Json& value);

// The value of a JSON integer (never a bool or a float) that fits in int64. Parsed
// non-negative numbers arrive as unsigned, so callers should not test is_number_integer()
// and read one representation themselves.
std::optional<std::int64_t> json_int64(const Json& value);

// What Python's int(text) accepts for an ASCII decimal, within int64: surrounding ASCII
// whitespace, one optional sign, digits with single underscores between them, leading
// zeros allowed. Stored names (guild and member ids) are parsed with this.
std::optional<std::int64_t> parse_decimal_id(std::string_view text);
// str(int(text)) for the same texts, of any length up to kMaxIntegerDigits digits (as Python
// refuses a longer one): the digits without leading zeros, '-' before a negative number.
std::optional<std::string> decimal_text(std::string_view text);

}  // namespace qm::model
