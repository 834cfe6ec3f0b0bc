#include "qm_antinuke/core/model/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace qm::model {
namespace {

struct DumpCase {
    const char* name;
    const char* input;     // compact JSON, non-ASCII as raw UTF-8
    const char* expected;  // json.dumps(value, indent=4) from Python's json module
};

// Expected texts were produced by CPython's json module from the same values.
const DumpCase kDumpCases[] = {
    {"scalars",
     R"j([null, true, false, 0, -1, "", "plain"])j",
     R"j([
    null,
    true,
    false,
    0,
    -1,
    "",
    "plain"
])j"},
    {"empty_containers",
     R"j({"list": [], "obj": {}, "nested": [[], {}, [[]]]})j",
     R"j({
    "list": [],
    "obj": {},
    "nested": [
        [],
        {},
        [
            []
        ]
    ]
})j"},
    {"non_ascii",
     R"j({"café": "été", "name": "日本", "shield": "🛡 guard", "mix": "aÿbĀc\uffff"})j",
     R"j({
    "caf\u00e9": "\u00e9t\u00e9",
    "name": "\u65e5\u672c",
    "shield": "\ud83d\udee1 guard",
    "mix": "a\u00ffb\u0100c\uffff"
})j"},
    {"controls",
     R"j("\u0000\u0001\b\t\n\u000b\f\r\u001f \u007f end")j",
     R"j("\u0000\u0001\b\t\n\u000b\f\r\u001f \u007f end")j"},
    {"quotes_slashes",
     R"j({"q\"k": "say \"hi\" \\ back\\slash / fwd </script>"})j",
     R"j({
    "q\"k": "say \"hi\" \\ back\\slash / fwd </script>"
})j"},
    {"ids",
     R"j({"snowflake": 1234567890123456789, "whitelist": [1098765432109876543, 9223372036854775807, -9223372036854775808], "max_u64": 18446744073709551615, "neg": -42})j",
     R"j({
    "snowflake": 1234567890123456789,
    "whitelist": [
        1098765432109876543,
        9223372036854775807,
        -9223372036854775808
    ],
    "max_u64": 18446744073709551615,
    "neg": -42
})j"},
    {"floats",
     R"j([0.1, 1e+16, 1e-05, 123456789.0, 1.5, -0.0, 0.0, 1000000000000000.0, 0.0001, 1.5e-07, 1e+100, -2.5e-300, 3.141592653589793, 1e+22, 5e-324, 1.7976931348623157e+308, 100.0, 0.3, 9007199254740992.0, 12345.678])j",
     R"j([
    0.1,
    1e+16,
    1e-05,
    123456789.0,
    1.5,
    -0.0,
    0.0,
    1000000000000000.0,
    0.0001,
    1.5e-07,
    1e+100,
    -2.5e-300,
    3.141592653589793,
    1e+22,
    5e-324,
    1.7976931348623157e+308,
    100.0,
    0.3,
    9007199254740992.0,
    12345.678
])j"},
    {"settings_like",
     R"j({"enabled": true, "log_channel_id": null, "quarantine_role_id": 1111111111111111111, "whitelist": [], "punishment": "kick", "thresholds": {"ban": 2, "kick": 4}, "notify_staff": false})j",
     R"j({
    "enabled": true,
    "log_channel_id": null,
    "quarantine_role_id": 1111111111111111111,
    "whitelist": [],
    "punishment": "kick",
    "thresholds": {
        "ban": 2,
        "kick": 4
    },
    "notify_staff": false
})j"},
    {"deep",
     R"j({"a": [{"b": [1, {"c": null}]}, [], {}], "z": {"y": {"x": {}}}})j",
     R"j({
    "a": [
        {
            "b": [
                1,
                {
                    "c": null
                }
            ]
        },
        [],
        {}
    ],
    "z": {
        "y": {
            "x": {}
        }
    }
})j"},
};

TEST(DumpJson, MatchesPythonJsonModule) {
    for (const auto& c : kDumpCases) {
        SCOPED_TRACE(c.name);
        const Json value = parse_json(c.input);
        EXPECT_EQ(dump_json(value), c.expected);
        // What we write reads back to the same value and the same text.
        EXPECT_EQ(dump_json(parse_json(dump_json(value))), c.expected);
    }
}

TEST(DumpJson, ValuesTheParserNeverYields) {
    const double inf = std::numeric_limits<double>::infinity();
    // Python writes these for json.dumps([nan, inf, -inf]) and for the int64 extremes.
    Json values = Json::array({std::nan(""), inf, -inf, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::uint64_t>::max()});
    EXPECT_EQ(dump_json(values),
              "[\n    NaN,\n    Infinity,\n    -Infinity,\n    -9223372036854775808,\n"
              "    18446744073709551615\n]");
}

