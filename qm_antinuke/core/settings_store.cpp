// Guild settings: one JSON file per guild under config/, read once per cog lifetime and
// written whole after every change.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/core/model/emoji.hpp"
#include "qm_antinuke/core/model/files.hpp"
#include "qm_antinuke/core/model/json_text.hpp"
#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

namespace {
std::filesystem::path config_path(const CogState& st, std::int64_t guild_id) {
    return st.config_dir / (std::to_string(guild_id) + "_config.json");
}

const char* json_type_name(const model::Json& j) {
    switch (j.type()) {
        case model::Json::value_t::array: return "list";
        case model::Json::value_t::string: return "str";
        case model::Json::value_t::boolean: return "bool";
        case model::Json::value_t::null: return "NoneType";
        case model::Json::value_t::number_float: return "float";
        default: return "int";
    }
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

ConfigPtr load_config(CogState& st, std::int64_t guild_id) {
    const auto path = config_path(st, guild_id);
    try {
        if (!std::filesystem::exists(path)) return std::make_shared<model::GuildConfig>();
        model::Json data = model::parse_json(model::read_file(path));
        if (!data.is_object())
            throw std::runtime_error(std::string("'") + json_type_name(data) + "' object has no attribute 'get'");
        return std::make_shared<model::GuildConfig>(model::GuildConfig::from_json(data));
    } catch (...) {
        CaughtError e = caught();
        log_error(cat("Error loading AntiNuke config for guild ", guild_id, ": ", e.text));
        // The next save replaces the file with defaults; keep what it held. Until a whole copy
        // is kept, no write replaces it.
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec))
            writer_for(st, path)->keep_unreadable(cat("settings file of guild ", guild_id));
        return std::make_shared<model::GuildConfig>();
    }
}

ConfigPtr get_guild_config(CogState& st, std::int64_t guild_id) {
    if (auto* found = st.guild_configs.find(guild_id)) return found->record;
    ConfigPtr cfg = load_config(st, guild_id);
    st.guild_configs[guild_id] = cfg;
    return cfg;
}

std::shared_ptr<OrderedWriter> writer_for(CogState& st, const std::filesystem::path& path) {
    auto& slot = st.writers[path];
    if (!slot) slot = OrderedWriter::of(path);
    return slot;
}

Task<Attempt<void>> save_config(py::object self, std::int64_t guild_id) {
    CogState& st = state_of(self);
    // The file belongs to the cog loaded now: nothing is written, and the caller hears so.
    if (st.unloaded) {
        log_error(cat("Error saving AntiNuke config for guild ", guild_id, ": ", kUnloadedReason));
        co_return Attempt<void>(unloaded_error());
    }
    if (!st.guild_configs.find(guild_id)) co_return Attempt<void>();
    // The record is read when the write's turn comes, so the file ends with the newest state
    // however many saves overlap. Python can remove it meanwhile (guild_configs is a live
    // mapping): then there is nothing to write, and the file stays as it was.
    // Named, not temporaries of the co_await expression: some GCC releases destroy those twice.
    std::shared_ptr<OrderedWriter> writer = writer_for(st, config_path(st, guild_id));
    // The record rendered travels to the landing, where it becomes the one on disk.
    auto rendered = std::make_shared<std::optional<model::GuildConfig>>();
    OrderedWriter::Render render = [self, guild_id, rendered]() -> std::optional<std::string> {
        // Unloaded since it was asked for: the file now belongs to the cog that replaces this
        // one. The save did not write, and says so (an in-flight change then follows to that
        // cog, see change_settings).
        if (state_of(self).unloaded) throw std::runtime_error(kUnloadedReason);
        const StoredConfig* cfg = state_of(self).guild_configs.find(guild_id);
        if (!cfg) return std::nullopt;
        *rendered = *cfg->record;
        return cfg->record->dump();
    };
    OrderedWriter::Landed landed = [self, guild_id, rendered, writer = std::weak_ptr<OrderedWriter>(writer)] {
        if (*rendered) state_of(self).written_configs[guild_id] = {std::move(**rendered), writer.lock()};
    };
    Attempt<void> saved = co_await writer->save(std::move(render), std::move(landed), &st);
    if (!saved) log_error(cat("Error saving AntiNuke config for guild ", guild_id, ": ", saved.error().text));
    co_return saved;
}

bool config_on_disk(CogState& st, std::int64_t guild_id) {
    const StoredConfig* cfg = st.guild_configs.find(guild_id);
    const CogState::WrittenConfig* written = st.written_configs.find(guild_id);
    return cfg && written && written->writer && written->record.same_text(*cfg->record) && written->writer->settled();
}

std::string unsaved_change_text(std::string_view error) {
    return cat(emoji::kWarning, " The change is in effect until the bot restarts, but it could not "
               "be saved: ",
               error);
}

void load_all_configs(CogState& st, const ConfigLoader& load_config) {
    std::vector<std::filesystem::path> entries;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(st.config_dir)) {
            std::string name = entry.path().filename().string();
            if (ends_with(name, "_config.json")) entries.push_back(entry.path());
        }
    } catch (const std::filesystem::filesystem_error& e) {
        log_error(cat("Error loading all configs: [Errno ", e.code().value(), "] ", e.code().message(), ": '",
                      st.config_dir.string(), "'"));
        return;
    }
    for (const auto& path : entries) {
        std::string stem = path.filename().string();
        stem = stem.substr(0, stem.size() - 5);  // drop ".json"
        std::string id_text = stem.substr(0, stem.find('_'));
        auto guild_id = model::parse_decimal_id(id_text);
        if (!guild_id) {
            log_error(cat("Error loading config from ", path.string(),
                          ": invalid literal for int() with base 10: '", id_text, "'"));
            continue;
        }
        // The loader may be the host's: what it raises, or an answer that is no record, is
        // that file's failure, and the others still load.
        try {
            StoredConfig cfg = load_config(*guild_id);
            st.guild_configs[*guild_id] = std::move(cfg);
        } catch (...) {
            const std::string text = caught().text;
            log_error(cat("Error loading config from ", path.string(), ": ", text));
        }
    }
}

