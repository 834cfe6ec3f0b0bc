// The extension module qm_antinuke.antinuke: binds the libraries, sets up the logger, builds
// the eight classes in order with every registration discord.py reads, and defines setup().
// It only declares; behaviour lives in the subsystem folders.
#include "qm_antinuke/backup/backup.hpp"
#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/commands/commands.hpp"
#include "qm_antinuke/messages/messages.hpp"
#include "qm_antinuke/monitors/monitors.hpp"
#include "qm_antinuke/punishment/punishment.hpp"
#include "qm_antinuke/restore/restore.hpp"
#include "qm_antinuke/views/views.hpp"
#include "qm_antinuke/recovery/recovery.hpp"

namespace qm {
void add_probes(py::module_& m);
}

namespace {

using namespace qm;

constexpr const char* kCogDescription =
    "Enhanced AntiNuke system with Redis caching, compressed backups, and intelligent recovery";

void setup_logger() {
    py::object logger = rt().logger;
    if (py::len(logger.attr("handlers")) == 0) logger.attr("addHandler")(rt().logging.attr("NullHandler")());
}

// `commands.has_permissions(administrator=True)` applied to a callback.
py::object admin_only(py::object fn) {
    return rt().commands.attr("has_permissions")(py::arg("administrator") = true)(fn);
}

struct CommandTree {
    ClassBuilder& cog;