TEST(DumpJson, StringsThatAreNotWellFormedUtf8) {
    struct Case {
        std::string bytes;
        const char* expected;
    };
    const Case cases[] = {
        // A lone surrogate (as a Python str may hold) is written as Python writes it.
        {"\xed\xa0\x80", R"("\ud800")"},
        {"a\xed\xbf\xbf" "b", R"("a\udfffb")"},
        // Other ill-formed bytes cannot be written faithfully; each becomes U+FFFD.
        {"x\xff" "y", R"("x\ufffdy")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong "/"
        {"\xe6\x97", R"("\ufffd\ufffd")"},  // truncated at the end
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(dump_json(Json(c.bytes)), c.expected);
    }
}

TEST(DumpJson, BinaryHasNoText) {
    EXPECT_THROW(dump_json(Json::binary({1, 2})), std::invalid_argument);
}

TEST(ParseJson, KeepsOrderAndExactIntegers) {
    const Json value = parse_json(R"({"z": 1, "a": [18446744073709551615, -9223372036854775808,
                                       1234567890123456789], "m": null})");
    ASSERT_EQ(value.size(), 3u);
    auto it = value.begin();
    EXPECT_EQ(it.key(), "z");
    EXPECT_EQ((++it).key(), "a");
    EXPECT_EQ((++it).key(), "m");
    EXPECT_EQ(value["a"][0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(value["a"][1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(json_int64(value["a"][2]), 1234567890123456789);
}

TEST(ParseJson, RepeatedNameKeepsFirstPlaceAndLastValue) {
    // As a Python dict built from the same text.
    const Json value = parse_json(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(dump_json(value), "{\n    \"a\": 3,\n    \"b\": 2\n}");
}

TEST(ParseJson, BadTextThrowsReadableError) {
    const char* bad[] = {"", "{", "{\"a\": }", "[1, 2,]", "nul", "{'a': 1}", "1 2",
                         "\"\xff\""};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            parse_json(text);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("parse error"), std::string::npos) << message;
            EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
            EXPECT_EQ(valid_utf8(message), message) << "the message quotes bytes that are not UTF-8";
        }
    }
}

// What Python's json.loads reads from these texts, written back by json.dumps(indent=4): every
// value this system can write reads back to the same text.
TEST(ParseJson, ReadsWhatPythonReads) {
    struct Case {
        const char* text;
        const char* dumped;
    };
    const Case cases[] = {
        {"[NaN, Infinity, -Infinity]", "[\n    NaN,\n    Infinity,\n    -Infinity\n]"},
        {"67951616740737095512", "67951616740737095512"},
        {"-67951616740737095512", "-67951616740737095512"},
        {"[18446744073709551616, -9223372036854775809]", "[\n    18446744073709551616,\n    -9223372036854775809\n]"},
        {R"("\ud800")", R"("\ud800")"},
        {R"("a\uDFFFb\udc00")", R"("a\udfffb\udc00")"},
        {R"("\ud800\u0041")", R"("\ud800A")"},
        {R"("\ud83d\udee1 \ud800\ud800")", R"("\ud83d\udee1 \ud800\ud800")"},
        {"1e-400", "0.0"},
        {"-1E-400", "-0.0"},
        // Beyond the double range, as float() rounds it: a hand-edited file may hold one.
        {"[1e400, -1E+400, -1.5e99999999999999999999]", "[\n    Infinity,\n    -Infinity,\n    -Infinity\n]"},
        {"[1.7976931348623158e308, 1.7976931348623159e308]", "[\n    1.7976931348623157e+308,\n    Infinity\n]"},
        {"[1.10, 1E5, -0, 0.5e1]", "[\n    1.1,\n    100000.0,\n    0,\n    5.0\n]"},
        {" \t\r\n{\"a\" :\n1 }\n", "{\n    \"a\": 1\n}"},
        // Kept although Python refuses them: a leading byte order mark, a NUL ending the text.
        {"\xef\xbb\xbf[1]", "[\n    1\n]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string dumped = dump_json(parse_json(c.text));
        EXPECT_EQ(dumped, c.dumped);
        EXPECT_EQ(dump_json(parse_json(dumped)), dumped);
    }
    EXPECT_EQ(dump_json(parse_json(std::string_view("[2]\0[", 5))), "[\n    2\n]");
    // Out of range either way, whether the digits or the exponent carry the size.
    const std::string zeros(400, '0');
    for (const std::string& text : {"1" + zeros + ".5", "0." + zeros + "1e800", "-1" + zeros + "e-50"}) {
        SCOPED_TRACE(text.substr(0, 8));
        EXPECT_EQ(dump_json(parse_json(text)), text[0] == '-' ? "-Infinity" : "Infinity");
    }
    EXPECT_EQ(dump_json(parse_json("1" + zeros + "e-800")), "0.0");
}

TEST(ParseJson, BigIntegersAreExactAndMatchNoId) {
    const Json big = parse_json("[67951616740737095512, -67951616740737095512]");
    EXPECT_TRUE(is_big_int(big[0]));
    EXPECT_EQ(big_int_digits(big[1]), "-67951616740737095512");
    EXPECT_EQ(json_int64(big[0]), std::nullopt);
    EXPECT_TRUE(json_truthy(big[1]));
    EXPECT_TRUE(same_text(big, parse_json(dump_json(big))));
    EXPECT_FALSE(same_text(big[0], big[1]));
    // Python refuses to read an integer of more digits than this.
    EXPECT_NO_THROW(parse_json(std::string(kMaxIntegerDigits, '7')));
    EXPECT_THROW(parse_json(std::string(kMaxIntegerDigits + 1, '7')), std::runtime_error);
}

TEST(ParseJson, TextsPythonRefusesAreRefused) {
    const char* bad[] = {"nan", "-NaN", "+1", "01", "1.", ".5", "1e", "-", "[1,]", "{\"a\":1,}", "\"\\x41\"",
                         "\"\\u12\"", "\"tab\there\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "[1]x", "{1: 2}"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_json(text), std::runtime_error);
    }
}

TEST(ParseJson, LargeObjectsKeepDictSemantics) {
    // Past the size where names are found by hash, a repeated name still keeps its first
    // place and takes the last value.
    std::string text = "{";
    for (int i = 0; i < 5000; ++i) {
        const std::string n = std::to_string(i);
        text.append("\"k").append(n).append("\": ").append(n).append(", ");
    }
    text += "\"k3\": \"three\", \"k4000\": null, \"last\": 0}";
    const Json value = parse_json(text);
    ASSERT_EQ(value.size(), 5001u);
    const Json::object_t::Container& members = value.get_ref<const Json::object_t&>();
    EXPECT_EQ(members[0].first, "k0");
    EXPECT_EQ(members[3].first, "k3");
    EXPECT_EQ(value["k3"], "three");
    EXPECT_TRUE(value["k4000"].is_null());
    EXPECT_EQ(members.back().first, "last");

    ObjectBuilder built;
    for (int i = 0; i < 40; ++i) built.set(std::string("n").append(std::to_string(i % 20)), i);
    const Json object = std::move(built).finish();
    ASSERT_EQ(object.size(), 20u);
    EXPECT_EQ(object.begin().key(), "n0");
    EXPECT_EQ(object["n0"], 20);
}

std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(ParseJson, NestingIsBoundedAt512Levels) {
    EXPECT_NO_THROW(parse_json(nested(kMaxJsonDepth)));
    // Brackets inside strings, escaped quotes included, do not count.
    EXPECT_NO_THROW(parse_json("[\"\\\"[[[\", " + nested(kMaxJsonDepth - 1) + "]"));
    const struct {
        std::string text;
        const char* where;
    } deep[] = {
        {nested(kMaxJsonDepth + 1), "line 1, column 513"},
        {nested(100000), "line 1, column 513"},
        {"{\"a\":\n [" + nested(kMaxJsonDepth, "{\"b\":", "}") + "]}", "line 2, column 2553"},
        {"[\"]\", \n" + nested(100000) + "]", "line 2, column 512"},
    };
    for (const auto& c : deep) {
        SCOPED_TRACE(c.where);
        try {
            parse_json(c.text);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("parse error at ") + c.where + ": nesting deeper than 512 levels");
        }
    }
}

TEST(ValidUtf8, ReplacesEveryIllFormedByteAndShownTextEachSurrogate) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain \xc3\xa9 \xf0\x9f\x9b\xa1", "plain \xc3\xa9 \xf0\x9f\x9b\xa1"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xc3", "\xef\xbf\xbd"},
        {"\xc3\x28", "\xef\xbf\xbd("},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                      // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},         // a surrogate, as Python's replace
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
    // A display shows a lone surrogate as the one character it is; the rest alike.
    for (const auto& c : cases) {
        if (c.in == "\xed\xa0\x80") continue;
        EXPECT_EQ(shown_text(c.in), c.out) << c.in;
    }
    EXPECT_EQ(shown_text("a\xed\xa0\x80" "b\xed\xbf\xbf\xff"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(JsonTruthy, FollowsPython) {
    struct Case {
        const char* json;
        bool truthy;
    };
    const Case cases[] = {
        {"null", false}, {"false", false},  {"true", true},   {"0", false},
        {"-0", false},   {"7", true},       {"-3", true},     {"0.0", false},
        {"-0.0", false}, {"0.5", true},     {"\"\"", false},  {"\"0\"", true},
        {"[]", false},   {"[0]", true},     {"{}", false},    {"{\"a\": 0}", true},
        {"18446744073709551615", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_truthy(parse_json(c.json)), c.truthy);
    }
    EXPECT_TRUE(json_truthy(Json(std::nan(""))));
}

TEST(JsonInt64, OnlyIntegersWithinRange) {
    EXPECT_EQ(json_int64(parse_json("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(json_int64(parse_json("-5")), -5);
    EXPECT_EQ(json_int64(parse_json("9223372036854775808")), std::nullopt);
    EXPECT_EQ(json_int64(parse_json("5.0")), std::nullopt);
    EXPECT_EQ(json_int64(parse_json("true")), std::nullopt);
    EXPECT_EQ(json_int64(parse_json("\"5\"")), std::nullopt);
    EXPECT_EQ(json_int64(parse_json("null")), std::nullopt);
}

// parse_decimal_id within int64; decimal_text (str(int(text))) at any length Python reads.
TEST(ParseDecimalId, AcceptsWhatPythonIntAccepts) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
        const char* canonical;  // nullptr: refused
    };
    const Case cases[] = {
        {"123", 123, "123"},
        {"1234567890123456789", 1234567890123456789, "1234567890123456789"},
        {"0123", 123, "123"},
        {"000", 0, "0"},
        {"-0", 0, "0"},
        {"+42", 42, "42"},
        {"-42", -42, "-42"},
        {" \t\n42\r\v\f ", 42, "42"},
        {"1_000_000", 1000000, "1000000"},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"9223372036854775808", std::nullopt, "9223372036854775808"},  // valid for Python, beyond int64
        {"-9223372036854775809", std::nullopt, "-9223372036854775809"},
        {"99999999999999999999", std::nullopt, "99999999999999999999"},
        {" -0_099999999999999999999", std::nullopt, "-99999999999999999999"},
        {"", std::nullopt, nullptr},
        {"   ", std::nullopt, nullptr},
        {"-", std::nullopt, nullptr},
        {"+-1", std::nullopt, nullptr},
        {"- 5", std::nullopt, nullptr},
        {"_1", std::nullopt, nullptr},
        {"1_", std::nullopt, nullptr},
        {"1__0", std::nullopt, nullptr},
        {"+_1", std::nullopt, nullptr},
        {"12a", std::nullopt, nullptr},
        {"1.0", std::nullopt, nullptr},
        {"0x10", std::nullopt, nullptr},
        {"1 2", std::nullopt, nullptr},
        {"\x1c" "5", std::nullopt, nullptr},  // Python's int() does not strip these separators
        {"abc", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal_id(c.text), c.value);
        EXPECT_EQ(decimal_text(c.text), c.canonical ? std::optional<std::string>(c.canonical) : std::nullopt);
    }
    // Python's int() counts digits, leading zeros included, underscores not.
    EXPECT_EQ(decimal_text(std::string(kMaxIntegerDigits, '0')), "0");
    EXPECT_EQ(decimal_text(std::string(kMaxIntegerDigits + 1, '0')), std::nullopt);
}

}  // namespace
}  // namespace qm::model

