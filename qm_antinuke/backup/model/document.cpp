/*
 * Supplies the small building blocks of a backup, using only its arguments and keeping no state,
 * so the functions can be called in any order. The skeleton fixes the document's layout before
 * anything is collected, and Base64 makes image bytes fit into a JSON string. The remaining
 * helpers turn permission bits, hours and error texts into readable or loggable text.
 */
#include "qm_antinuke/backup/model/document.hpp"

#include <cctype>
#include <cstdio>

namespace qm::model {

Json backup_skeleton(std::string timestamp, std::int64_t guild_id, Json guild_name) {
    Json doc = Json::object();
    doc["timestamp"] = std::move(timestamp);
    doc["guild_id"] = guild_id;
    doc["guild_name"] = std::move(guild_name);
    doc["guild_icon"] = nullptr;
    for (const char* list : {"roles", "categories", "text_channels", "voice_channels", "thread_channels",
                             "forum_channels", "emojis", "stickers", "webhooks", "bans"})
        doc[list] = Json::array();
    return doc;
}

std::string backup_file_name(std::int64_t guild_id) { return "backup_" + std::to_string(guild_id) + ".json"; }

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through uint8_t because char may be signed, and a byte such as 0xFF would
        // otherwise spill ones into the upper bits. "Man" gives 0x4D616E, which splits into 19,
        // 22, 5 and 46: "TWFu".
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte left fills two characters, the second padded with zero bits: "M" becomes
        // "TQ==". Two left fill three: "Ma" becomes "TWE=".
        const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<std::string> permission_names(std::uint64_t bits, const std::vector<PermissionFlag>& flags) {
    std::vector<std::string> names;
    // A flag of several bits counts only when all are set: 6 is not listed for bits 2. A zero flag
    // would match everything, so it is skipped.
    for (const auto& [name, flag] : flags)
        if (flag != 0 && (bits & flag) == flag) names.push_back(name);
    return names;
}

std::string redact_webhook_tokens(std::string_view text) {
    static constexpr std::string_view kMarker = "/webhooks/";
    auto token_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    };
    std::string out;
    std::size_t copied = 0;  // text before this is in `out`
    for (std::size_t hit = text.find(kMarker); hit != std::string_view::npos; hit = text.find(kMarker, hit + 1)) {
        // Every occurrence is tried, also one that overlaps another: "/webhooks/webhooks/1/t"
        // (a marker that led nowhere) or "/webhooks/1/webhooks/2/t" (one starting at the '/'
        // before a token). Two tokens never overlap, as a token holds no '/'.
        std::size_t id_end = hit + kMarker.size();
        while (id_end < text.size() && std::isdigit(static_cast<unsigned char>(text[id_end]))) ++id_end;
        if (id_end == hit + kMarker.size() || id_end >= text.size() || text[id_end] != '/') continue;
        std::size_t token_end = id_end + 1;
        while (token_end < text.size() && token_char(text[token_end])) ++token_end;
        if (token_end == id_end + 1) continue;
        // Copies up to and including the slash before the token: "/webhooks/12/abc?x" becomes
        // "/webhooks/12/[redacted]?x".
        out.append(text.substr(copied, id_end + 1 - copied));
        out += "[redacted]";
        copied = token_end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string format_hours(double hours) {
    char buf[64];
    // snprintf cuts an extremely large value to 63 characters instead of overrunning the buffer.
    std::snprintf(buf, sizeof buf, "%.1f", hours);
    return buf;
}

}  // namespace qm::model
