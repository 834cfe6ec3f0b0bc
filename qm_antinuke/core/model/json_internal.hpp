#pragma once
// Not for callers (they include json_text.hpp): what the JSON reader, the JSON writer and the
// value helpers must share so that they agree. The escape table is one, so that the writer
// never writes an escape the reader would not take back; the lenient decode is one, so that
// the writer and valid_utf8 replace the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "qm_antinuke/core/model/utf8.hpp"

namespace qm::model::detail {

// Decodes one code point at s[i], advancing i. Surrogates encoded in three bytes are let
// through: that is how a Python str holding a lone surrogate reaches us, and Python writes
// it as its own \u escape. Anything else ill-formed becomes U+FFFD, one byte at a time.
inline std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const Utf8Char c = utf8_char_at(s, i);
    if (c.length == 0) {
        ++i;
        return 0xfffd;
    }
    i += c.length;
    return c.code_point;
}

// The two-character escapes: the character and the letter after the backslash. Python's json
// writes these and no others ("/" it reads but never escapes).
inline constexpr std::pair<char, char> kShortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                                                          {'\t', 't'}, {'\b', 'b'},   {'\f', 'f'}, {'/', '/'}};
inline constexpr std::size_t kWrittenEscapes = 7;  // all but "/"

}  // namespace qm::model::detail
