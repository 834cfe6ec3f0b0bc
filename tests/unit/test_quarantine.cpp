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
    const QuarantineTable table = quarantine_from_json(parse_json(kFile));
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
        quarantine_from_json(parse_json(R"({"1": {"2": {"note": "x"}, "3": null}})"));
    EXPECT_EQ(table.at(1).at(2), parse_json(R"({"note": "x"})"));
    EXPECT_TRUE(table.at(1).at(3).is_null());
}

TEST(Quarantine, NamesParseAsPythonInt) {
    // "07" and "7" are one id: first place, last value, as a dict comprehension gives.
    const QuarantineTable table = quarantine_from_json(
        parse_json(R"({" 7 ": {"1": "a"}, "8": {}, "07": {"2": "b"}, "-3": {"+05": "c"}})"));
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
        R"({"99999999999999999999": {}})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            quarantine_from_json(parse_json(text));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STRNE(error.what(), "");
        }
    }
}

TEST(Quarantine, EmptyTableIsAnEmptyObject) {
    EXPECT_TRUE(quarantine_from_json(parse_json("{}")).empty());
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
