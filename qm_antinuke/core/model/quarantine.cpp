#include "qm_antinuke/core/model/quarantine.hpp"

#include <stdexcept>
#include <string>

namespace qm::model {
namespace {

// A name as int() reads it: a 64-bit id, or else (beyond 64 bits) its canonical text.
struct Name {
    std::optional<std::int64_t> id;
    std::string text;
};

Name name_of(const std::string& name, const char* what) {
    if (const auto id = parse_decimal_id(name)) return {id, {}};
    if (auto text = decimal_text(name)) return {std::nullopt, std::move(*text)};
    throw std::runtime_error(std::string(what) + " \"" + name + "\" is not a decimal whole number");
}

const Json& members_object(const std::string& guild_name, const Json& members) {
    if (!members.is_object()) {
        throw std::runtime_error("members of guild " + guild_name + " must be a JSON object, not " +
                                 type_name_of(members));
    }
    return members;
}

}  // namespace

QuarantineFile quarantine_from_json(const Json& value) {
    if (!value.is_object()) {
        throw std::runtime_error(std::string("quarantine data must be a JSON object, not ") +
                                 type_name_of(value));
    }
    QuarantineFile file;
    ObjectBuilder overflow_guilds;
    for (const auto& [guild_name, members] : value.items()) {
        const Name guild = name_of(guild_name, "guild id");
        // Two names for one id ("7" and "07") behave as a dict comprehension would: the
        // first position, the last value, which replaces the earlier one whole.
        IdMap<Json> records;
        ObjectBuilder beyond;
        for (const auto& [member_name, record] : members_object(guild_name, members).items()) {
            Name member = name_of(member_name, "member id");
            if (!guild.id) {
                beyond.set(member.id ? std::to_string(*member.id) : std::move(member.text), record);
            } else if (member.id) {
                records[*member.id] = record;
            } else {
                beyond.set(std::move(member.text), record);
            }
        }
        if (!guild.id) {
            overflow_guilds.set(guild.text, std::move(beyond).finish());
            continue;
        }
        file.table[*guild.id] = std::move(records);
        if (beyond.size() > 0)
            file.overflow.members[*guild.id] = std::move(beyond).finish();
        else
            file.overflow.members.erase(*guild.id);
    }
    file.overflow.guilds = std::move(overflow_guilds).finish();
    return file;
}

Json quarantine_to_json(const QuarantineTable& table, const QuarantineOverflow& overflow) {
    // Ids are unique in an IdMap, so their names are too, and overflow names are beyond any
    // id's: members are appended, never looked up.
    ObjectBuilder out;
    for (const auto& [guild_id, records] : table) {
        ObjectBuilder members;
        for (const auto& [member_id, record] : records) members.append_new(std::to_string(member_id), record);
        if (const Json* beyond = overflow.members.find(guild_id))
            for (const auto& [name, record] : beyond->items()) members.append_new(name, record);
        out.append_new(std::to_string(guild_id), std::move(members).finish());
    }
    for (const auto& [name, members] : overflow.guilds.items()) out.append_new(name, members);
    return std::move(out).finish();
}

}  // namespace qm::model
