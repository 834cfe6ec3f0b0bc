// The quarantine table from any stored value: built or refused with a runtime_error, and a
// built table (with what it cannot hold) saves to a text that builds the same again.
#include "fuzz_support.hpp"
#include "qm_antinuke/core/model/quarantine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = qm::fuzz::parsed(qm::fuzz::as_text(data, size));
    if (!value) return 0;
    qm::model::QuarantineFile file;
    try {
        file = qm::model::quarantine_from_json(*value);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const auto saved = qm::model::quarantine_to_json(file.table, file.overflow);
    const std::string text = qm::fuzz::stable_dump(saved);
    qm::fuzz::check(saved.size() == file.table.size() + file.overflow.guilds.size(), "every guild survives a save");
    const auto again = qm::model::quarantine_from_json(qm::model::parse_json(text));
    qm::fuzz::check(qm::model::dump_json(qm::model::quarantine_to_json(again.table, again.overflow)) == text,
                    "a saved file reads back to the same file");
    return 0;
}
