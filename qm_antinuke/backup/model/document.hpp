#pragma once
// The Python-free parts of a guild backup: the document's top level, the backup file's name,
// the Base64 form of downloaded images, permission names from raw bit sets, and the
// scrubbing of webhook credentials from texts that reach the log.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_antinuke/core/model/json_text.hpp"

namespace qm::model {

// The fourteen top-level keys, in file order, with their starting values: the three
// identity keys final, "guild_icon" null and every list empty.
Json backup_skeleton(std::string timestamp, std::int64_t guild_id, Json guild_name);

// "backup_<guild id>.json".
std::string backup_file_name(std::int64_t guild_id);

// Standard alphabet with "=" padding, one line.
std::string base64_encode(std::string_view bytes);

// A permission flag as the bot library names it, with its bit set.
using PermissionFlag = std::pair<std::string, std::uint64_t>;

// The names of the flags wholly contained in `bits`, in the order of `flags`. Bits that no
// flag names are not listed (they stay in the integer form of the overwrite).
std::vector<std::string> permission_names(std::uint64_t bits, const std::vector<PermissionFlag>& flags);

// Replaces the secret part of every webhook address in `text` ("/webhooks/<id>/<token>")
// with "[redacted]", so an error text can be logged without handing out the webhook.
std::string redact_webhook_tokens(std::string_view text);

// Hours as the sweep's log lines show them: fixed point with one decimal ("24.0", "-0.5").
std::string format_hours(double hours);

}  // namespace qm::model
