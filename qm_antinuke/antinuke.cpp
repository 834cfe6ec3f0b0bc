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
#include "qm_antinuke/punishment/punishment.hpp"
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

py::object optional_of(py::handle t) {
    return py::module_::import("typing").attr("Optional")[t];
}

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
    cog.coroutine("save_config", {{"guild_id"}}, [](Args a) -> Task<py::object> {
        co_await core::save_config(a[0], a[1].cast<std::int64_t>());
        co_return py::none();
    });
    cog.plain("load_all_configs", {}, [](Args a) -> py::object {
        core::load_all_configs(core::state_of(a[0]));
        return py::none();
    });
    cog.plain("save_all_configs", {}, [](Args a) -> py::object {
        core::save_all_configs(core::state_of(a[0]));
        return py::none();
    });
    cog.coroutine("save_quarantined_users", {}, coro_impl<&core::save_quarantined_users>());
    cog.plain("load_quarantined_users", {}, [](Args a) -> py::object {
        core::load_quarantined_users(core::state_of(a[0]));
        return py::none();
    });

    detection::add_methods(cog);
    punishment::add_methods(cog);
    backup::add_methods(cog);
    recovery::add_methods(cog);

    // Event listeners, in the cog's order.
    cog.listener("on_message", {{"message"}}, not_yet());
    cog.listener("on_guild_channel_create", {{"channel"}}, coro_impl<&detection::on_guild_channel_create>());
    cog.listener("on_guild_channel_delete", {{"channel"}}, coro_impl<&detection::on_guild_channel_delete>());
    cog.listener("on_guild_role_create", {{"role"}}, coro_impl<&detection::on_guild_role_create>());
    cog.listener("on_guild_role_delete", {{"role"}}, coro_impl<&detection::on_guild_role_delete>());
    cog.listener("on_member_ban", {{"guild"}, {"user"}}, coro_impl<&detection::on_member_ban>());
    cog.listener("on_member_remove", {{"member"}}, coro_impl<&detection::on_member_remove>());
    cog.listener("on_member_join", {{"member"}}, coro_impl<&detection::on_member_join>());
    cog.listener("on_webhooks_update", {{"channel"}}, coro_impl<&detection::on_webhooks_update>());
    cog.listener("on_guild_role_update", {{"before"}, {"after"}}, not_yet());
    cog.listener("on_guild_channel_update", {{"before"}, {"after"}}, coro_impl<&detection::on_guild_channel_update>());
    cog.listener("on_guild_integrations_update", {{"guild"}}, coro_impl<&detection::on_guild_integrations_update>());
    cog.listener("on_guild_update", {{"before"}, {"after"}}, not_yet());
    cog.listener("on_member_update", {{"before"}, {"after"}}, not_yet());
    cog.listener("on_invite_create", {{"invite"}}, not_yet());

    // The command tree, in declaration order.
    CommandTree tree{cog};
    py::object none = py::none();
    py::object antinuke = tree.group({}, "antinuke", "antinuke", "Main command group for AntiNuke system", not_yet());
    tree.command(antinuke, "help", "antinuke_help", "Show detailed help for AntiNuke commands", {}, not_yet());
    tree.command(antinuke, "enable", "antinuke_enable", "Enable AntiNuke protection for this server", {}, not_yet());
    tree.command(antinuke, "disable", "antinuke_disable", "Disable AntiNuke protection for this server", {}, not_yet());
    tree.command(antinuke, "status", "antinuke_status", "Show detailed AntiNuke status and configuration", {}, not_yet());
    tree.command(antinuke, "log", "antinuke_log", "Set the log channel for AntiNuke alerts",
                 {{"channel", optional_of(r.TextChannel), none}}, not_yet());
    tree.command(antinuke, "punishment", "antinuke_punishment", "Set the punishment type for AntiNuke violations",
                 {{"punishment_type", optional_of(py::str().get_type()), none}}, not_yet());
    py::object whitelist = tree.group(antinuke, "whitelist", "antinuke_whitelist", "Manage the AntiNuke whitelist", not_yet());
    tree.command(whitelist, "add", "whitelist_add", "Add a user to the AntiNuke whitelist", {{"user", r.Member}}, not_yet());
    tree.command(whitelist, "remove", "whitelist_remove", "Remove a user from the AntiNuke whitelist",
                 {{"user", py::module_::import("typing").attr("Union")[py::make_tuple(r.Member, py::int_().get_type())]}},
                 not_yet());
    tree.command(whitelist, "list", "whitelist_list", "List all users in the AntiNuke whitelist", {}, not_yet());
    py::object backup_group =
        tree.group(antinuke, "backup", "antinuke_backup", "Manage server backups for AntiNuke protection", not_yet());
    tree.command(backup_group, "toggle", "backup_toggle", "Enable or disable automatic backups", {}, not_yet());
    tree.command(backup_group, "create", "backup_create", "Create a new server backup", {}, not_yet());
    tree.command(backup_group, "restore", "backup_restore", "Restore server from a backup", {}, not_yet());
    tree.command(backup_group, "interval", "backup_interval", "Set the automatic backup interval in hours",
                 {{"hours", optional_of(py::int_().get_type()), none}}, not_yet());
    tree.command(antinuke, "quarantine", "antinuke_quarantine", "Set or view the quarantine role for AntiNuke",
                 {{"role", optional_of(r.Role), none}}, not_yet());
    tree.command(antinuke, "unquarantine", "antinuke_unquarantine", "Remove a user from quarantine and restore their roles",
                 {{"user", r.Member}}, not_yet());
    py::object config = tree.group(antinuke, "config", "antinuke_config", "Configure AntiNuke protection settings", not_yet());
    tree.command(config, "monitors", "config_monitors", "Configure what actions AntiNuke should monitor", {}, not_yet());
    tree.command(config, "recovery", "config_recovery", "Configure recovery options for AntiNuke", {}, not_yet());
    tree.command(antinuke, "thresholds", "antinuke_thresholds", "Configure action thresholds for AntiNuke triggers", {},
                 not_yet());
    tree.command(antinuke, "recover", "antinuke_recover", "Attempt to recover from recent changes using latest backup",
                 {}, not_yet());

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
};

