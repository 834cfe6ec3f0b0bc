#pragma once
// What every fuzz target checks in the same way.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qm_antinuke/core/model/json_text.hpp"

namespace qm::fuzz {

// A broken promise ends the run with the input saved, as a crash would.
[[noreturn]] inline void broken(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}
inline void check(bool ok, const char* promise) {
    if (!ok) broken(promise);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The parsed value, or nullopt for a text the reader refuses, whose error text must be
// UTF-8 that names where ("parse error at line ...").
inline std::optional<model::Json> parsed(std::string_view text) {
    try {
        return model::parse_json(text);
    } catch (const std::runtime_error& error) {
        const std::string_view message = error.what();
        check(message.rfind("parse error at line ", 0) == 0, "a parse error says where");
        check(model::valid_utf8(message) == message, "a parse error is valid UTF-8");
        return std::nullopt;
    }
}

// dump_json of a value read back and dumped again gives the same text: what is saved is what
// the next start reads.
inline std::string stable_dump(const model::Json& value) {
    const std::string text = model::dump_json(value);
    for (char c : text) check(static_cast<unsigned char>(c) < 0x80, "dump_json writes ASCII only");
    const auto again = parsed(text);
    check(again.has_value(), "dump_json's text reads back");
    check(model::dump_json(*again) == text, "read then dump is stable");
    return text;
}

}  // namespace qm::fuzz
