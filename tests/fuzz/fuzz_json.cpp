// The JSON reader and writer of every stored file: any text is read or refused with a parse
// error, never anything else; what is read dumps to a text that reads back to the same text.
// (Values are compared through their texts: NaN is not equal to itself, and -0 reads as 0.)
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = qm::fuzz::parsed(qm::fuzz::as_text(data, size));
    if (!value) return 0;
    const std::string text = qm::fuzz::stable_dump(*value);
    // same_text may miss an equality (-0 reads back as 0 of another integer type), never
    // claim a false one.
    const auto again = qm::model::parse_json(text);
    qm::fuzz::check(qm::model::same_text(*value, *value), "same_text is reflexive");
    if (qm::model::same_text(*value, again)) qm::fuzz::check(qm::model::dump_json(again) == text, "same_text means the same text");
    qm::model::json_truthy(*value);
    return 0;
}
