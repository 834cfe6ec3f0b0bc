// The extension module qm_antinuke.antinuke: binds the libraries, sets up the logger, builds
// the eight classes in order with every registration discord.py reads, and defines setup().
// It only declares; behaviour lives in the subsystem folders.
#include "qm_antinuke/backup/backup.hpp"
#include "qm_antinuke/cache/cache.hpp"
#include "qm_antinuke/core/cog.hpp"
#include "qm_antinuke/detection/detection.hpp"
#include "qm_antinuke/interop/classes.hpp"
#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/own_method.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/commands/commands.hpp"
#include "qm_antinuke/messages/messages.hpp"
#include "qm_antinuke/monitors/monitors.hpp"
#include "qm_antinuke/punishment/punishment.hpp"
#include "qm_antinuke/restore/restore.hpp"
#include "qm_antinuke/views/views.hpp"
#include "qm_antinuke/recovery/recovery.hpp"

namespace qm {
// Defined in another source file and declared here by hand. The module body calls it after the
// classes are in place and before `setup` is set.
void add_probes(py::module_& m);
}

namespace {

using namespace qm;

constexpr const char* kCogDescription =
    "Enhanced AntiNuke system with Redis caching, compressed backups, and intelligent recovery";

// Adds the null handler only when the logger has none, so running this again does not stack
// handlers and a host's own handler stays alone. With a handler present, Python's logging does not
// fall back to its last-resort output on stderr; records still propagate to parent loggers.
void setup_logger() {
    py::object logger = rt().logger;
    if (py::len(logger.attr("handlers")) == 0) logger.attr("addHandler")(rt().logging.attr("NullHandler")());
}

// `commands.has_permissions(administrator=True)` applied to a callback.
py::object admin_only(py::object fn) {
    // `has_permissions(...)` returns a decorator, hence the second call. Applied to a plain
    // function, it stores the check on that function, and discord.py copies it when the command
    // object is built, so this must run before the command decorator.
    return rt().commands.attr("has_permissions")(py::arg("administrator") = true)(fn);
}

// Turns native bodies into discord.py commands and stores each in the class being built. Nesting
// comes from the parent object passed in, so a group must be created before its children. It holds
// the builder by reference and must not outlive it.
struct CommandTree {
    ClassBuilder& cog;

