#include "qm_antinuke/core/model/quarantine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::model {
namespace {

std::vector<std::int64_t> ids_of(const auto& map) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, value] : map) ids.push_back(id);
    return ids;
}

// json.dumps(indent=4) of the same table from Python: a guild without records stays as {}.
constexpr const char* kFile = R"({
    "1234567890123456789": {
        "1098765432109876543": {
            "roles": [
                111111111111111111,
                222222222222222222
            ],
            "timestamp": "2024-05-01T12:30:45.123456"
        },
        "42": {
            "roles": [],
            "timestamp": "2024-05-01T12:31:00"
        }
    },
    "7": {}
})";

TEST(Quarantine, FileRoundTrip) {
    const auto [table, overflow] = quarantine_from_json(parse_json(kFile));
    EXPECT_TRUE(overflow.guilds.empty() && overflow.members.empty());
    EXPECT_EQ(ids_of(table), (std::vector<std::int64_t>{1234567890123456789, 7}));
    const auto* guild = table.find(1234567890123456789);
    ASSERT_NE(guild, nullptr);
    EXPECT_EQ(ids_of(*guild), (std::vector<std::int64_t>{1098765432109876543, 42}));
    EXPECT_EQ(guild->at(1098765432109876543)["roles"][1], 222222222222222222);
    EXPECT_TRUE(table.at(7).empty());
    EXPECT_EQ(dump_json(quarantine_to_json(table)), kFile);
}

TEST(Quarantine, RecordsAreKeptAsStored) {
    // Nothing checks a record's shape; the unquarantine path decides what it can use.
    const QuarantineTable table =
        quarantine_from_json(parse_json(R"({"1": {"2": {"note": "x"}, "3": null}})")).table;
    EXPECT_EQ(table.at(1).at(2), parse_json(R"({"note": "x"})"));
    EXPECT_TRUE(table.at(1).at(3).is_null());
}

TEST(Quarantine, NamesParseAsPythonInt) {
    // "07" and "7" are one id: first place, last value, as a dict comprehension gives.
    const QuarantineTable table = quarantine_from_json(
        parse_json(R"({" 7 ": {"1": "a"}, "8": {}, "07": {"2": "b"}, "-3": {"+05": "c"}})")).table;
    EXPECT_EQ(ids_of(table), (std::vector<std::int64_t>{7, 8, -3}));
    EXPECT_EQ(ids_of(table.at(7)), std::vector<std::int64_t>{2});
    EXPECT_EQ(table.at(-3).at(5), "c");
}

TEST(Quarantine, BadFilesLoadNothing) {
    const char* bad[] = {
        "null",
        "[]",
        R"("text")",
        R"({"1": []})",
        R"({"1": {"2": {}}, "3": 4})",
        R"({"1": {"2": {}}, "guild": {}})",
        R"({"1": {"2": {}, "x": {}}})",
        R"({"1": {"2.0": {}}})",
        R"({"": {}})",
        R"({"1e3": {}})",
        R"({"99999999999999999999": {"2": {}, "x": {}}})",
    };
    // A name longer than Python's int() reads.
    const std::string too_long = R"({"1": {")" + std::string(kMaxIntegerDigits + 1, '9') + R"(": {}}})";
    std::vector<std::string> texts(std::begin(bad), std::end(bad));
    texts.push_back(too_long);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        try {
            quarantine_from_json(parse_json(text));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STRNE(error.what(), "");
        }
    }
}

// Names beyond 64 bits are read as Python reads them but match no id: the table leaves them
// out, and a save writes them back (after the table's own entries at their level).
TEST(Quarantine, NamesBeyond64BitsSurviveASave) {
    const auto [table, overflow] = quarantine_from_json(parse_json(R"({
        "1": {"12345678901234567890": {"roles": [4]}, "2": {"roles": [3]}},
        "099999999999999999999": {"07": {}, "7": [], "8": {}},
        "3": {"-0_99999999999999999999": null}
    })"));
    EXPECT_EQ(ids_of(table), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(ids_of(table.at(1)), std::vector<std::int64_t>{2});
    EXPECT_TRUE(table.at(3).empty());
    EXPECT_EQ(dump_json(quarantine_to_json(table, overflow)), R"({
    "1": {
        "2": {
            "roles": [
                3
            ]
        },
        "12345678901234567890": {
            "roles": [
                4
            ]
        }
    },
    "3": {
        "-99999999999999999999": null
    },
    "99999999999999999999": {
        "7": [],
        "8": {}
    }
})");
    // A guild gone from the table takes its members along, as a dict would.
    QuarantineTable without = table;
    without.erase(1);
    EXPECT_EQ(dump_json(quarantine_to_json(without, overflow)).find("12345678901234567890"), std::string::npos);
    // A guild named twice is replaced whole, what the table cannot hold included.
    const auto repeated = quarantine_from_json(parse_json(R"({"1": {"12345678901234567890": {}}, "01": {"2": {}}})"));
    EXPECT_EQ(dump_json(quarantine_to_json(repeated.table, repeated.overflow)), "{\n    \"1\": {\n        \"2\": {}\n    }\n}");
}

TEST(Quarantine, EmptyTableIsAnEmptyObject) {
    EXPECT_TRUE(quarantine_from_json(parse_json("{}")).table.empty());
    EXPECT_EQ(dump_json(quarantine_to_json(QuarantineTable{})), "{}");
}

TEST(IdMap, KeepsInsertionOrderAndStableReferences) {
    IdMap<std::string> map;
    map[3] = "c";
    map[1] = "a";
    std::string& first = map[3];
    map[2] = "b";
    map[3] = "C";  // replacing keeps the place
    EXPECT_EQ(ids_of(map), (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_TRUE(map.erase(1));
    EXPECT_FALSE(map.erase(1));
    map[1] = "a2";  // a returning id goes to the end
    EXPECT_EQ(ids_of(map), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_EQ(&first, map.find(3));
    EXPECT_EQ(first, "C");
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.contains(2));
    EXPECT_EQ(map.find(9), nullptr);
    EXPECT_THROW(map.at(9), std::out_of_range);

    // A copy has its own index: changing it leaves the original alone.
    IdMap<std::string> copy = map;
    EXPECT_EQ(copy, map);
    copy.at(3) = "changed";
    copy.erase(2);
    EXPECT_EQ(map.at(3), "C");
    EXPECT_TRUE(map.contains(2));
    EXPECT_EQ(*copy.find(3), "changed");
    EXPECT_NE(copy, map);
}

}  // namespace
}  // namespace qm::model
