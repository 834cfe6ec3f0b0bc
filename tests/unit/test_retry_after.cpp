#include "qm_antinuke/interop/model/retry_after.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::model {
namespace {

struct Case {
    const char* text;
    std::optional<double> seconds;
};

// What Discord sends is read; what it never sends (or an HTTP date, which a proxy might) is not,
// and a fraction too small for a double is no wait at all.
TEST(RetryAfter, ReadsWholeAndDecimalSecondsOnly) {
    const std::string tiny = "0." + std::string(400, '0') + "1";
    const std::string huge = "1" + std::string(400, '0');
    const Case cases[] = {
        {"1", 1.0},       {"0.35", 0.35},  {"60", 60.0},     {"007", 7.0},    {tiny.c_str(), 0.0},
        {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {"1e3", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {".5", std::nullopt}, {"1.", std::nullopt},
        {" 1", std::nullopt}, {"1.2.3", std::nullopt}, {huge.c_str(), std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(retry_after_seconds(c.text), c.seconds) << '"' << c.text << '"';
}

}  // namespace
}  // namespace qm::model