    py::object function(const std::string& method, std::vector<Param> params, const std::string& doc, CoroImpl impl) {
        // Both inserts go to the front, so the last one ends up first: {"channel"} becomes {"ctx",
        // "channel"} and then {"self", "ctx", "channel"}. Swapping them would give discord.py the
        // wrong leading parameters.
        params.insert(params.begin(), Param{"ctx"});
        params.insert(params.begin(), Param{"self"});
        // The check wraps every group and command separately. With `invoke_without_command` set,
        // discord.py skips a group's own checks when a subcommand is run, so the check on
        // `antinuke` alone would not cover `antinuke disable`.
        return admin_only(make_coroutine_function({method, cog.name() + "." + method, doc, std::move(params)}, std::move(impl)));
    }
    // A command's body takes self and ctx, then the declared parameters (checked when compiling).
    template <auto Fn>
    py::object group(py::object parent, const std::string& name, const std::string& method, const std::string& doc) {
        static_assert(detail::arity(Fn) == 2, "a group's body takes self and ctx");
        // An empty parent object tests false and gives a top-level group from the library;
        // otherwise the new group is registered under its parent.
        py::object maker = parent ? parent.attr("group") : rt().commands.attr("group");
        py::object g = maker(py::arg("name") = name, py::arg("invoke_without_command") = true)(
            function(method, {}, doc, coro_impl<Fn>()));
        // The class attribute is the method name, not the word a user types: the command "add" is
        // stored as `whitelist_add`. Subcommands of different groups can thus share a word without
        // overwriting each other in the class.
        cog.set(method, g);
        return g;
    }
    // N is deduced from the braced parameter list, so a mismatch stops the build rather than
    // failing at the first call. For example, `antinuke_log` declares one parameter, so its
    // function must take three arguments: self, ctx and the channel.
    template <auto Fn, std::size_t N>
    void command(py::object parent, const std::string& name, const std::string& method, const std::string& doc,
                 const Param (&params)[N]) {
        static_assert(detail::arity(Fn) == N + 2, "the declared parameters do not match the function's");
        add(parent, name, method, doc, std::vector<Param>(params, params + N), coro_impl<Fn>());
    }
    // Separate overload for commands without parameters, because an omitted argument gives the
    // other template no array to deduce N from.
    template <auto Fn>
    void command(py::object parent, const std::string& name, const std::string& method, const std::string& doc) {
        static_assert(detail::arity(Fn) == 2, "a command's body takes self and ctx");
        add(parent, name, method, doc, {}, coro_impl<Fn>());
    }
    // Works from the inside out: function, permission check, the parent's `command` decorator,
    // then the class entry. The parent must be a real group, since there is no top-level fallback
    // here as there is in `group`.
    void add(py::object parent, const std::string& name, const std::string& method, const std::string& doc,
             std::vector<Param> params, CoroImpl impl) {
        cog.set(method, parent.attr("command")(py::arg("name") = name)(function(method, std::move(params), doc, std::move(impl))));
    }
};

// Fills the class namespace first and creates the class last, because CogMeta scans the class body
// for commands and listeners at creation. Anything of that kind added after `build` would not be
// registered.
py::object build_cog_class() {
    ClassBuilder cog("AntiNuke", kCogDescription);
    auto& r = rt();

    cog.def<&core::cog_init>("__init__", {{"bot"}});
    cog.def<&core::cog_load>("cog_load");
    cog.def<&core::start_antinuke_tasks>("start_antinuke_tasks");
    cog.def<&core::cog_unload>("cog_unload");

    // Periodic tasks, declared in this order; one before-loop hook for all three.
    py::object before = cog.def<&core::before_tasks>("before_tasks");
    // The function carries the same name as the attribute its loop is stored under. discord.py
    // makes a copy of the loop for each cog instance and stores it on the instance under the
    // function's name, so the two names must stay equal.
    auto loop = [&](const char* name, py::dict period, CoroImpl impl) {
        py::object fn = make_coroutine_function({name, std::string("AntiNuke.") + name, "", {{"self"}}}, std::move(impl));
        // The period is unpacked as keyword arguments because the unit differs between tasks: the
        // first call amounts to `tasks.loop(minutes=10)`, the second to `tasks.loop(hours=1)`.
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
    // The hook is set on the class-level loops before any cog exists; the copy made for an
    // instance takes it along. A task added above must join this list too, or it would start
    // without running `before_tasks` first.
    for (py::object t : {t_save, t_backup, t_clear}) t.attr("before_loop")(before);

    // These calls write to the same builder as the code around them, so they have to come before
    // `build`. A name used twice would end up as one class attribute, so names must be unique
    // across the subsystems.
    core::add_methods(cog);
    detection::add_methods(cog);
    punishment::add_methods(cog);
    backup::add_methods(cog);
    recovery::add_methods(cog);
    restore::add_methods(cog);
    monitors::add_methods(cog);
    messages::add_methods(cog);

    // Event listeners, in the cog's order.
    cog.listener<&detection::on_guild_channel_create>("on_guild_channel_create", {{"channel"}},
                 "Monitor channel creation for AntiNuke detection");
    // Listener names are the event names discord.py dispatches, and the parameters follow the
    // order of the event's arguments. Renaming one would silently stop it from receiving events.
    cog.listener<&detection::on_guild_channel_delete>("on_guild_channel_delete", {{"channel"}},
                 "Monitor channel deletion for AntiNuke detection");
    cog.listener<&detection::on_guild_role_create>("on_guild_role_create", {{"role"}},
                 "Monitor role creation for AntiNuke detection");
    cog.listener<&detection::on_guild_role_delete>("on_guild_role_delete", {{"role"}},
                 "Monitor role deletion for AntiNuke detection");
    cog.listener<&detection::on_member_ban>("on_member_ban", {{"guild"}, {"user"}},
                 "Monitor member bans for AntiNuke detection");
    cog.listener<&detection::on_member_unban>("on_member_unban", {{"guild"}, {"user"}},
                 "Note when a member's ban was lifted, for the ban monitor");
    // discord.py sends this event for every departure, whether the member left, was kicked or was
    // banned, so the event alone does not prove a kick.
    cog.listener<&detection::on_member_remove>("on_member_remove", {{"member"}},
                 "Monitor member kicks for AntiNuke detection");
    // Fires for people as well as bots; telling them apart is up to the handler.
    cog.listener<&detection::on_member_join>("on_member_join", {{"member"}},
                 "Monitor bot additions for AntiNuke detection");
    // The event carries only the channel, not the webhook concerned or whether it was created,
    // edited or deleted.
    cog.listener<&detection::on_webhooks_update>("on_webhooks_update", {{"channel"}},
                 "Monitor webhook creation for AntiNuke detection");
    cog.listener<&monitors::on_guild_role_update>("on_guild_role_update", {{"before"}, {"after"}});
    cog.listener<&detection::on_guild_channel_update>("on_guild_channel_update", {{"before"}, {"after"}},
                 "Monitor channel permission changes for AntiNuke detection");
    cog.listener<&detection::on_guild_integrations_update>("on_guild_integrations_update", {{"guild"}},
                 "Monitor integration updates for AntiNuke detection");
    cog.listener<&monitors::on_guild_update>("on_guild_update", {{"before"}, {"after"}});
    cog.listener<&monitors::on_member_update>("on_member_update", {{"before"}, {"after"}});
    cog.listener<&monitors::on_invite_create>("on_invite_create", {{"invite"}});
    cog.listener<&detection::on_guild_remove>("on_guild_remove", {{"guild"}},
                 "Forget what was read of a guild's audit log once the bot leaves it");

    // The command tree, in declaration order.
    CommandTree tree{cog};
    // Shared default for optional arguments: `antinuke log` with no channel still reaches its
    // body, with None. Parameters given without it, such as `user` of `whitelist_add`, are
    // required.
    py::object none = py::none();
    // The empty braces are the empty parent that makes this the root of the tree; the groups
    // returned below are passed on as parents in the same way.
    py::object antinuke = tree.group<&commands::antinuke>({}, "antinuke", "antinuke", "Main command group for AntiNuke system");
    tree.command<&commands::antinuke_help>(antinuke, "help", "antinuke_help", "Show detailed help for AntiNuke commands");
    tree.command<&commands::antinuke_enable>(antinuke, "enable", "antinuke_enable", "Enable AntiNuke protection for this server");
    tree.command<&commands::antinuke_disable>(antinuke, "disable", "antinuke_disable", "Disable AntiNuke protection for this server");
    tree.command<&commands::antinuke_status>(antinuke, "status", "antinuke_status", "Show detailed AntiNuke status and configuration");
    tree.command<&commands::antinuke_log>(antinuke, "log", "antinuke_log", "Set the log channel for AntiNuke alerts", {{"channel", r.TextChannel, none}});
    tree.command<&commands::antinuke_punishment>(antinuke, "punishment", "antinuke_punishment", "Set the punishment type for AntiNuke violations", {{"punishment_type", py::module_::import("builtins").attr("str"), none}});
    py::object whitelist = tree.group<&commands::antinuke_whitelist>(antinuke, "whitelist", "antinuke_whitelist", "Manage the AntiNuke whitelist");
    tree.command<&commands::whitelist_add>(whitelist, "add", "whitelist_add", "Add a user to the AntiNuke whitelist", {{"user", r.Member}});
    // discord.py tries the types of a Union from left to right. Someone still in the server
    // resolves to a Member, while the numeric id of someone who has left fails that conversion and
    // arrives as an int, so the body must handle both.
    tree.command<&commands::whitelist_remove>(whitelist, "remove", "whitelist_remove", "Remove a user from the AntiNuke whitelist", {{"user", py::module_::import("typing").attr("Union")[py::make_tuple(r.Member, py::type::of(py::int_()))]}});
    tree.command<&commands::whitelist_list>(whitelist, "list", "whitelist_list", "List all users in the AntiNuke whitelist");
    py::object backup_group =
        tree.group<&commands::antinuke_backup>(antinuke, "backup", "antinuke_backup", "Manage server backups for AntiNuke protection");
    tree.command<&commands::backup_toggle>(backup_group, "toggle", "backup_toggle", "Enable or disable automatic backups");
    tree.command<&commands::backup_create>(backup_group, "create", "backup_create", "Create a new server backup");
    tree.command<&commands::backup_restore>(backup_group, "restore", "backup_restore", "Restore server from a backup");
    // The int annotation makes discord.py reject text such as "abc" before the body runs. Zero and
    // negative numbers convert without error and do reach the body.
    tree.command<&commands::backup_interval>(backup_group, "interval", "backup_interval", "Set the automatic backup interval in hours", {{"hours", py::module_::import("builtins").attr("int"), none}});
    tree.command<&commands::antinuke_quarantine>(antinuke, "quarantine", "antinuke_quarantine", "Set or view the quarantine role for AntiNuke", {{"role", r.Role, none}});
    // Only a Member is accepted here, so a user who has left the server cannot be named, unlike in
    // `whitelist_remove`.
    tree.command<&commands::antinuke_unquarantine>(antinuke, "unquarantine", "antinuke_unquarantine", "Remove a user from quarantine and restore their roles", {{"user", r.Member}});
    py::object config = tree.group<&commands::antinuke_config>(antinuke, "config", "antinuke_config", "Configure AntiNuke protection settings");
    tree.command<&commands::config_monitors>(config, "monitors", "config_monitors", "Configure what actions AntiNuke should monitor");
    tree.command<&commands::config_recovery>(config, "recovery", "config_recovery", "Configure recovery options for AntiNuke");
    tree.command<&commands::antinuke_thresholds>(antinuke, "thresholds", "antinuke_thresholds", "Configure action thresholds for AntiNuke triggers");
    tree.command<&commands::antinuke_recover>(antinuke, "recover", "antinuke_recover", "Attempt to recover from recent changes using latest backup");

    py::dict& ns = cog.ns();
    // The properties go into the namespace while it is still open, whereas the two calls after
    // `build` need the finished class. Python copies the namespace when it creates a class, so
    // writing to `ns` later would not change it.
    core::add_state_properties(ns);
    py::object metaclass = r.commands.attr("CogMeta");
    py::object cls = cog.build(metaclass, py::make_tuple(r.commands.attr("Cog")));
    core::attach_state_slot(cls);
    record_own_methods(cls);
    return cls;
}

// ---- panels ------------------------------------------------------------------------------

py::object button(py::object fn, const char* label, const char* style) {
    // The decorator only marks the function with its label and style; the View subclass picks up
    // marked functions when it is created. The style is looked up by name on `ButtonStyle`, so a
    // misspelt one raises AttributeError while the module is being imported.
    auto& r = rt();
    return r.discord.attr("ui").attr("button")(py::arg("label") = label,
                                               py::arg("style") = r.discord.attr("ButtonStyle").attr(style))(fn);
}

// One decorated button of a panel. The names are plain pointers, which suits the string literals
// passed here; `build_view` moves `impl` out, so an entry serves for one class only.
struct Button {
    const char* method;
    const char* label;
    const char* style;
    CoroImpl impl;
};

// An undecorated coroutine method of a panel. Its `params` leave out self, unlike the lists handed
// straight to `make_coroutine_function`.
struct Hook {
    const char* method;
    CoroImpl impl;
    std::vector<Param> params = {};
};

// The order of `buttons` is the order on screen, since discord.py places items as they were
// defined, five to a row when no row is given. The eight buttons of the setup panel therefore fill
// one row and put three on the next.
py::object build_view(const char* name, std::vector<Param> init_params, PlainImpl init, std::vector<Button> buttons,
                      std::vector<Hook> hooks) {
    ClassBuilder view(name);
    view.plain("__init__", std::move(init_params), std::move(init));
    for (Button& b : buttons) {
        // discord.py calls a button callback with the interaction and then the button, so the same
        // three parameters suit every entry and are written here once.
        py::object fn = make_coroutine_function(
            {b.method, std::string(name) + "." + b.method, "", {{"self"}, {"interaction"}, {"button"}}}, std::move(b.impl));
        view.set(b.method, button(fn, b.label, b.style));
    }
    for (Hook& h : hooks) view.coroutine(h.method, std::move(h.params), std::move(h.impl));
    py::object View = rt().discord.attr("ui").attr("View");
    // The metaclass is taken from View itself, so the subclass stays valid whatever metaclass the
    // library uses.
    return view.build(py::type::of(View), py::make_tuple(View));
}

py::object build_monitors_view() {
    // `on_timeout` and `interaction_check` are names discord.py calls by itself, the latter before
    // a button callback, which runs only if it answers true. `update_message` means nothing to the
    // library and runs only when other code calls it.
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

// Takes the same constructor arguments as the monitors panel and shares its interaction check, so
// a change to that check affects both panels.
py::object build_recovery_view() {
    return build_view("RecoveryConfigView", {{"cog"}, {"guild_id"}}, plain_impl<&views::recovery_init>(),
                      {{"toggle_auto_recover", "Toggle Auto-Recovery", "primary", coro_impl<&views::toggle_auto_recover>()},
                       {"save", "Save & Close", "success", coro_impl<&views::recovery_save>()}},
                      {{"update_message", coro_impl<&views::recovery_update_message>()},
                       {"on_timeout", coro_impl<&views::recovery_on_timeout>()},
                       {"interaction_check", coro_impl<&views::panel_interaction_check>(), {{"interaction"}}}});
}

// Unlike the two smaller panels, this one is constructed from the command context instead of a
// guild id and has an interaction check of its own.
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
    modal.def<&views::modal_init>("__init__", {{"parent_view"}});
    modal.def<&views::modal_on_submit>("on_submit", {{"interaction"}});
    modal.def<&views::modal_interaction_check>("interaction_check", {{"interaction"}});
    py::object Modal = rt().discord.attr("ui").attr("Modal");
    // Passed as a class keyword, as in `class X(Modal, title=...)`. Modal reads the title while
    // the subclass is created and refuses to be instantiated without one.
    py::dict kw;
    kw["title"] = "Select Punishment Type";
    return modal.build(py::type::of(Modal), py::make_tuple(Modal), kw);
}

// discord.py awaits this when the extension is loaded. `add_cog` runs the cog's `cog_load` before
// it finishes, so the success line is logged only after that; an exception from either step skips
// the line and makes the load fail.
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
    // The result is dropped on purpose: a missing package shows up at import rather than at the
    // first download or file write. The same goes for the next line.
    py::module_::import("aiohttp");
    py::module_::import("aiofiles");
    m.attr("get_redis_client") = py::module_::import("qm_antinuke.redis_support").attr("get_redis_client");
    // Has to precede every use of `rt()`, which starts with the logger below. The two type
    // registrations after it come before the class builders, which create coroutine and plain
    // functions.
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
