#pragma once
// Discord's size limits on what the bot sends, and the one way the system's own texts are
// made to fit them: a text that would be refused is cut and ends in "...", an empty field
// text becomes "None". Lengths are counted in characters (code points), as Discord counts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::model {

inline constexpr std::size_t kMaxContent = 2000;
inline constexpr std::size_t kMaxEmbedTitle = 256;
inline constexpr std::size_t kMaxEmbedDescription = 4096;
inline constexpr std::size_t kMaxFieldName = 256;
inline constexpr std::size_t kMaxFieldValue = 1024;
inline constexpr std::size_t kMaxFields = 25;
inline constexpr std::size_t kMaxEmbedTotal = 6000;  // title, description, fields, footer, author
inline constexpr std::size_t kMaxAuditReason = 512;

// Characters in a UTF-8 text.
std::size_t text_length(std::string_view utf8);

// `text` when it has at most `limit` characters; otherwise its first characters followed by
// "...", `limit` characters in all ("..." left out for a limit below 3). The cut never splits
// a character, nor a markup token, which would otherwise show as broken markup; such a token
// goes whole. The tokens, D being one or more ASCII digits and W one or more ASCII letters,
// digits or '_':
//   <@D> <@!D> <@&D> <#D>           user, nickname, role, channel mentions
//   <:W:D> <a:W:D>                  custom emoji
//   <t:D> <t:-D> <t:D:s> <t:-D:s>   timestamp, s one of t T d D f F R s S
//   </n:D> </n n:D> </n n n:D>      command, group, subcommand; n one or more ASCII letters,
//                                   digits, '-', '_', apostrophes or non-ASCII characters
//   <id:customize> <id:browse> <id:guide> <id:linked-roles> <id:linked-roles:D>
// Any other '<' is plain text.
std::string fit_text(std::string text, std::size_t limit);

// A field as it can be added to an embed that already holds `fields` fields and `used`
// characters: name and value cut to their limits and to what is left of the embed's total,
// an empty one given as "None". nullopt when the embed has no room for another field.
std::optional<std::pair<std::string, std::string>> fit_field(std::string name, std::string value, std::size_t fields,
                                                             std::size_t used);

}  // namespace qm::model
