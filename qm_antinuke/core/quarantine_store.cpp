// The quarantine table's file: every quarantined member's former roles, per guild.
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/files.hpp"
#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

namespace {
std::filesystem::path quarantine_path(const CogState& st) { return st.config_dir / "quarantined_users.json"; }

Task<Attempt<void>> save_quarantine_file(py::object self, bool unless_on_disk) {
    CogState& st = state_of(self);
    // The table is serialised when the write's turn comes: overlapping saves end with the
    // newest table on disk.
    std::shared_ptr<OrderedWriter> writer = writer_for(st, quarantine_path(st));
    OrderedWriter::Render render = [self]() -> std::optional<std::string> {
        const CogState& now = state_of(self);
        // An unloaded cog's table is no longer the one its file belongs to.
        if (now.unloaded) return std::nullopt;
        return model::dump_json(model::quarantine_to_json(now.quarantined_users, now.quarantine_overflow));
    };
    if (unless_on_disk && writer->settled() && writer->written() == render()) {
        log_info("Saved quarantined users data");
        co_return Attempt<void>();
    }
    Attempt<void> saved = co_await writer->save(std::move(render));
    if (!saved)
        log_error(cat("Error saving quarantined users data: ", saved.error().text));
    else
        log_info("Saved quarantined users data");
    co_return saved;
}

}  // namespace

Task<Attempt<void>> save_quarantined_users(py::object self) {
    co_return co_await save_quarantine_file(std::move(self), false);
}
// The outcome is logged already; the periodic pass that calls this has nothing more to do with it.
Task<void> save_quarantined_users_if_changed(py::object self) {
    (void)co_await save_quarantine_file(std::move(self), true);
}

namespace {

// Entries named beyond 64 bits are no one's, yet the owner put them there: say so at every
// load, and keep them. A copy is walked, since a log handler may load the file again.
void report_overflow(model::QuarantineOverflow overflow) {
    for (const auto& [guild, members] : overflow.guilds.items())
        log_warning(cat("Kept the quarantine records of guild ", guild,
                        " as they are: the id is beyond 64 bits, so no guild has it"));
    for (const auto& [guild_id, members] : overflow.members)
        for (const auto& [member, record] : members.items())
            log_warning(cat("Kept the quarantine record of member ", member, " in guild ", guild_id,
                            " as it is: the id is beyond 64 bits, so no member has it"));
}

}  // namespace

void load_quarantined_users(CogState& st) {
    const auto path = quarantine_path(st);
    try {
        if (!std::filesystem::exists(path)) {
            st.quarantined_users.clear();
            st.quarantine_overflow = {};
            return;
        }
        model::QuarantineFile file = model::quarantine_from_json(model::parse_json(model::read_file(path)));
        st.quarantined_users = std::move(file.table);
        st.quarantine_overflow = std::move(file.overflow);
        log_info("Loaded quarantined users data");
        report_overflow(st.quarantine_overflow);  // last: nothing of `st` is used after it
    } catch (const std::exception& e) {
        log_error(cat("Error loading quarantined users data: ", e.what()));
        st.quarantined_users.clear();
        st.quarantine_overflow = {};
        // Every member's saved roles would be lost at the next save: keep the file's text.
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) {
            try {
                auto side = model::keep_aside(path);
                log_warning(cat("Kept the unreadable quarantine file as ", side.string()));
            } catch (const std::exception& ex) {
                log_error(cat("Could not keep the unreadable quarantine file: ", ex.what()));
            }
        }
    }
}

}  // namespace qm::core