py::object build_view(const char* name, py::object init, std::initializer_list<Button> buttons,
                      std::initializer_list<const char*> extra_coroutines) {
    ClassBuilder view(name);
    view.set("__init__", init);
    for (const Button& b : buttons) {
        py::object fn = make_coroutine_function(
            {b.method, std::string(name) + "." + b.method, "", {{"self"}, {"interaction"}, {"button"}}}, not_yet());
        view.set(b.method, button(fn, b.label, b.style));
    }
    for (const char* c : extra_coroutines) view.coroutine(c, {}, not_yet());
    view.coroutine("on_timeout", {}, not_yet());
    py::object View = rt().discord.attr("ui").attr("View");
    return view.build(py::type::of(View), py::make_tuple(View));
}

py::object panel_init(const char* owner, double timeout) {
    return make_function({"__init__", std::string(owner) + ".__init__", "", {{"self"}, {"cog"}, {"guild_id"}}},
                         [timeout](Args a) -> py::object {
                             rt().discord.attr("ui").attr("View").attr("__init__")(a[0], py::arg("timeout") = timeout);
                             a[0].attr("cog") = a[1];
                             a[0].attr("guild_id") = a[2];
                             a[0].attr("message") = py::none();
                             return py::none();
                         });
}

py::object build_modal() {
    ClassBuilder modal("PunishmentSelectModal");
    modal.plain("__init__", {{"parent_view"}}, [](Args a) -> py::object {
        auto ui = rt().discord.attr("ui");
        ui.attr("Modal").attr("__init__")(a[0]);
        a[0].attr("parent_view") = a[1];
        py::object input = ui.attr("TextInput")(py::arg("label") = "Punishment Type",
                                                py::arg("placeholder") = "Enter: quarantine, kick, or ban",
                                                py::arg("required") = true, py::arg("min_length") = 3,
                                                py::arg("max_length") = 10);
        a[0].attr("punishment_type") = input;
        a[0].attr("add_item")(input);
        return py::none();
    });
    modal.coroutine("on_submit", {{"interaction"}}, not_yet());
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
    m.attr("MonitorsConfigView") =
        build_view("MonitorsConfigView", panel_init("MonitorsConfigView", 60),
                   {{"toggle_bots", "Toggle Bot Monitoring", "primary"},
                    {"toggle_webhooks", "Toggle Webhook Monitoring", "primary"},
                    {"toggle_integrations", "Toggle Integration Monitoring", "primary"},
                    {"toggle_mentions", "Toggle Mention Monitoring", "primary"},
                    {"save", "Save & Close", "success"}},
                   {"update_message"});
    m.attr("RecoveryConfigView") = build_view("RecoveryConfigView", panel_init("RecoveryConfigView", 60),
                                              {{"toggle_auto_recover", "Toggle Auto-Recovery", "primary"},
                                               {"save", "Save & Close", "success"}},
                                              {"update_message"});
    py::object setup_init = make_function(
        {"__init__", "AntiNukeSetupView.__init__", "", {{"self"}, {"cog"}, {"ctx"}}}, [](Args a) -> py::object {
            rt().discord.attr("ui").attr("View").attr("__init__")(a[0], py::arg("timeout") = 300);
            a[0].attr("cog") = a[1];
            a[0].attr("ctx") = a[2];
            py::object guild = a[2].attr("guild");
            a[0].attr("guild") = guild;
            a[0].attr("config") = a[1].attr("get_guild_config")(guild.attr("id"));
            a[0].attr("message") = py::none();
            return py::none();
        });
    py::object setup_view = build_view("AntiNukeSetupView", setup_init,
                                       {{"toggle_status", "Toggle Status", "primary"},
                                        {"set_punishment", "Set Punishment", "primary"},
                                        {"set_log_channel", "Set Log Channel", "primary"},
                                        {"configure_monitors", "Configure Monitors", "primary"},
                                        {"manage_whitelist", "Manage Whitelist", "primary"},
                                        {"create_backup", "Create Backup", "success"},
                                        {"toggle_backups", "Toggle Backups", "secondary"},
                                        {"save_and_close", "Save & Close", "danger"}},
                                       {"setup_message"});
    m.attr("AntiNukeSetupView") = setup_view;
    m.attr("PunishmentSelectModal") = build_modal();

    qm::add_probes(m);

    // 4. The entry point.
    m.attr("setup") = make_coroutine_function({"setup", "setup", "Load the AntiNuke cog into the bot.", {{"bot"}}},
                                              coro_impl<&setup>());
}
