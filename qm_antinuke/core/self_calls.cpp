#include "qm_antinuke/core/self_calls.hpp"

#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/own_method.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/monitors/common.hpp"
#include "qm_antinuke/punishment/punishment.hpp"

namespace qm::self_call {

namespace {

const OwnMethod kGetGuildConfig("get_guild_config");
const OwnMethod kIsAuthorized("is_authorized");
const OwnMethod kRecordAction("record_action");
const OwnMethod kResolveMember("_resolve_member");
const OwnMethod kApplyPunishment("apply_punishment");
const OwnMethod kLogAction("log_action");
const OwnMethod kHandleNicknameChange("_handle_nickname_change");
const OwnMethod kHandleTimeoutChange("_handle_timeout_change");
const OwnMethod kResolveBackupIcon("_resolve_backup_icon");
const OwnMethod kSaveConfig("save_config");
const OwnMethod kSaveQuarantinedUsers("save_quarantined_users");
const OwnMethod kLoadConfig("load_config");
const OwnMethod kLoadAllConfigs("load_all_configs");
const OwnMethod kLoadQuarantinedUsers("load_quarantined_users");
const OwnMethod kSaveAllConfigs("save_all_configs");
const OwnMethod kCheckMessageSimilarity("_check_message_similarity");

// What a replaced save answered, as the cog's own saves answer: its error, or False (the
// answer of the cog's own method when nothing was written), is a save that did not land.
Attempt<void> written(Attempt<py::object> answer, const char* method) {
    if (!answer) return Attempt<void>(std::move(answer.error()));
    if (!answer->is(py::handle(Py_False))) return {};
    return Attempt<void>(CaughtError{cat(method, "() answered False"), std::nullopt, {}});
}

}  // namespace

core::StoredConfig stored_record(py::handle answer, const char* method) {
    core::StoredConfig config = core::as_stored_config(answer);
    if (!config.record) throw py::type_error(cat(method, "() must answer an AntiNukeConfig, not ", type_name(answer)));
    return config;
}

core::ConfigPtr settings_record(py::handle answer, const char* method) { return stored_record(answer, method).record; }

core::StoredConfig load_config(py::handle self, std::int64_t guild_id) {
    if (py::object method = kLoadConfig.replaced(self)) return stored_record(method(py_id(guild_id)), "load_config");
    return core::load_config(core::state_of(self), guild_id);
}

core::ConfigPtr own_get_guild_config(py::handle self, std::int64_t guild_id) {
    if (const core::StoredConfig* found = core::state_of(self).guild_configs.find(guild_id)) return found->record;
    core::StoredConfig cfg = load_config(self, guild_id);
    // Found again: the host's load_config, or a log handler, ran meanwhile. What it stored
    // under the guild is replaced, as `self.guild_configs[guild_id] = ...` would.
    core::ConfigPtr record = cfg.record;
    core::state_of(self).guild_configs[guild_id] = std::move(cfg);
    return record;
}

core::ConfigPtr get_guild_config(py::handle self, std::int64_t guild_id) {
    if (py::object method = kGetGuildConfig.replaced(self))
        return settings_record(method(py_id(guild_id)), "get_guild_config");
    return own_get_guild_config(self, guild_id);
}

namespace {
// The message listener's first sight of a guild: kept out of line, so that the path every other
// message takes stays as short as the lookup.
[[gnu::noinline, gnu::cold]] core::ConfigPtr first_sight(py::handle self, std::int64_t guild_id) {
    return own_get_guild_config(self, guild_id);
}
}  // namespace

core::ConfigPtr get_guild_config(py::handle self, core::CogState& st, std::int64_t guild_id) {
    if (py::object method = kGetGuildConfig.replaced(self))
        return settings_record(method(py_id(guild_id)), "get_guild_config");
    if (const core::StoredConfig* found = st.guild_configs.find(guild_id)) return found->record;
    return first_sight(self, guild_id);
}

void own_load_all_configs(py::handle self) {
    core::load_all_configs(core::state_of(self), [self](std::int64_t guild_id) { return load_config(self, guild_id); });
}

void load_all_configs(py::handle self) {
    if (py::object method = kLoadAllConfigs.replaced(self)) {
        method();
        return;
    }
    own_load_all_configs(self);
}

void load_quarantined_users(py::handle self) {
    if (py::object method = kLoadQuarantinedUsers.replaced(self)) {
        method();
        return;
    }
    core::load_quarantined_users(core::state_of(self));
}

void save_all_configs(py::handle self) {
    if (py::object method = kSaveAllConfigs.replaced(self)) {
        method();
        return;
    }
    core::save_all_configs(core::state_of(self));
}

void save_unsaved_quarantine(py::handle self) {
    if (kSaveQuarantinedUsers.replaced(self)) return;
    core::save_unsaved_quarantine(core::state_of(self));
}

Task<void> save_quarantined_users_periodically(py::object self) {
    if (kSaveQuarantinedUsers.replaced(self)) {
        (void)co_await save_quarantined_users(self);
        co_return;
    }
    co_await core::save_quarantined_users_if_changed(self);
}

namespace {
// Out of line: the message listener asks on every mention message, and almost always runs the
// C++ body itself.
[[gnu::noinline, gnu::cold]] double similarity_from(py::handle method, std::int64_t guild_id, std::int64_t user_id) {
    py::object answer = method(py_id(guild_id), py_id(user_id));
    if (!is_real_number(answer))
        throw py::type_error(cat("_check_message_similarity() must answer a number, not ", type_name(answer)));
    return float_of(answer);
}
}  // namespace

std::optional<double> check_message_similarity(py::handle self, std::int64_t guild_id, std::int64_t user_id) {
    py::object method = kCheckMessageSimilarity.replaced(self);
    if (!method) [[likely]]
        return std::nullopt;
    return similarity_from(method, guild_id, user_id);
}

Task<bool> is_authorized(py::object self, py::object member) {
    if (py::object method = kIsAuthorized.replaced(self)) {
        py::object answer = co_await py_await(method(member));
        co_return truthy(answer);
    }
    co_return detection::is_authorized(self, member);
}

std::optional<bool> is_authorized_now(py::handle self, py::handle member) {
    if (kIsAuthorized.replaced(self)) return std::nullopt;
    return detection::is_authorized(self, member);
}

Task<bool> record_action(py::object self, std::int64_t guild_id, std::int64_t user_id, std::string action_type) {
    if (py::object method = kRecordAction.replaced(self)) {
        py::object answer = co_await py_await(method(py_id(guild_id), py_id(user_id), py::str(action_type)));
        co_return truthy(answer);
    }
    co_return detection::record_action(self, guild_id, user_id, action_type);
}

Task<py::object> resolve_member(py::object self, py::object guild, py::object user) {
    if (py::object method = kResolveMember.replaced(self)) {
        py::object member = co_await py_await(method(guild, user));
        co_return member;
    }
    py::object member = co_await detection::resolve_member(self, guild, user);
    co_return member;
}

Task<void> apply_punishment(py::object self, py::object guild, py::object member) {
    if (py::object method = kApplyPunishment.replaced(self)) {
        co_await py_await(method(guild, member));
        co_return;
    }
    co_await punishment::apply_punishment(self, guild, member);
}

Task<void> log_action(py::object self, py::object guild, std::string title, std::string description,
                      py::object color, py::object fields, py::object user) {
    if (py::object method = kLogAction.replaced(self)) {
        py::dict kw;
        kw["guild"] = guild;
        kw["title"] = py::str(title);
        kw["description"] = py::str(description);
        kw["color"] = color;
        if (!fields.is_none()) kw["fields"] = fields;
        if (!user.is_none()) kw["user"] = user;
        co_await py_await(method(**kw));
        co_return;
    }
    co_await detection::log_action(self, guild, std::move(title), std::move(description), color, fields, user);
}

Task<void> handle_nickname_change(py::object self, py::object before, py::object after) {
    if (py::object method = kHandleNicknameChange.replaced(self)) {
        co_await py_await(method(before, after));
        co_return;
    }
    co_await monitors::handle_nickname_change(self, before, after);
}

Task<void> handle_timeout_change(py::object self, py::object before, py::object after) {
    if (py::object method = kHandleTimeoutChange.replaced(self)) {
        co_await py_await(method(before, after));
        co_return;
    }
    co_await monitors::handle_timeout_change(self, before, after);
}

Task<py::object> resolve_backup_icon(py::object self, std::int64_t guild_id) {
    if (py::object method = kResolveBackupIcon.replaced(self)) {
        py::object icon = co_await py_await(method(py_id(guild_id)));
        co_return icon;
    }
    py::object icon = co_await monitors::resolve_backup_icon(self, py_id(guild_id));
    co_return icon;
}

Task<Attempt<void>> save_config(py::object self, std::int64_t guild_id) {
    if (py::object method = kSaveConfig.replaced(self)) {
        auto answer = co_await attempt(py_await(method(py_id(guild_id))));
        co_return written(std::move(answer), "save_config");
    }
    co_return co_await core::save_config(self, guild_id);
}

Task<Attempt<void>> save_quarantined_users(py::object self) {
    if (py::object method = kSaveQuarantinedUsers.replaced(self)) {
        auto answer = co_await attempt(py_await(method()));
        co_return written(std::move(answer), "save_quarantined_users");
    }
    co_return co_await core::save_quarantined_users(self);
}

}  // namespace qm::self_call
