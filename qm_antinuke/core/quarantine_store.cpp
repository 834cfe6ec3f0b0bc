// The quarantine table's file: every quarantined member's former roles, per guild.
#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/files.hpp"
#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

namespace {
std::filesystem::path quarantine_path(const CogState& st) { return st.config_dir / "quarantined_users.json"; }

// One write of the quarantine file, its outcome logged as every save of the file logs it.
Task<Attempt<void>> logged_save(OrderedWriter& writer, OrderedWriter::Render render, const void* source) {
    Attempt<void> saved = co_await writer.save(std::move(render), OrderedWriter::Landed(), source);
    if (!saved)
        log_error(cat("Error saving quarantined users data: ", saved.error().text));
    else
        log_info("Saved quarantined users data");
    co_return saved;
}

Task<Attempt<void>> save_quarantine_file(py::object self, bool unless_on_disk) {
    CogState& st = state_of(self);
    // The file belongs to the cog loaded now: nothing is written, and the caller hears so.
    if (st.unloaded) {
        log_error(cat("Error saving quarantined users data: ", kUnloadedReason));
        co_return Attempt<void>(unloaded_error());
    }
    // The table is serialised when the write's turn comes: overlapping saves end with the
    // newest table on disk.
    std::shared_ptr<OrderedWriter> writer = writer_for(st, quarantine_path(st));
    OrderedWriter::Render render = [self]() -> std::optional<std::string> {
        const CogState& now = state_of(self);
        // Unloaded since it was asked for: its table is no longer the one the file belongs to.
        // The save did not write, and says so (an in-flight change then follows to the cog
        // loaded now, see change_quarantine).
        if (now.unloaded) throw std::runtime_error(kUnloadedReason);
        return model::dump_json(model::quarantine_to_json(now.quarantined_users, now.quarantine_overflow));
    };
    if (unless_on_disk && writer->settled() && writer->written() == render()) {
        log_info("Saved quarantined users data");
        co_return Attempt<void>();
    }
    co_return co_await logged_save(*writer, std::move(render), &st);
}

}  // namespace

Task<Attempt<void>> save_quarantined_users(py::object self) {
    co_return co_await save_quarantine_file(std::move(self), false);
}
// The outcome is logged already; the periodic pass that calls this has nothing more to do with it.
Task<void> save_quarantined_users_if_changed(py::object self) {
    (void)co_await save_quarantine_file(std::move(self), true);
}

void save_unsaved_quarantine(CogState& st) {
    const auto path = quarantine_path(st);
    // A change whose save comes after the unload asks whether the unload's write held it: it
    // did when the file already held the table, or when this write landed. Noted before the
    // failure is logged, since a log handler runs Python.
    try {
        const std::string text =
            model::dump_json(model::quarantine_to_json(st.quarantined_users, st.quarantine_overflow));
        std::shared_ptr<OrderedWriter> writer = writer_for(st, path);
        if (!(writer->settled() && writer->written() == text)) {
            // A record whose save failed lives only in memory; once the cog is gone, only the
            // file can give the member's roles back. A missing file reads as an empty table.
            std::optional<std::string> on_disk;
            try {
                on_disk = model::read_file(path);
            } catch (const model::FileError& e) {
                if (e.error_number == ENOENT) on_disk = "{}";
            }
            if (on_disk != text) writer->write_now(text);
        }
        st.written_at_unload[path] = true;
    } catch (const std::exception& e) {
        st.written_at_unload[path] = false;
        log_error(cat("Error saving quarantined users data: ", e.what()));
    }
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
        // Every member's saved roles would be lost at the next save: keep the file's text, and
        // replace the file with no write until a whole copy of it is kept.
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) writer_for(st, path)->keep_unreadable("quarantine file");
    }
}

// ---- work in flight across an unload ----

namespace {

Task<Attempt<void>> edit_file(const std::filesystem::path& path, QuarantineEdit edit) {
    using Edits = FileEdits<QuarantineEdit>;
    std::shared_ptr<OrderedWriter> writer = OrderedWriter::of(path);
    OrderedWriter::Render render = Edits::queue(path, std::move(edit), [path](const std::vector<QuarantineEdit>& now) {
        model::QuarantineFile file;
        // A file that cannot be read is left for the next cog's load to keep aside: written
        // over, every record it held would be lost.
        if (std::filesystem::exists(path))
            file = model::quarantine_from_json(model::parse_json(model::read_file(path)));
        for (const QuarantineEdit& change : now) change(file.table);
        return model::dump_json(model::quarantine_to_json(file.table, file.overflow));
    });
    co_return co_await logged_save(*writer, std::move(render), Edits::source(path));
}

}  // namespace

Task<KeptChange> change_quarantine(py::object cog, QuarantineEdit edit, bool to_file) {
    KeptChange out;
    for (;;) {
        py::object target = live_cog(cog);
        if (target.is_none()) {
            if (!to_file) {
                out.kept = false;
                out.saved = Attempt<void>(unloaded_error());
                co_return out;
            }
            // No live cog: `cog` is this extension's, unloaded.
            out.saved = co_await edit_file(quarantine_path(state_of(cog)), edit);
            out.kept = out.saved.ok();
            // A cog loaded while the file was written may have read it before (or the write
            // failed): it takes the change as well.
            if (live_cog(cog).is_none()) co_return out;
            continue;
        }
        const bool changed = edit(state_of(target).quarantined_users);
        out.kept = true;
        out.saved = Attempt<void>();
        if (changed) out.saved = co_await self_call::save_quarantined_users(target);
        // Written, or its cog still loaded: the change is where it belongs.
        if (out.saved || !unloaded(target)) co_return out;
        // Unloaded before its write's turn: the unload's own write of the table held this
        // change, and the cog loaded next read that.
        if (const CogState& gone = state_of(target); written_at_unload(gone, quarantine_path(gone))) {
            out.saved = Attempt<void>();
            co_return out;
        }
        // Written nowhere: the cog loaded now has not seen it.
        cog = target;
    }
}

}  // namespace qm::core