// same_text answers true only where the texts are equal: checked against dump_json itself.
TEST(SameText, AgreesWithTheRenderedText) {
    using qm::model::Json;
    using qm::model::dump_json;
    using qm::model::parse_json;
    using qm::model::same_text;
    const char* texts[] = {
        "1", "1.0", "-0.0", "0.0", "true", "1e300", "\"a\"", "null", "[]", "{}", "[1, 2]", "[2, 1]",
        "{\"a\": 1, \"b\": 2}", "{\"b\": 2, \"a\": 1}", "{\"a\": [1, {\"x\": 1.5}]}", "{\"a\": [1, {\"x\": 1.25}]}",
        "18446744073709551615", "9223372036854775807", "{\"a\": 1}", "{\"a\": 1.0}",
    };
    for (const char* x : texts) {
        for (const char* y : texts) {
            const Json a = parse_json(x), b = parse_json(y);
            if (same_text(a, b)) {
                EXPECT_EQ(dump_json(a), dump_json(b)) << x << " / " << y;
            }
            if (std::string(x) == y) {
                EXPECT_TRUE(same_text(a, b)) << x;
            }
        }
    }
    EXPECT_FALSE(same_text(Json(1), Json(1.0)));
    EXPECT_FALSE(same_text(Json(0.0), Json(-0.0)));
}
