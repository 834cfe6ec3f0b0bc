// Views of the message contents store: guild -> author -> the author's last content records,
// oldest first, each a record of fixed fields.
#include "qm_antinuke/core/state_views_bind.hpp"

namespace qm::core::views {

using RecordsSlot = IdSlot<IdSlot<ContentsSlot>>;

// A content record has no id of its own: its view finds it by its position in the list.
struct PositionStep {
    using Value = model::ContentRecord;
    static constexpr const char* gone = "the content record is no longer stored";
    std::size_t index;
    Value* find(std::deque<model::ContentRecord>& records) const { return index < records.size() ? &records[index] : nullptr; }
};
using ContentRecordSlot = StepSlot<RecordsSlot, PositionStep>;

template <>
struct SeqOps<std::deque<model::ContentRecord>> : DirectSeq<std::deque<model::ContentRecord>> {
    using Elem = model::ContentRecord;
    // A record by its place: what it reads is the record at that place when it reads.
    static py::object item(const View<RecordsSlot>& v, std::deque<model::ContentRecord>&, std::size_t i) {
        return py::cast(v.to(ContentRecordSlot{v.slot, {i}}));
    }
};

void bind_content_views(py::module_& m) {
    bind_map<ContentsSlot>(m, "_ContentRecordsStoreView");
    bind_map<IdSlot<ContentsSlot>>(m, "_GuildContentRecordsView");
    bind_sequence<RecordsSlot>(m, "_ContentRecordsView");
    bind_record<ContentRecordSlot>(m, "_ContentRecordView");
}

}  // namespace qm::core::views