void save_all_configs(CogState& st) {
    // Unloaded, the cog's settings are older than the files, which the cog loaded since owns: a
    // host asking the old cog object would put them back over that cog's. Only the unload's
    // own write is made.
    const bool refused = st.unloaded && !st.writing_at_unload;
    // A failure is logged, and a log handler may change guild_configs (a live mapping): the
    // walk goes by id, and a guild removed meanwhile has nothing left to save.
    for (const std::int64_t guild_id : st.guild_configs.ids()) {
        const StoredConfig* cfg = st.guild_configs.find(guild_id);
        if (!cfg) continue;
        if (refused) {
            log_error(cat("Error saving config for guild ", guild_id, ": ", kUnloadedReason));
            continue;
        }
        const std::filesystem::path path = config_path(st, guild_id);
        bool landed = false;
        try {
            writer_for(st, path)->write_now(cfg->record->dump());
            landed = true;
        } catch (const std::exception& e) {
            if (st.writing_at_unload) st.written_at_unload[path] = false;
            log_error(cat("Error saving config for guild ", guild_id, ": ", e.what()));
        }
        if (landed && st.writing_at_unload) st.written_at_unload[path] = true;
    }
}

bool written_at_unload(const CogState& st, const std::filesystem::path& path) {
    const auto found = st.written_at_unload.find(path);
    return found != st.written_at_unload.end() && found->second;
}

// ---- work in flight across an unload ----

CaughtError unloaded_error() {
    return CaughtError{kUnloadedReason, std::nullopt, std::make_exception_ptr(std::runtime_error(kUnloadedReason))};
}

py::object live_cog(py::handle cog) {
    const CogState* st = find_state(cog);
    if (!st || !st->unloaded) return py::reinterpret_borrow<py::object>(cog);
    // The cog that replaced it answers to the same name; a cog this extension did not make
    // (or one unloaded too) holds no state the change could go to.
    py::object name = cog.attr("qualified_name");
    py::object other = cog.attr("bot").attr("get_cog")(name);
    const CogState* found = find_state(other);
    if (found && !found->unloaded) return other;
    return py::none();
}

std::string not_kept_text() {
    return cat(emoji::kWarning, " This change was not kept: the extension was unloaded before it could be saved. "
               "Please run the command again.");
}

std::string KeptChange::failure_text() const {
    if (!kept) return not_kept_text();
    return unsaved_change_text(saved.error().text);
}

namespace {

Task<Attempt<void>> edit_settings_file(std::filesystem::path path, std::int64_t guild_id, SettingsChange change) {
    using Edits = FileEdits<SettingsChange>;
    std::shared_ptr<OrderedWriter> writer = OrderedWriter::of(path);
    OrderedWriter::Render render = Edits::queue(path, std::move(change), [path](const std::vector<SettingsChange>& now) {
        model::GuildConfig record;
        // A file that cannot be read is left for the next cog's load to keep aside: written
        // over, every setting it held would be lost.
        if (std::filesystem::exists(path)) {
            model::Json data = model::parse_json(model::read_file(path));
            if (!data.is_object())
                throw std::runtime_error(std::string("'") + json_type_name(data) + "' object has no attribute 'get'");
            record = model::GuildConfig::from_json(data);
        }
        for (const SettingsChange& each : now) each(record);
        return record.dump();
    });
    Attempt<void> saved = co_await writer->save(std::move(render), OrderedWriter::Landed(), Edits::source(path));
    if (!saved) log_error(cat("Error saving AntiNuke config for guild ", guild_id, ": ", saved.error().text));
    co_return saved;
}

}  // namespace

Task<KeptChange> change_settings(py::object cog, std::int64_t guild_id, SettingsChange change, bool to_file) {
    KeptChange out;
    for (;;) {
        py::object target = live_cog(cog);
        if (target.is_none()) {
            out.record = nullptr;
            if (!to_file) {
                out.kept = false;
                out.saved = Attempt<void>(unloaded_error());
                co_return out;
            }
            // No live cog: `cog` is this extension's, unloaded.
            out.saved = co_await edit_settings_file(config_path(state_of(cog), guild_id), guild_id, change);
            out.kept = out.saved.ok();
            // A cog loaded while the file was written may have read it before (or the write
            // failed): it takes the change as well.
            if (live_cog(cog).is_none()) co_return out;
            continue;
        }
        ConfigPtr record = self_call::get_guild_config(target, guild_id);
        change(*record);
        out.record = record;
        out.kept = true;
        out.saved = co_await self_call::save_config(target, guild_id);
        // Written, or its cog still loaded: the change is where it belongs.
        if (out.saved || !unloaded(target)) co_return out;
        // Unloaded before its write's turn: the unload's own write of the file held the record
        // with this change, and the cog loaded next read that.
        if (const CogState& gone = state_of(target); written_at_unload(gone, config_path(gone, guild_id))) {
            out.saved = Attempt<void>();
            co_return out;
        }
        // Written nowhere: the cog loaded now has not seen it.
        cog = target;
    }
}

}  // namespace qm::core
