#pragma once
// One reading of UTF-8 for every parser of outside text, so that they agree on what is
// well-formed: no overlong forms, nothing past U+10FFFF, no stray continuation bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::model {

struct Utf8Char {
    std::size_t length = 0;  // 0: no well-formed sequence starts here
    std::uint32_t code_point = 0;
    // A surrogate's three-byte form. It is taken as well-formed, since that is how a lone
    // surrogate is kept (Python's "surrogatepass"); a strict reader refuses it.
    bool surrogate = false;
};

// The character whose sequence starts at s[i], which must be within s.
inline Utf8Char utf8_char_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {1, lead, false};
    std::size_t length = 0;
    std::uint32_t cp = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, cp = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, cp = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    }
    if (length == 0 || s.size() - i < length) return {};
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if (k == 1 ? (c < low || c > high) : (c & 0xc0) != 0x80) return {};
        cp = (cp << 6) | (c & 0x3f);
    }
    return {length, cp, cp >= 0xd800 && cp <= 0xdfff};
}

}  // namespace qm::model