    py::object function(const std::string& method, std::vector<Param> params, const std::string& doc, CoroImpl impl) {
        params.insert(params.begin(), Param{"ctx"});
        params.insert(params.begin(), Param{"self"});
        return admin_only(make_coroutine_function({method, cog.name() + "." + method, doc, std::move(params)}, std::move(impl)));
    }
    py::object group(py::object parent, const std::string& name, const std::string& method, const std::string& doc,
                     CoroImpl impl) {
        py::object maker = parent ? parent.attr("group") : rt().commands.attr("group");
        py::object g = maker(py::arg("name") = name, py::arg("invoke_without_command") = true)(
            function(method, {}, doc, std::move(impl)));
        cog.set(method, g);
        return g;
    }
    void command(py::object parent, const std::string& name, const std::string& method, const std::string& doc,
                 std::vector<Param> params, CoroImpl impl) {
        cog.set(method, parent.attr("command")(py::arg("name") = name)(function(method, std::move(params), doc, std::move(impl))));
    }
};

py::object build_cog_class() {
    ClassBuilder cog("AntiNuke", kCogDescription);
    auto& r = rt();

    cog.plain("__init__", {{"bot"}}, plain_impl<&core::cog_init>());
    cog.coroutine("cog_load", {}, coro_impl<&core::cog_load>());
    cog.coroutine("start_antinuke_tasks", {}, coro_impl<&core::start_antinuke_tasks>());
    cog.plain("cog_unload", {}, plain_impl<&core::cog_unload>());

    // Periodic tasks, declared in this order; one before-loop hook for all three.
    py::object before = cog.coroutine("before_tasks", {}, coro_impl<&core::before_tasks>());
    auto loop = [&](const char* name, py::dict period, CoroImpl impl) {
        py::object fn = make_coroutine_function({name, std::string("AntiNuke.") + name, "", {{"self"}}}, std::move(impl));
        py::object task = r.tasks.attr("loop")(**period)(fn);
        cog.set(name, task);
        return task;
    };
    py::dict ten_minutes, one_hour, six_hours;
    ten_minutes["minutes"] = 10;
    one_hour["hours"] = 1;
    six_hours["hours"] = 6;
    py::object t_save = loop("save_configs", ten_minutes, coro_impl<&core::save_configs>());
    py::object t_backup = loop("backup_servers", one_hour, coro_impl<&backup::backup_servers>());
    py::object t_clear = loop("clear_old_actions", six_hours, coro_impl<&detection::clear_old_actions>());
    for (py::object t : {t_save, t_backup, t_clear}) t.attr("before_loop")(before);

    // Settings and quarantine stores.
    cog.plain("get_guild_config", {{"guild_id"}}, [](Args a) -> py::object {
        return py::cast(core::get_guild_config(core::state_of(a[0]), a[1].cast<std::int64_t>()));
    });
    cog.plain("load_config", {{"guild_id"}}, [](Args a) -> py::object {
        return py::cast(core::load_config(core::state_of(a[0]), a[1].cast<std::int64_t>()));
    });
    // Answers whether the guild's file was written (False too for a guild without a record).
    cog.coroutine("save_config", {{"guild_id"}}, [](Args a) -> Task<py::object> {
        const auto guild_id = a[1].cast<std::int64_t>();
        const bool held = core::state_of(a[0]).guild_configs.find(guild_id) != nullptr;
        Attempt<void> saved = co_await core::save_config(a[0], guild_id);
        co_return py::bool_(held && saved);
    });
    cog.plain("load_all_configs", {}, [](Args a) -> py::object {
        core::load_all_configs(core::state_of(a[0]));
        return py::none();
    });
    cog.plain("save_all_configs", {}, [](Args a) -> py::object {
        core::save_all_configs(core::state_of(a[0]));
        return py::none();
    });
    // Answers whether the quarantine file was written.
    cog.coroutine("save_quarantined_users", {}, [](Args a) -> Task<py::object> {
        Attempt<void> saved = co_await core::save_quarantined_users(a[0]);
        co_return py::bool_(bool(saved));
    });
    cog.plain("load_quarantined_users", {}, [](Args a) -> py::object {
        core::load_quarantined_users(core::state_of(a[0]));
        return py::none();
    });

    detection::add_methods(cog);
    punishment::add_methods(cog);
    backup::add_methods(cog);
    recovery::add_methods(cog);
    restore::add_methods(cog);
    monitors::add_methods(cog);
    messages::add_methods(cog);

    // Event listeners, in the cog's order.
    cog.listener("on_message", {{"message"}},
                 EagerImpl([](Args& a) { return messages::on_message_now(std::move(a[0]), std::move(a[1])); }));
    cog.listener("on_guild_channel_create", {{"channel"}}, coro_impl<&detection::on_guild_channel_create>());
    cog.listener("on_guild_channel_delete", {{"channel"}}, coro_impl<&detection::on_guild_channel_delete>());
    cog.listener("on_guild_role_create", {{"role"}}, coro_impl<&detection::on_guild_role_create>());
    cog.listener("on_guild_role_delete", {{"role"}}, coro_impl<&detection::on_guild_role_delete>());
    cog.listener("on_member_ban", {{"guild"}, {"user"}}, coro_impl<&detection::on_member_ban>());
    cog.listener("on_member_remove", {{"member"}}, coro_impl<&detection::on_member_remove>());
    cog.listener("on_member_join", {{"member"}}, coro_impl<&detection::on_member_join>());
    cog.listener("on_webhooks_update", {{"channel"}}, coro_impl<&detection::on_webhooks_update>());
    cog.listener("on_guild_role_update", {{"before"}, {"after"}}, coro_impl<&monitors::on_guild_role_update>());
    cog.listener("on_guild_channel_update", {{"before"}, {"after"}}, coro_impl<&detection::on_guild_channel_update>());
    cog.listener("on_guild_integrations_update", {{"guild"}}, coro_impl<&detection::on_guild_integrations_update>());
    cog.listener("on_guild_update", {{"before"}, {"after"}}, coro_impl<&monitors::on_guild_update>());
    cog.listener("on_member_update", {{"before"}, {"after"}}, coro_impl<&monitors::on_member_update>());
    cog.listener("on_invite_create", {{"invite"}}, coro_impl<&monitors::on_invite_create>());

    // The command tree, in declaration order.
    CommandTree tree{cog};
    py::object none = py::none();
    py::object antinuke = tree.group({}, "antinuke", "antinuke", "Main command group for AntiNuke system", coro_impl<&commands::antinuke>());
    tree.command(antinuke, "help", "antinuke_help", "Show detailed help for AntiNuke commands", {}, coro_impl<&commands::antinuke_help>());
    tree.command(antinuke, "enable", "antinuke_enable", "Enable AntiNuke protection for this server", {}, coro_impl<&commands::antinuke_enable>());
    tree.command(antinuke, "disable", "antinuke_disable", "Disable AntiNuke protection for this server", {}, coro_impl<&commands::antinuke_disable>());
    tree.command(antinuke, "status", "antinuke_status", "Show detailed AntiNuke status and configuration", {}, coro_impl<&commands::antinuke_status>());
    tree.command(antinuke, "log", "antinuke_log", "Set the log channel for AntiNuke alerts",
                 {{"channel", r.TextChannel, none}}, coro_impl<&commands::antinuke_log>());
    tree.command(antinuke, "punishment", "antinuke_punishment", "Set the punishment type for AntiNuke violations",
                 {{"punishment_type", py::module_::import("builtins").attr("str"), none}}, coro_impl<&commands::antinuke_punishment>());
    py::object whitelist = tree.group(antinuke, "whitelist", "antinuke_whitelist", "Manage the AntiNuke whitelist", coro_impl<&commands::antinuke_whitelist>());
    tree.command(whitelist, "add", "whitelist_add", "Add a user to the AntiNuke whitelist", {{"user", r.Member}}, coro_impl<&commands::whitelist_add>());
    tree.command(whitelist, "remove", "whitelist_remove", "Remove a user from the AntiNuke whitelist",
                 {{"user", py::module_::import("typing").attr("Union")[py::make_tuple(r.Member, py::type::of(py::int_()))]}},
                 coro_impl<&commands::whitelist_remove>());
    tree.command(whitelist, "list", "whitelist_list", "List all users in the AntiNuke whitelist", {}, coro_impl<&commands::whitelist_list>());
    py::object backup_group =
        tree.group(antinuke, "backup", "antinuke_backup", "Manage server backups for AntiNuke protection", coro_impl<&commands::antinuke_backup>());
    tree.command(backup_group, "toggle", "backup_toggle", "Enable or disable automatic backups", {}, coro_impl<&commands::backup_toggle>());
    tree.command(backup_group, "create", "backup_create", "Create a new server backup", {}, coro_impl<&commands::backup_create>());
    tree.command(backup_group, "restore", "backup_restore", "Restore server from a backup", {}, coro_impl<&commands::backup_restore>());
    tree.command(backup_group, "interval", "backup_interval", "Set the automatic backup interval in hours",
                 {{"hours", py::module_::import("builtins").attr("int"), none}}, coro_impl<&commands::backup_interval>());
    tree.command(antinuke, "quarantine", "antinuke_quarantine", "Set or view the quarantine role for AntiNuke",
                 {{"role", r.Role, none}}, coro_impl<&commands::antinuke_quarantine>());
    tree.command(antinuke, "unquarantine", "antinuke_unquarantine", "Remove a user from quarantine and restore their roles",
                 {{"user", r.Member}}, coro_impl<&commands::antinuke_unquarantine>());
    py::object config = tree.group(antinuke, "config", "antinuke_config", "Configure AntiNuke protection settings", coro_impl<&commands::antinuke_config>());
    tree.command(config, "monitors", "config_monitors", "Configure what actions AntiNuke should monitor", {}, coro_impl<&commands::config_monitors>());
    tree.command(config, "recovery", "config_recovery", "Configure recovery options for AntiNuke", {}, coro_impl<&commands::config_recovery>());
    tree.command(antinuke, "thresholds", "antinuke_thresholds", "Configure action thresholds for AntiNuke triggers", {},
                 coro_impl<&commands::antinuke_thresholds>());
    tree.command(antinuke, "recover", "antinuke_recover", "Attempt to recover from recent changes using latest backup",
                 {}, coro_impl<&commands::antinuke_recover>());

    py::dict& ns = cog.ns();
    core::add_state_properties(ns);
    py::object metaclass = r.commands.attr("CogMeta");
    return cog.build(metaclass, py::make_tuple(r.commands.attr("Cog")));
}

// ---- panels ------------------------------------------------------------------------------

py::object button(py::object fn, const char* label, const char* style) {
    auto& r = rt();
    return r.discord.attr("ui").attr("button")(py::arg("label") = label,
                                               py::arg("style") = r.discord.attr("ButtonStyle").attr(style))(fn);
}

struct Button {
    const char* method;
    const char* label;
    const char* style;
    CoroImpl impl;
};

struct Hook {
    const char* method;
    CoroImpl impl;
    std::vector<Param> params = {};
};

py::object build_view(const char* name, std::vector<Param> init_params, PlainImpl init, std::vector<Button> buttons,
                      std::vector<Hook> hooks) {
    ClassBuilder view(name);
    view.plain("__init__", std::move(init_params), std::move(init));
    for (Button& b : buttons) {
        py::object fn = make_coroutine_function(
            {b.method, std::string(name) + "." + b.method, "", {{"self"}, {"interaction"}, {"button"}}}, std::move(b.impl));
        view.set(b.method, button(fn, b.label, b.style));
    }
    for (Hook& h : hooks) view.coroutine(h.method, std::move(h.params), std::move(h.impl));
    py::object View = rt().discord.attr("ui").attr("View");
    return view.build(py::type::of(View), py::make_tuple(View));
}

py::object build_monitors_view() {
    return build_view("MonitorsConfigView", {{"cog"}, {"guild_id"}}, plain_impl<&views::monitors_init>(),
                      {{"toggle_bots", "Toggle Bot Monitoring", "primary", coro_impl<&views::toggle_bots>()},
                       {"toggle_webhooks", "Toggle Webhook Monitoring", "primary", coro_impl<&views::toggle_webhooks>()},
                       {"toggle_integrations", "Toggle Integration Monitoring", "primary",
                        coro_impl<&views::toggle_integrations>()},
                       {"toggle_mentions", "Toggle Mention Monitoring", "primary", coro_impl<&views::toggle_mentions>()},
                       {"save", "Save & Close", "success", coro_impl<&views::monitors_save>()}},
                      {{"update_message", coro_impl<&views::monitors_update_message>()},
                       {"on_timeout", coro_impl<&views::monitors_on_timeout>()},
                       {"interaction_check", coro_impl<&views::panel_interaction_check>(), {{"interaction"}}}});
}

py::object build_recovery_view() {
    return build_view("RecoveryConfigView", {{"cog"}, {"guild_id"}}, plain_impl<&views::recovery_init>(),
                      {{"toggle_auto_recover", "Toggle Auto-Recovery", "primary", coro_impl<&views::toggle_auto_recover>()},
                       {"save", "Save & Close", "success", coro_impl<&views::recovery_save>()}},
                      {{"update_message", coro_impl<&views::recovery_update_message>()},
                       {"on_timeout", coro_impl<&views::recovery_on_timeout>()},
                       {"interaction_check", coro_impl<&views::panel_interaction_check>(), {{"interaction"}}}});
}

py::object build_setup_view() {
    py::object cls = build_view(
        "AntiNukeSetupView", {{"cog"}, {"ctx"}}, plain_impl<&views::setup_init>(),
        {{"toggle_status", "Toggle Status", "primary", coro_impl<&views::toggle_status>()},
         {"set_punishment", "Set Punishment", "primary", coro_impl<&views::set_punishment>()},
         {"set_log_channel", "Set Log Channel", "primary", coro_impl<&views::set_log_channel>()},
         {"configure_monitors", "Configure Monitors", "primary", coro_impl<&views::configure_monitors>()},
         {"manage_whitelist", "Manage Whitelist", "primary", coro_impl<&views::manage_whitelist>()},
         {"create_backup", "Create Backup", "success", coro_impl<&views::create_backup_button>()},
         {"toggle_backups", "Toggle Backups", "secondary", coro_impl<&views::toggle_backups>()},
         {"save_and_close", "Save & Close", "danger", coro_impl<&views::save_and_close>()}},
        {{"setup_message", coro_impl<&views::setup_message>()},
         {"on_timeout", coro_impl<&views::setup_on_timeout>()},
         {"interaction_check", coro_impl<&views::setup_interaction_check>(), {{"interaction"}}}});
    // A plain method added after the class exists: discord.py only collects the decorated
    // buttons at class creation, and this is no button.
    cls.attr("get_setup_embed") = make_function(
        {"get_setup_embed", "AntiNukeSetupView.get_setup_embed", "", {{"self"}}}, plain_impl<&views::get_setup_embed>());
    return cls;
}

py::object build_modal() {
    ClassBuilder modal("PunishmentSelectModal");
    modal.plain("__init__", {{"parent_view"}}, plain_impl<&views::modal_init>());
    modal.coroutine("on_submit", {{"interaction"}}, coro_impl<&views::modal_on_submit>());
    modal.coroutine("interaction_check", {{"interaction"}}, coro_impl<&views::modal_interaction_check>());
    py::object Modal = rt().discord.attr("ui").attr("Modal");
    py::dict kw;
    kw["title"] = "Select Punishment Type";
    return modal.build(py::type::of(Modal), py::make_tuple(Modal), kw);
}

Task<py::object> setup(py::object bot) {
    py::object cog = rt().cls("AntiNuke")(bot);
    co_await py_await(bot.attr("add_cog")(cog));
    log_info("AntiNuke cog loaded successfully");
    co_return py::none();
}

}  // namespace

