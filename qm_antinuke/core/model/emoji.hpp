#pragma once
// The custom emojis of the bot's texts, in Discord's markup (`<:name:id>`, `<a:name:id>` for
// an animated one). Every text takes its emoji from here.
namespace qm::emoji {

inline constexpr const char* kAddUser = "<:adduser:1413693945468157992>";
inline constexpr const char* kAlert = "<:alert:1396827200677871667>";
inline constexpr const char* kBackup = "<:backup:1413697519564619897>";
inline constexpr const char* kBin = "<:bin:1328304504675897374>";
inline constexpr const char* kCheck = "<:check:1328304584464273449>";
inline constexpr const char* kClose = "<:close:1328304559860482070>";
inline constexpr const char* kCloudHistory = "<:CloudHistory:1413698221703823441>";
inline constexpr const char* kDocs = "<:googledocs:1333804398291325050>";
inline constexpr const char* kFireball = "<a:94843fireball:1415550664897069226>";
inline constexpr const char* kInformation = "<:information:1376480302398177381>";
inline constexpr const char* kSync = "<:synchronize:1413693633646825482>";
inline constexpr const char* kWallClock = "<:wallclock:1394106763967725668>";
inline constexpr const char* kWarning = "<:warningcircle:1394409293532364900>";

}  // namespace qm::emoji
