#include "qm_antinuke/core/model/quarantine.hpp"

#include <stdexcept>
#include <string>

namespace qm::model {
namespace {

std::int64_t id_from_name(const std::string& name, const char* what) {
    if (const auto id = parse_decimal_id(name)) return *id;
    throw std::runtime_error(std::string(what) + " \"" + name + "\" is not a decimal whole number");
}

}  // namespace

QuarantineTable quarantine_from_json(const Json& value) {
    if (!value.is_object()) {
        throw std::runtime_error(std::string("quarantine data must be a JSON object, not ") +
                                 type_name_of(value));
    }
    QuarantineTable table;
    for (const auto& [guild_name, members] : value.items()) {
        const std::int64_t guild_id = id_from_name(guild_name, "guild id");
        if (!members.is_object()) {
            throw std::runtime_error("members of guild " + guild_name +
                                     " must be a JSON object, not " + type_name_of(members));
        }
        // Two names for one id ("7" and "07") behave as a dict comprehension would: the
        // first position, the last value, which replaces the earlier one whole.
        IdMap<Json> records;
        for (const auto& [member_name, record] : members.items()) {
            records[id_from_name(member_name, "member id")] = record;
        }
        table[guild_id] = std::move(records);
    }
    return table;
}

Json quarantine_to_json(const QuarantineTable& table) {
    // Ids are unique in an IdMap, so their names are too: members are appended, never looked up.
    ObjectBuilder out;
    for (const auto& [guild_id, records] : table) {
        ObjectBuilder members;
        for (const auto& [member_id, record] : records) members.append_new(std::to_string(member_id), record);
        out.append_new(std::to_string(guild_id), std::move(members).finish());
    }
    return std::move(out).finish();
}

}  // namespace qm::model