PYBIND11_MODULE(antinuke, m) {
    // 1. Libraries. Import failures abort the import, and with it the extension's loading.
    m.attr("discord") = py::module_::import("discord");
    m.attr("commands") = py::module_::import("discord.ext.commands");
    m.attr("tasks") = py::module_::import("discord.ext.tasks");
    py::module_::import("aiohttp");
    py::module_::import("aiofiles");
    m.attr("get_redis_client") = py::module_::import("qm_antinuke.redis_support").attr("get_redis_client");
    qm::Runtime::init(m);
    qm::init_coroutine_type(m);
    qm::init_function_type(m);
    core::bind_state_types(m);

    // 2. Logger.
    m.attr("logger") = rt().logger;
    setup_logger();

    // 3. Classes, in order.
    m.attr("RedisCache") = cache::build_redis_cache_class();
    m.attr("RateLimiter") = cache::build_rate_limiter_class();
    // AntiNukeConfig was bound with the state types above.
    m.attr("AntiNuke") = build_cog_class();
    m.attr("MonitorsConfigView") = build_monitors_view();
    m.attr("RecoveryConfigView") = build_recovery_view();
    m.attr("AntiNukeSetupView") = build_setup_view();
    m.attr("PunishmentSelectModal") = build_modal();

    qm::add_probes(m);

    // 4. The entry point.
    m.attr("setup") = make_coroutine_function({"setup", "setup", "Load the AntiNuke cog into the bot.", {{"bot"}}},
                                              coro_impl<&setup>());
}
