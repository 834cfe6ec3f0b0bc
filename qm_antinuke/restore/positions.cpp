// Position correction: the text and voice channels this run created are moved to their saved
// positions (and into their saved category where it still exists under its saved id); then
// every surviving category goes back to its saved position.
#include <cstdlib>
#include <optional>
#include <string>

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/restore/run.hpp"

namespace qm::restore {

namespace {

// One channel this run created, moved to its saved position (and category).
Task<void> fine_tune_one(RunPtr run, const RestoredChannel& r, const char* kind) {
    py::object guild = run->guild;
    py::object channel = r.channel;
    py::object expected = py::none();
    if (r.category_id && *r.category_id != 0) {
        expected = guild.attr("get_channel")(*r.category_id);
        // The saved category is gone (the category step made a new one, found by name
        // by the channel step): the channel stays where it was put.
        if (expected.is_none()) expected = channel.attr("category");
    }
    py::object current = channel.attr("category");
    if (current.equal(expected)) {
        const std::int64_t position = channel.attr("position").cast<std::int64_t>();
        if (std::llabs(position - r.target_position) > 1) {
            co_await py_await(channel.attr("edit")(py::arg("position") = r.target_position,
                                                   py::arg("reason") = "AntiNuke: Fine-tuning restored channel position"));
            run->counts.position_fixes += 1;
            log_debug(cat("Fine-tuned position for ", kind, " channel ", r.original_name, ": ",
                          channel.attr("position"), " -> ", r.target_position));
            co_await sleep(0.3);
        }
    } else {
        co_await py_await(channel.attr("edit")(py::arg("category") = expected, py::arg("position") = r.target_position,
                                               py::arg("reason") = "AntiNuke: Correcting restored channel category and position"));
        run->counts.position_fixes += 1;
        log_info(cat("Corrected category and position for ", kind, " channel ", r.original_name));
        co_await sleep(0.5);
    }
}

Task<void> fine_tune(RunPtr run, bool voice) {
    const char* kind = voice ? "voice" : "text";
    py::object guild = run->guild;
    auto& records = voice ? run->restored_voice_channels : run->restored_text_channels;
    for (const RestoredChannel& r : records) {
        core::stop_if_told(run->self);
        auto tuned = co_await attempt(fine_tune_one(run, r, kind));
        if (!tuned) {
            core::stop_if_closed(run->self);
            log_error(cat("Error fine-tuning position for ", kind, " channel ", r.original_name, ": ", tuned.error().text));
            run->counts.errors += 1;
        }
    }
}

// One surviving category, moved back to its saved position.
Task<void> adjust_category(RunPtr run, const Json& data) {
    py::object guild = run->guild;
    py::object category = guild.attr("get_channel")(py_of(model::required(data, "id")));
    if (!category.is_none() && py::hasattr(category, "position")) {
        py::object current = category.attr("position");
        py::object target = py_of(model::required(data, "position"));
        if (!current.equal(target)) {
            co_await py_await(category.attr("edit")(py::arg("position") = target,
                                                    py::arg("reason") = "AntiNuke: Adjusting restored category position"));
            run->counts.position_fixes += 1;
            log_debug(cat("Fixed position for category ", category.attr("name"), ": ", current, " -> ", target));
            co_await sleep(0.5);
        }
    }
}

}  // namespace

Task<void> correct_positions(RunPtr run) {
    py::object guild = run->guild;
    log_info("Fine-tuning channel positions within categories...");
    run->counts.position_fixes = 0;
    co_await sleep(2.0);
    core::stop_if_told(run->self);
    co_await py_await(guild.attr("fetch_channels")());

    co_await fine_tune(run, false);
    co_await fine_tune(run, true);

    if (run->backup.contains("categories")) {
        log_info("Adjusting category positions...");
        for (const Json* rec : model::by_position(model::required_list(run->backup, "categories"))) {
            const Json& data = *rec;
            core::stop_if_told(run->self);
            auto adjusted = co_await attempt(adjust_category(run, data));
            if (!adjusted) {
                core::stop_if_closed(run->self);
                log_error(cat("Error fixing category position for ", str_of_json(model::required(data, "name")), ": ",
                              adjusted.error().text));
                run->counts.errors += 1;
            }
        }
    }
    log_info(cat("Position adjustment completed. Fixed ", run->counts.position_fixes, " channel/category positions."));
}

}  // namespace qm::restore
