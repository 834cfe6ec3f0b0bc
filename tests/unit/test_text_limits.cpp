#include "qm_antinuke/core/model/text_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::model {
namespace {

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

struct FitCase {
    std::string text;
    std::size_t limit;
    std::string fitted;
};

void expect_fitted(const std::vector<FitCase>& cases) {
    for (const auto& c : cases) {
        const std::string fitted = fit_text(c.text, c.limit);
        EXPECT_EQ(fitted, c.fitted) << c.text << " / " << c.limit;
        EXPECT_LE(text_length(fitted), c.limit) << c.text;
    }
}

TEST(TextLimits, LengthCountsCharactersNotBytes) {
    EXPECT_EQ(text_length(""), 0u);
    EXPECT_EQ(text_length("abc"), 3u);
    EXPECT_EQ(text_length("ü€🔥"), 3u);  // two, three and four bytes
}

TEST(TextLimits, FitCutsToTheLimitWithAnEllipsis) {
    const std::vector<FitCase> cases = {
        {"abcdef", 6, "abcdef"},          // exactly at the limit: unchanged
        {"abcdefg", 6, "abc..."},         // one over: cut, the ellipsis counted in
        {"", 3, ""},
        {"abcd", 3, "..."},
        {"abcd", 2, "ab"},                // no room for an ellipsis
        {"ü€🔥ü€🔥", 5, "ü€..."},         // never inside a multi-byte character
        {"roles: <@&123456789012345678>, <@&223456789012345678>", 34, "roles: <@&123456789012345678>, ..."},
        {"roles: <@&123456789012345678>, <@&223456789012345678>", 30, "roles: ..."},  // no half mention
        {"a < b and c < d and so on", 12, "a < b and..."},  // a plain "<" is no markup
        {"x <:fire:1415550664897069226> y", 10, "x ..."},
    };
    expect_fitted(cases);
}

TEST(TextLimits, FitKeepsEveryMarkupTokenWholeAndTreatsAnyOtherAngleAsText) {
    const std::string command = "</moderation-settings quarantine-rules add-exempt-role:1234567890123456789>";
    const std::vector<FitCase> cases = {
        // Each shape, cut one character before its end: dropped whole.
        {"a <@1234567890> b", 15, "a ..."},
        {"a <@!1234567890> b", 16, "a ..."},
        {"a <@&1234567890> b", 16, "a ..."},
        {"a <#1234567890> b", 15, "a ..."},
        {"a <a:fire:1234567890> b", 21, "a ..."},
        {"a <t:1618953630> b", 16, "a ..."},
        {"a <t:-86400:R> b", 14, "a ..."},
        {"a </ping:1234567890> b", 20, "a ..."},
        {"see " + command + " now", 78, "see ..."},  // far longer than any mention
        {"see " + command + " now", 82, "see " + command + "..."},
        {"a <id:customize> b", 16, "a ..."},
        {"a <id:linked-roles> b", 19, "a ..."},
        {"a <id:linked-roles:1234567890> b", 30, "a ..."},
        {"<@1><@2><@3>", 11, "<@1><@2>..."},  // a token ending right at the cut stays
        {"<@1> b", 2, ""},                    // no room for "...": dropped all the same
        // Not a token: cut at the limit.
        {"a <a lot of text", 10, "a <a lo..."},
        {"x </div and more text", 12, "x </div a..."},
        {"ping <@1234567890 unfinished", 12, "ping <@12..."},
        {"a <:two words:1> b", 12, "a <:two w..."},
        {"a <t:123:x> b", 10, "a <t:12..."},
        {"a </one two three four:1> b", 14, "a </one two..."},
        {"a <id:settings> b", 12, "a <id:set..."},
        {"a <@1x> b", 8, "a <@1..."},
    };
    expect_fitted(cases);
}

TEST(TextLimits, FieldsGetNoneForEmptyAndStayWithinEveryLimit) {
    auto empty = fit_field("", "", 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::make_pair(std::string("None"), std::string("None")));

    auto big = fit_field(repeat("n", 300), repeat("v", 2000), 0, 0);
    ASSERT_TRUE(big);
    EXPECT_EQ(text_length(big->first), kMaxFieldName);
    EXPECT_EQ(text_length(big->second), kMaxFieldValue);
    EXPECT_EQ(big->second.substr(big->second.size() - 3), "...");

    // Near the embed's total, the value takes only what is left.
    auto tight = fit_field("Name", repeat("v", 500), 3, kMaxEmbedTotal - 104);
    ASSERT_TRUE(tight);
    EXPECT_EQ(text_length(tight->second), 100u);

    EXPECT_FALSE(fit_field("Name", "v", kMaxFields, 0));                 // a 26th field
    EXPECT_FALSE(fit_field("Name", "v", 1, kMaxEmbedTotal - 7));          // no room even for "None"
    EXPECT_TRUE(fit_field("Name", "v", kMaxFields - 1, kMaxEmbedTotal - 8));
}

}  // namespace
}  // namespace qm::model
