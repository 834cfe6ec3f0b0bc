// The quarantine table from any stored value: built or refused with a runtime_error, and a
// built table saves to a text that builds the same table again.
#include "fuzz_support.hpp"
#include "qm_antinuke/core/model/quarantine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = qm::fuzz::parsed(qm::fuzz::as_text(data, size));
    if (!value) return 0;
    qm::model::QuarantineTable table;
    try {
        table = qm::model::quarantine_from_json(*value);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::string text = qm::fuzz::stable_dump(qm::model::quarantine_to_json(table));
    const auto again = qm::model::quarantine_from_json(qm::model::parse_json(text));
    qm::fuzz::check(again.size() == table.size(), "every guild survives a save");
    qm::fuzz::check(qm::model::dump_json(qm::model::quarantine_to_json(again)) == text,
                    "a saved table reads back to the same file");
    return 0;
}
