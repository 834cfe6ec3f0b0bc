// A backup document as a restore reads it: every list a run walks, in the orders it walks
// them, and every record field it reads, from any document. A document of the wrong shape is
// refused with BackupShapeError (or another runtime_error naming the record), never a fault.
#include <unordered_set>

#include "fuzz_support.hpp"
#include "qm_antinuke/restore/model/plan.hpp"

using namespace qm::model;

namespace {

void walk(const Json& doc) {
    for (const char* key : {"roles", "categories", "forum_channels"}) {
        for (const Json* rec : by_position(required_list(doc, key))) {
            record_id(*rec);
            is_set(*rec, "permissions");
        }
    }
    for (const char* key : {"text_channels", "voice_channels"}) {
        for (const Json* rec : by_category_then_position(required_list(doc, key))) {
            record_id(*rec);
            is_set(*rec, "category_id");
        }
    }
    const std::unordered_set<std::int64_t> live{1, 2, 3};
    for (const char* key : {"emojis", "stickers"}) {
        for (std::int64_t slots : {-1, 0, 2, 1000}) {
            for (const Json* rec : expression_candidates(required_list(doc, key), live, slots)) sticker_description(*rec);
        }
    }
    icon_branch(doc, true);
    icon_branch(doc, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = qm::fuzz::parsed(qm::fuzz::as_text(data, size));
    if (!doc) return 0;
    try {
        walk(*doc);
    } catch (const BackupShapeError&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
