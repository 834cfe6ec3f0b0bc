#include "qm_antinuke/core/model/text_limits.hpp"

#include <algorithm>

namespace qm::model {

namespace {

constexpr std::string_view kEllipsis = "...";
constexpr std::string_view kEmpty = "None";
// Longest markup token worth keeping whole: "<a:" + a 32-character name + ":" + a snowflake + ">".
constexpr std::size_t kMaxMarkup = 64;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset just past the first `count` characters of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if (continuation(text[i])) continue;
        if (seen == count) break;
        ++seen;
    }
    return i;
}

}  // namespace

std::size_t text_length(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return !continuation(c); }));
}

std::string fit_text(std::string text, std::size_t limit) {
    if (text_length(text) <= limit) return text;
    if (limit < kEllipsis.size()) return text.substr(0, prefix_bytes(text, limit));
    std::size_t keep = prefix_bytes(text, limit - kEllipsis.size());
    // A mention or custom emoji ("<@123>", "<#123>", "<:name:123>") cut open would show as
    // raw markup: drop it whole.
    if (keep > 0) {
        const std::size_t open = text.rfind('<', keep - 1);
        if (open != std::string::npos && keep - open <= kMaxMarkup && open + 1 < text.size() &&
            std::string_view("@#:a/t").find(text[open + 1]) != std::string_view::npos &&
            text.find('>', open) >= keep)
            keep = open;
    }
    text.resize(keep);
    text += kEllipsis;
    return text;
}

std::optional<std::pair<std::string, std::string>> fit_field(std::string name, std::string value, std::size_t fields,
                                                             std::size_t used) {
    if (fields >= kMaxFields || used >= kMaxEmbedTotal) return std::nullopt;
    if (name.empty()) name = kEmpty;
    if (value.empty()) value = kEmpty;
    name = fit_text(std::move(name), kMaxFieldName);
    const std::size_t name_length = text_length(name);
    const std::size_t room = kMaxEmbedTotal - used;
    // The value needs room for at least "None" or "...".
    if (name_length + kEmpty.size() > room) return std::nullopt;
    value = fit_text(std::move(value), std::min(kMaxFieldValue, room - name_length));
    return std::make_pair(std::move(name), std::move(value));
}

}  // namespace qm::model
